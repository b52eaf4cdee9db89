#pragma once

// The transmit half of an endpoint: what the endpoint's PSTN line sends.
//
// Two roads feed the line. On the CT bus an endpoint start in STOPPED makes the
// bus device listen to the receive timeslot that the peer has started. In
// memory, while the peer streams through this endpoint's in-memory device and
// the endpoint is started, the shared in-memory device plays back what the
// peer's audio callback supplies; while only one of the two holds, the machine
// waits in a fake state:
//
//   STOPPED --start endpoint, listening--> LISTENING_CTBUS --stop--> STOPPED
//   STOPPED --start streaming--> FAKE_STREAMING_STARTED --start endpoint-->
//     STREAMING_EPT_STARTED --stop endpoint--> STREAMING_STOPPING_EPT_STOPPING
//       --completed--> FAKE_STREAMING_STARTED
//     STREAMING_EPT_STARTED --stop streaming--> STREAMING_STOPPING_EPT_STARTED
//       --completed--> FAKE_EPT_STARTED --start streaming--> STREAMING_EPT_STARTED
//   FAKE_STREAMING_STARTED --stop streaming--> STOPPED
//   FAKE_EPT_STARTED --stop endpoint--> STOPPED
//   every state --out of service--> OUT_OF_SERVICE (through STREAMING_STOPPING_OOS
//     while a playback stop is owed)
//
// A playback whose start answer is refused is stopped again through the
// stopping state that the matching stop would use, answering nobody; one the
// device would not stop stays owned by STREAMING_EPT_STARTED. A listen whose
// start answer is refused is unlistened at once; one the device would not
// unlisten stays owned by LISTENING_CTBUS.

#include <string>

#include <quorvel/CountedObjPtr.h>

#include "PSTNMediaEptSM.h"
#include "PSTNMediaEptSMDirSM.h"
#include "PSTNMediaEptSMStates.h"
#include "kestralon/gateway/GatewayInterfaces.h"

namespace Quorvel {

// The transmit direction machine.
// Thread: the engine thread only, inside PSTNMediaEptSM::processEvent; no locks.
// Hooks: processEvent filters peer data and hands the rest to the queueing
// machine; reset (from callStart) also drops the saved audio callback.
// Ownership: built and deleted by its endpoint machine; its state table owns the
// ten states; m_pInMemAudioCallback shares the peer's audio callback with the
// device (thread-safe count) and is dropped by reset and destruction.
class PSTNMediaEptSM::TxSM : public PSTNMediaEptSM::DirSM {
public:
  explicit TxSM(PSTNMediaEptSM& in_eptSM);
  ~TxSM() override;

  bool processEvent(const CloneableEvent& in_event) override;
  using DirSM::reset;
  void reset() override;
  // While LISTENING_CTBUS: the bus device listens for this half.
  bool isUsingCTBusDevice() const override;

  // The peer's audio callback of the stream that this half has accepted: set
  // by a start streaming request, kept across endpoint starts and stops, dropped
  // when the peer's stream stops, on entry into STOPPED, and by reset.
  CountedObjPtr<InMemoryAudioCallback, TSReferenceCount> m_pInMemAudioCallback;
  // The timeslot the bus device listens to, while LISTENING_CTBUS.
  unsigned m_uiListenedTimeslot = 0;
  // While STREAMING_STOPPING_EPT_STOPPING stops a playback whose endpoint
  // start answer was refused: no endpoint stop waits for an answer.
  bool m_bStopUndoesStart = false;
};

// STOPPED: neither road runs. Entering it drops the saved audio callback and a
// device hold that a refused playback left behind.
// Thread: engine thread. Hooks: entryAction, processEvent_i.
// Ownership: the machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::TxStoppedState : public PSTNMediaEptSM::State, public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STOPPED";
  explicit TxStoppedState(TxSM& in_txSM);
  const char* getName() const override { return NAME; }
  void entryAction(const CloneableEvent& in_event, std::string& out_stateName) override;
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;

private:
  bool startListening(const MediaEvent& in_mediaEvent, std::string& out_stateName);
  TxSM& m_txSM;
};

