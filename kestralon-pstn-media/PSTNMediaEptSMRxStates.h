#pragma once

// The receive half of an endpoint: the audio that the endpoint's line
// receives. The peer endpoint streams it through this endpoint's in-memory
// device (recording into the audio callback its request carries); while the
// endpoint is started, a post-connect tone detector relays the tones it hears
// to the endpoint callback.
//
//   INITIAL --configure--> STOPPED --start--> EPT_STARTED --stop--> STOPPED
//   EPT_STARTED --start streaming--> STREAMING --stop streaming-->
//     STREAMING_STOPPING --completed--> STREAMING_STOPPED
//   STREAMING_STOPPING --failed completion--> STREAMING (still recording)
//   STREAMING_STOPPED --start streaming--> STREAMING, --stop--> STOPPED
//   STREAMING --out of service (2)--> STREAMING_STOPPING_OOS --completed--> OUT_OF_SERVICE
//   every state --out of service (3)--> OUT_OF_SERVICE; every state but
//     STREAMING and the stopping states --out of service (2)--> OUT_OF_SERVICE

#include <string>

#include <quorvel/CountedObjPtr.h>

#include "PSTNMediaEptSM.h"
#include "PSTNMediaEptSMDirSM.h"
#include "PSTNMediaEptSMStates.h"
#include "kestralon/gateway/GatewayInterfaces.h"

namespace Quorvel {

class Logger;

// The receive direction machine.
// Thread: the engine thread only, inside PSTNMediaEptSM::processEvent; no locks.
// Hooks: processEvent drops peer data and hands the rest to the queueing
// machine; callEnd (OUT_OF_SERVICE's entry) stops and drops the tone detector
// before the direction's common call end.
// Ownership: built and deleted by its endpoint machine; its state table owns the
// eight states; m_hToneDetector holds the tone detector (thread-safe count) from
// EPT_STARTED's entry until STOPPED's or OUT_OF_SERVICE's entry. The tone
// detection callback proxy given to the detector belongs to the detector.
class PSTNMediaEptSM::RxSM : public PSTNMediaEptSM::DirSM {
public:
  explicit RxSM(PSTNMediaEptSM& in_eptSM);
  ~RxSM() override;

  bool processEvent(const CloneableEvent& in_event) override;
  void callEnd() override;
  using DirSM::reset;
  // Also stops and drops the tone detector, so that a pooled endpoint's next
  // call starts without the last call's.
  void reset() override;

  // A start streaming request: records on the direction's in-memory device
  // into the request's audio callback and answers the requester. The out state
  // name is the success name when the recording runs and the requester heard
  // so, the failure name otherwise. A recording whose success report is
  // refused is stopped again: the half waits in STREAMING_STOPPING for that
  // stop's outcome (then back to the failure name), or, when the device
  // refuses the stop, owns the recording under the success name.
  bool startRecord(const CloneableEvent& in_event, const char* in_successStateName,
                   const char* in_failureStateName, std::string& out_stateName);
  // EPT_STARTED's entry: starts tone detection when the engine's configuration
  // asks for the post-connect tone relay.
  void startPostConnectToneRelay();
  // STOPPED's entry, and the call end: stops the detector and drops it.
  void stopToneDetection();

  // The tone relay's logger (the RTP library's), where every tone line goes.
  static const Logger& getToneRelayLogger();

  // Asks the device to stop recording, handing it the status callback (which
  // goes at once when the device refuses). False when the device refused.
  bool stopRecording(OpStatusCallback* in_pStopStatus);

