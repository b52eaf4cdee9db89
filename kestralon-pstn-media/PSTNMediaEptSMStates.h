#pragma once

// The states that both halves of an endpoint share: the base of every endpoint
// state, INITIAL (configures one direction) and OUT_OF_SERVICE (the final
// state, which answers every request with a fixed result).

#include <string>

#include <quorvel/StateMachineWithEventQueue.h>

#include "PSTNMediaEptSM.h"
#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

class EptConfigMediaEvent;
class MediaEvent;

// Base of every state of the receive and transmit machines.
// Thread: the engine thread only, inside its direction machine's processEvent;
// no locks.
// Hooks: the framework calls entryAction, processEvent (which NoTimeoutState
// hands to processEvent_i) and exitAction. A handler sets the out state name to
// its own state's name first, so that staying is the default. An event it
// cannot take yet is queued (enqueueUnprocessedEvent, then true); an event it
// never takes is logged as unexpected and consumed (logUnexpectedEvent).
// Ownership: created with plain new by its direction machine's constructor and
// owned by that machine's state table; it owns nothing, and what its handlers
// touch lives in the direction machine and the endpoint.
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

  // A status callback for a device stop made by this direction: a new
  // operation-status proxy bound to the endpoint, or, once the endpoint's own
  // proxy is released and nothing can be bound to it any more, a callback
  // whose report nobody waits for. Never null; the device owns it.
  static OpStatusCallback* newDeviceStopCallback(DirSM& in_dirSM);

  // Whether the event is one of the engine's out-of-service requests (basic
  // events 2 and 3), which every half must take, whatever the other answers.
  static bool isOutOfServiceRequest(const CloneableEvent& in_event);

  // Answers with failure, for the direction, the request that the event
  // carries: a configuration, start or stop through the endpoint callback
  // (status 1), and, with refuseRequest, also a streaming request through its
  // own status callback. For a half that cannot serve the event, or whose
  // part of a both-direction request the endpoint will not hand it.
  static void refuseEndpointRequest(DirSM& in_dirSM, const CloneableEvent& in_event);
  static void refuseRequest(DirSM& in_dirSM, const CloneableEvent& in_event);

protected:
  // Logs "<event> unexpected event in state <name>. Ignoring."; true.
  bool logUnexpectedEvent(const CloneableEvent& in_event);
  // Queues the event for a later state; true.
  bool queued(const CloneableEvent& in_event);

  // Answers through the endpoint callback for this direction; the callback's
  // answer, or true when the endpoint holds no callback (it was reset).
  bool configureCompleted(int in_status);
  bool startCompleted(int in_status);
  bool stopCompleted(int in_status);

  // The result of a row that answers a device stop's completion: true,
  // whether the answer was taken or refused. The device has done what it
  // reports, there is nothing to undo, and the half follows the device.
  static bool completionAnswered(bool) { return true; }

  // Answers an in-memory start or stop streaming request with failure through
  // its own status callback; true for any other event.
  bool refuseInMemoryRequest(const CloneableEvent& in_event);

  DirSM& m_dirSM;
};

// The status callback of a device stop whose outcome nobody waits for: the
// endpoint is being released and the engine can bind no callback to it, or
// the stop cleans up after a request that was answered already. The device
// calls and deletes it on any thread; it holds nothing.
class UnwatchedStopStatus : public OpStatusCallback {
public:
  QUORVEL_TAGGED_ALLOCATION("UnwatchedStopStatus")
  ~UnwatchedStopStatus() override;
  bool opSuccess() override { return true; }
  bool opFailure() override { return true; }
};

// INITIAL: the direction is not configured yet. The configuration event copies
// the configuration, offers in-memory streaming to the peer, acquires the bus
// device and, on the receive side, sends the peer the bus receive timeslot;
// the machine then moves to STOPPED.
// Thread: engine thread. Hooks: entryAction (every reset of the machine enters
// here), processEvent_i.
// Ownership: the direction machine's state table owns it; the peer data it
// makes passes to the endpoint callback with sendPeerData.
class PSTNMediaEptSM::InitialState : public PSTNMediaEptSM::State, public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "INITIAL";
  explicit InitialState(DirSM& in_dirSM);
  const char* getName() const override { return NAME; }
  void entryAction(const CloneableEvent& in_event, std::string& out_stateName) override;
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;

private:
  bool configure(const EptConfigMediaEvent& in_configEvent, std::string& out_stateName);
  void offerInMemoryPeerData();
  // False when the bus applies but no bus device could be acquired.
  bool acquireCTBusDevice();
  void sendRxTimeslot();
};

// OUT_OF_SERVICE: the final state of both halves. Entering it ends the
// direction's call; from then on every start fails, every stop succeeds and
// every in-memory request is refused through its own callback. Nothing is
// queued or logged here.
// Thread: engine thread. Hooks: entryAction, processEvent_i.
// Ownership: the direction machine's state table owns it; it owns nothing.
class PSTNMediaEptSM::OutOfServiceState : public PSTNMediaEptSM::State, public NoTimeoutState<CloneableEvent> {
public:
  static constexpr const char* NAME = "OUT_OF_SERVICE";
  explicit OutOfServiceState(DirSM& in_dirSM);
  const char* getName() const override { return NAME; }
  void entryAction(const CloneableEvent& in_event, std::string& out_stateName) override;
  bool processEvent_i(const CloneableEvent& in_event, std::string& out_stateName) override;
  bool processMediaEvent_i(const MediaEvent& in_mediaEvent);
};

} // namespace Quorvel