// LISTENING_CTBUS: the bus device listens to the peer's receive timeslot; the
// listening lasts exactly as long as this state.
// Thread: engine thread. Hooks: processEvent_i.
// Ownership: the machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::TxListeningCTBusState : public PSTNMediaEptSM::State, public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "LISTENING_CTBUS";
  explicit TxListeningCTBusState(TxSM& in_txSM);
  const char* getName() const override { return NAME; }
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;

private:
  TxSM& m_txSM;
};

// FAKE_STREAMING_STARTED: the peer streams, the endpoint is not started; the
// endpoint start plays back the saved audio callback.
// Thread: engine thread. Hooks: processEvent_i.
// Ownership: the machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::TxFakeStreamingStartedState : public PSTNMediaEptSM::State,
                                                    public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "FAKE_STREAMING_STARTED";
  explicit TxFakeStreamingStartedState(TxSM& in_txSM);
  const char* getName() const override { return NAME; }
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;

private:
  TxSM& m_txSM;
};

// STREAMING_EPT_STARTED: playback runs through the device this half holds.
// Thread: engine thread. Hooks: processEvent_i.
// Ownership: the machine's state table owns it; it owns nothing. Each stop
// hands the device a new status callback, which the device owns from then on.
class PSTNMediaEptSM::TxStreamingEptStartedState : public PSTNMediaEptSM::State,
                                                   public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STREAMING_EPT_STARTED";
  explicit TxStreamingEptStartedState(TxSM& in_txSM);
  const char* getName() const override { return NAME; }
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
};

// STREAMING_STOPPING_EPT_STOPPING: an endpoint stop waits for the playback stop
// to complete; the peer still streams.
// Thread: engine thread. Hooks: processEvent_i.
// Ownership: the machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::TxStreamingStoppingEptStoppingState : public PSTNMediaEptSM::State,
                                                            public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STREAMING_STOPPING_EPT_STOPPING";
  explicit TxStreamingStoppingEptStoppingState(TxSM& in_txSM);
  const char* getName() const override { return NAME; }
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;

private:
  // Answers the endpoint stop that waits here, if one does.
  bool answerStop(int in_status);
  TxSM& m_txSM;
};

// STREAMING_STOPPING_EPT_STARTED: the peer's stop streaming waits for the
// playback stop to complete; the endpoint stays started.
// Thread: engine thread. Hooks: processEvent_i.
// Ownership: the machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::TxStreamingStoppingEptStartedState : public PSTNMediaEptSM::State,
                                                           public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STREAMING_STOPPING_EPT_STARTED";
  explicit TxStreamingStoppingEptStartedState(TxSM& in_txSM);
  const char* getName() const override { return NAME; }
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;

private:
  TxSM& m_txSM;
};

// FAKE_EPT_STARTED: the endpoint is started, the peer does not stream; the next
// start streaming request plays back with its own audio callback.
// Thread: engine thread. Hooks: processEvent_i.
// Ownership: the machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::TxFakeEptStartedState : public PSTNMediaEptSM::State, public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "FAKE_EPT_STARTED";
  explicit TxFakeEptStartedState(TxSM& in_txSM);
  const char* getName() const override { return NAME; }
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;

private:
  TxSM& m_txSM;
};

// STREAMING_STOPPING_OOS: going out of service, waiting for the playback stop
// to complete.
// Thread: engine thread. Hooks: processEvent_i.
// Ownership: the machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::TxStreamingStoppingOOSState : public PSTNMediaEptSM::State,
                                                    public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STREAMING_STOPPING_OOS";
  explicit TxStreamingStoppingOOSState(TxSM& in_txSM);
  const char* getName() const override { return NAME; }
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
};

} // namespace Quorvel
