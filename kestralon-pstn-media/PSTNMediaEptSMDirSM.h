#pragma once

// The direction machine, common base of an endpoint's receive and transmit
// machines (the base of every endpoint state is in PSTNMediaEptSMStates.h).

#include <sstream>
#include <string>

#include <quorvel/CountedObjPtr.h>
#include <quorvel/StateMachineWithEventQueue.h>

#include "PSTNMediaEptSM.h"
#include "PSTNMediaEptSMStates.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/media/MediaEndpoint.h"
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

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

  // Whether this direction uses the endpoint's bus device now (the transmit
  // half while it listens): a configuration of either half leaves it in place.
  virtual bool isUsingCTBusDevice() const { return false; }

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