  MediaDeviceHandle<ToneDetector> m_hToneDetector;
  // While STREAMING_STOPPING stops a recording whose start report was
  // refused: the state to go back to once it has stopped; null otherwise.
  const char* m_pszStateAfterUndoneStart = nullptr;
};

// Base of the six receive states: relays detected tones in every state and
// hands every other event to the state's own handler.
// Thread: engine thread. Hooks: processEvent_i (the tone filter), then
// processNonToneEvent_i of the concrete state.
// Ownership: the receive machine's state table owns each state; a relayed
// tone's clone passes to the endpoint callback.
class PSTNMediaEptSM::RxState : public PSTNMediaEptSM::State {
public:
  explicit RxState(RxSM& in_rxSM);

  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
  virtual bool processNonToneEvent_i(const CloneableEvent& in_event, std::string& out_stateName) = 0;

protected:
  // The last rows of every receive state but STREAMING: the engine's
  // out-of-service requests go to OUT_OF_SERVICE (only the immediate one,
  // event 3, in a state that waits for a stop), anything else is queued.
  enum OutOfServiceOn { ANY_OUT_OF_SERVICE_REQUEST, OUT_OF_SERVICE_NOW_ONLY };
  bool outOfServiceElseQueued(const CloneableEvent& in_event, std::string& out_stateName,
                              OutOfServiceOn in_on = ANY_OUT_OF_SERVICE_REQUEST);
  // The media rows of a started state that streams no more: the endpoint
  // stop leads back to STOPPED, any other media event is queued.
  bool stoppedElseQueued(const MediaEvent& in_mediaEvent, std::string& out_stateName);

  RxSM& m_rxSM;
};

// STOPPED: configured, not started. Entering it stops the tone detector.
// Thread: engine thread. Hooks: entryAction, processNonToneEvent_i.
// Ownership: the receive machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::RxStoppedState : public PSTNMediaEptSM::RxState, public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STOPPED";
  explicit RxStoppedState(RxSM& in_rxSM);
  const char* getName() const override { return NAME; }
  void entryAction(const CloneableEvent& in_event, std::string& out_stateName) override;
  bool processNonToneEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
};

// EPT_STARTED: started, the peer does not stream. Entering it starts the
// post-connect tone relay.
// Thread: engine thread. Hooks: entryAction, processNonToneEvent_i.
// Ownership: the receive machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::RxEptStartedState : public PSTNMediaEptSM::RxState, public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "EPT_STARTED";
  explicit RxEptStartedState(RxSM& in_rxSM);
  const char* getName() const override { return NAME; }
  void entryAction(const CloneableEvent& in_event, std::string& out_stateName) override;
  bool processNonToneEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
};

// STREAMING: recording into the peer's audio callback on the device that this
// direction holds.
// Thread: engine thread. Hooks: processNonToneEvent_i.
// Ownership: the receive machine's state table owns it; each device stop gets
// a new status callback, which the device owns from then on.
class PSTNMediaEptSM::RxStreamingState : public PSTNMediaEptSM::RxState, public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STREAMING";
  explicit RxStreamingState(RxSM& in_rxSM);
  const char* getName() const override { return NAME; }
  bool processNonToneEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
};

// STREAMING_STOPPING: the peer's stop streaming waits for the recording stop
// to complete; its status callback is saved in the direction machine.
// Thread: engine thread. Hooks: processNonToneEvent_i.
// Ownership: the receive machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::RxStreamingStoppingState : public PSTNMediaEptSM::RxState,
                                                 public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STREAMING_STOPPING";
  explicit RxStreamingStoppingState(RxSM& in_rxSM);
  const char* getName() const override { return NAME; }
  bool processNonToneEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
};

// STREAMING_STOPPING_OOS: going out of service, waiting for the recording stop
// to complete.
// Thread: engine thread. Hooks: processNonToneEvent_i.
// Ownership: the receive machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::RxStreamingStoppingOOSState : public PSTNMediaEptSM::RxState,
                                                    public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STREAMING_STOPPING_OOS";
  explicit RxStreamingStoppingOOSState(RxSM& in_rxSM);
  const char* getName() const override { return NAME; }
  bool processNonToneEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
};

// STREAMING_STOPPED: started, the peer's stream has stopped; a new start
// streaming request records again.
// Thread: engine thread. Hooks: processNonToneEvent_i.
// Ownership: the receive machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::RxStreamingStoppedState : public PSTNMediaEptSM::RxState,
                                                public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "STREAMING_STOPPED";
  explicit RxStreamingStoppedState(RxSM& in_rxSM);
  const char* getName() const override { return NAME; }
  bool processNonToneEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
};

} // namespace Quorvel
