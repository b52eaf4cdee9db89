/*
 * Turns the outcome of an operation into an event for an object that is reached through its
 * container and identifier, not through a pointer. opSuccess() and opFailure() differ only in the
 * flag they put into the event, and both return what enqueueEvent() answers.
 */
#include "kestralon/thread/OpStatusCallback.h"

namespace Quorvel {

OpStatusCallbackProxy::Event::Event(TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer,
                                    uint32_t in_objectId, bool in_bSuccess)
    : ProxyEvent<EventProcessor<CloneableEvent>>(ProxyData(in_pContainer, in_objectId, true)),
      m_bSuccess(in_bSuccess) {}

// The virtual bases are listed because the most derived class has to construct them. They are
// built by default, so a copy carries over just the target and the outcome.
OpStatusCallbackProxy::Event::Event(const Event& in_other)
    : Object(), OutputStreamable(), EventIf(), Cloneable(), CloneableEvent(),
      ProxyEvent<EventProcessor<CloneableEvent>>(in_other.m_target), m_bSuccess(in_other.m_bSuccess) {}

OpStatusCallbackProxy::Event::~Event() = default;

// The copy is a new heap object that the caller has to delete.
Cloneable* OpStatusCallbackProxy::Event::clone() const { return new Event(*this); }

std::ostream& OpStatusCallbackProxy::Event::write(std::ostream& out) const {
  return out << "OpStatusCallbackProxy::Event(id=" << m_target.getObjectId() << ", "
             << (m_bSuccess ? "success" : "failure") << ")";
}

OpStatusCallbackProxy::OpStatusCallbackProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                                             TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer)
    : EventProcessorProxy<CloneableEvent>(io_generator, io_queue, in_pContainer) {}

OpStatusCallbackProxy::~OpStatusCallbackProxy() = default;

bool OpStatusCallbackProxy::opSuccess() {
  return enqueueEvent(new Event(getObjContainer(), getObjectId(), true), "OpStatusCallbackProxy::opSuccess");
}

bool OpStatusCallbackProxy::opFailure() {
  return enqueueEvent(new Event(getObjContainer(), getObjectId(), false), "OpStatusCallbackProxy::opFailure");
}

} // namespace Quorvel
