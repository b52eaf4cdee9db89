#pragma once

#include <quorvel/TaskObjectProxy.h>

#include "kestralon/infra/Object.h"

namespace Quorvel {

// Told whether an asynchronous operation succeeded.
class OpStatusCallback : public virtual Object {
public:
  ~OpStatusCallback() override {}
  virtual bool opSuccess() = 0;
  virtual bool opFailure() = 0;
};

// A status callback that posts the outcome, as an event, to the object behind
// its proxy data.
class OpStatusCallbackProxy : public virtual OpStatusCallback, public EventProcessorProxy<CloneableEvent> {
public:
  using ProxyData = EventProcessorProxy<CloneableEvent>::ProxyData;

  class Event : public virtual CloneableEvent, public ProxyEvent<EventProcessor<CloneableEvent>> {
  public:
    // The target's proxy data is built valid from its container and identifier.
    Event(TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer, uint32_t in_objectId, bool in_bSuccess);
    Event(const Event& in_other);
    ~Event() override;
    bool isSuccess() const { return m_bSuccess; }
    Cloneable* clone() const override;
    std::ostream& write(std::ostream& out) const override;

  private:
    bool m_bSuccess;
  };

  OpStatusCallbackProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                        TaskObjectContainer<EventProcessor<CloneableEvent>>* in_pContainer);
  ~OpStatusCallbackProxy() override;

  bool opSuccess() override;
  bool opFailure() override;
};

} // namespace Quorvel
