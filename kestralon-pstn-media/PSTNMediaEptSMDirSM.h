#pragma once

// The direction machine, common base of an endpoint's receive and transmit
// machines, and the base of every endpoint state.

#include <sstream>
#include <string>

#include <quorvel/CountedObjPtr.h>
#include <quorvel/StateMachineWithEventQueue.h>

#include "PSTNMediaEptSM.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/media/MediaEndpoint.h"
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

// Base of every state of the receive and transmit machines.
// Thread: the engine thread only, inside its direction machine's processEvent.
// Hooks: the framework calls entryAction, processEvent and exitAction; a state
// that cannot take an event yet calls enqueueUnprocessedEvent, one that never
// takes it logUnexpectedEvent.
// Ownership: made with plain new by its direction machine's constructor and
// owned by that machine's state table; it owns nothing.
class PSTNMediaEptSM::State : public StateMachineWithEventQueueState,
                              public virtual TimeoutStateInterface<CloneableEvent> {
public:
  explicit State(DirSM& in_dirSM);
  ~State() override;

  // Marks the event being processed as not taken.
  virtual void notifyEventNotProcessed();
  // Logs the event, then marks it not taken: the machine keeps a clone and
  // offers it again after the next event that a state takes.
  virtual void enqueueUnprocessedEvent(const CloneableEvent* in_pEvent);

protected:
  // Logs "<event> unexpected event in state <name>. Ignoring."; true.
  bool logUnexpectedEvent(const CloneableEvent& in_event);

  DirSM& m_dirSM;
};

using PSTNMediaEptSMStatePtr =
    CountedObjPtr<PSTNMediaEptSM::State, ReferenceCount, DeleteCountedObjDeleter<PSTNMediaEptSM::State>>;
using PSTNMediaEptSMDirSMBase =
    StateMachineWithEventQueue<CloneableEvent, PSTNMediaEptSM::State, CallLogger, PSTNMediaEptSMStatePtr>;

// One direction (receive or transmit) of an endpoint.
// Thread: the engine thread only, inside PSTNMediaEptSM::processEvent and
// initialize; no locks.
// Hooks: callStart at each initialize (with reset), then the framework reset
// into the initial state; callEnd at the final state's entry; reset at the
// endpoint's reset and the next callStart.
// Ownership: built and deleted by its endpoint machine; its state table holds
// the states; m_hInMemoryDevice is this direction's hold on the endpoint's
// shared in-memory device, counted in the endpoint's m_uiInMemoryDevRefCount.
class PSTNMediaEptSM::DirSM : public PSTNMediaEptSMDirSMBase {
public:
  DirSM(PSTNMediaEptSM& in_eptSM, MediaEndpoint::Direction in_direction);
  ~DirSM() override;

  using PSTNMediaEptSMDirSMBase::reset;

  void callStart();
  virtual void callEnd();
  // Drops the logging ids, the configuration, the saved status callback and
  // this direction's hold on the in-memory device.
  virtual void reset();

  bool acquireInMemoryDevice();
  void releaseInMemoryDevice();
  bool inMemoryDeviceAcquired() const { return !m_hInMemoryDevice.isNull(); }
  bool reportInMemoryDevOpSuccess();
  bool reportInMemoryDevOpFailure();
  void logUnexpectedEvent(const CloneableEvent& in_event, const char* in_stateName);

  const char* getCallId() const { return m_eptSM.m_strCallId.c_str(); }
  MediaEndpoint::Direction getDirection() const { return m_eDirection; }

  bool processTimeout(const TimeoutDatum& in_datum, uint32_t in_value) override;

  PSTNMediaEptSM& m_eptSM;
  const MediaEndpoint::Direction m_eDirection;
  MediaEndpointConfig m_config;
  CountedObjPtr<OpStatusCallback, ReferenceCount> m_pInMemoryDevCallback;
  bool m_bInMemoryPeerDataSent;

private:
  // Builds logging ids; guarded by m_bScratchStreamInUse.
  std::ostringstream m_scratchStream;
  bool m_bScratchStreamInUse;

public:
  MediaDeviceHandle<InMemoryMediaDevice> m_hInMemoryDevice;

private:
  void addScratchLoggingId(const char* in_prefix, const std::string& in_value);
  bool reportInMemoryDevOp(bool in_bSuccess);
};

} // namespace Quorvel
