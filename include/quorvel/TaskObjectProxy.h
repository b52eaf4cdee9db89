#pragma once

// Proxies stand for objects that live on a task's thread: a proxy carries
// proxy data {container, identifier, valid flag}; on the task's thread the
// container turns the identifier back into the object.

#include <ace/Method_Request.h>

#include <cstddef>
#include <cstdint>

#include <quorvel/CountedObjPtr.h>

#include "kestralon/infra/Object.h"
#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/thread/IDGenerator.h"
#include "kestralon/thread/Task.h"

namespace Quorvel {

class TaskObjectContainerNoT {
public:
  virtual ~TaskObjectContainerNoT() {}
  virtual void releaseObject(uint32_t in_objectID) = 0;
};

template <class T>
class TaskObjectContainer : public virtual TaskObjectContainerNoT {
public:
  virtual CountedObjPtr<T, ReferenceCount> getObject(uint32_t in_objectID) = 0;
  virtual void setObject(uint32_t in_objectID, CountedObjPtr<T, ReferenceCount> in_pObj) = 0;
};

template <class T>
class TaskObjectProxy : public TaskObjectProxyNoT {
public:
  // A non-owning pointer to a container that tells whether it is set.
  class ContainerPtr {
  public:
    explicit ContainerPtr(TaskObjectContainer<T>* in_p) : m_p(in_p) {}
    bool isNull() const { return m_p == nullptr; }
    TaskObjectContainer<T>* operator->() const { return m_p; }
    TaskObjectContainer<T>* get() const { return m_p; }

  private:
    TaskObjectContainer<T>* m_p;
  };

  // The key of a proxied object; all three fields take part in equality.
  class ProxyData {
  public:
    ProxyData() : m_pObjContainer(nullptr), m_objectId(0), m_bValid(false) {}
    ProxyData(TaskObjectContainer<T>* in_pContainer, uint32_t in_objectId, bool in_bValid)
        : m_pObjContainer(in_pContainer), m_objectId(in_objectId), m_bValid(in_bValid) {}

    ContainerPtr getObjContainer() const { return ContainerPtr(m_pObjContainer); }
    uint32_t getObjectId() const { return m_objectId; }
    bool isValid() const { return m_bValid; }
    void setValid(bool in_bValid) { m_bValid = in_bValid; }

    CountedObjPtr<T, ReferenceCount> getObject() const {
      if (m_bValid && m_pObjContainer)
        return m_pObjContainer->getObject(m_objectId);
      return CountedObjPtr<T, ReferenceCount>();
    }
    void setObject(const CountedObjPtr<T, ReferenceCount>& in_pObj) const {
      if (m_bValid && m_pObjContainer)
        m_pObjContainer->setObject(m_objectId, in_pObj);
    }

    bool operator==(const ProxyData& in_other) const {
      return m_pObjContainer == in_other.m_pObjContainer && m_objectId == in_other.m_objectId &&
             m_bValid == in_other.m_bValid;
    }
    bool operator!=(const ProxyData& in_other) const { return !(*this == in_other); }

    // (container << 16) | (identifier & 0xFFFF), in unsigned 32-bit
    // arithmetic on any pointer width.
    uint32_t hash32() const {
      const uint32_t container = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_pObjContainer));
      return static_cast<uint32_t>(container << 16) | (m_objectId & 0xFFFFu);
    }

  private:
    TaskObjectContainer<T>* m_pObjContainer;
    uint32_t m_objectId;
    bool m_bValid;
  };

  struct ProxyDataHash {
    std::size_t operator()(const ProxyData& in_data) const { return in_data.hash32(); }
  };

  // A method object addressed to the object behind some proxy data.
  class ProxyData_MO : public ACE_Method_Request {
  public:
    explicit ProxyData_MO(const ProxyData& in_proxyData) : ACE_Method_Request(0), m_proxyData(in_proxyData) {}
    ~ProxyData_MO() override {}
    const ProxyData& getProxyData() const { return m_proxyData; }

  protected:
    ProxyData m_proxyData;
  };

  // Finds the object on the task's thread and hands it to callOnObject; an
  // object that is gone makes the call a no-op.
  class MethodObject : public ProxyData_MO {
  public:
    explicit MethodObject(const ProxyData& in_proxyData) : ProxyData_MO(in_proxyData) {}
    ~MethodObject() override {}
    int call() override {
      typename TaskObjectProxy<T>::ContainerPtr container = this->m_proxyData.getObjContainer();
      if (container.isNull())
        return 0;
      CountedObjPtr<T, ReferenceCount> obj = container->getObject(this->m_proxyData.getObjectId());
      if (obj.isNull())
        return 0;
      return callOnObject(obj);
    }
    virtual int callOnObject(const CountedObjPtr<T, ReferenceCount>& in_pObj) = 0;
  };

  TaskObjectProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue, TaskObjectContainer<T>* in_pContainer)
      : TaskObjectProxyNoT(io_generator, io_queue), m_pObjContainer(in_pContainer) {}
  ~TaskObjectProxy() override {}

  ProxyData getProxyData() const { return ProxyData(m_pObjContainer, getObjectId(), true); }
  TaskObjectContainer<T>* getObjContainer() const { return m_pObjContainer; }

private:
  TaskObjectContainer<T>* m_pObjContainer;
};

// An event addressed to the object behind a proxy.
template <class T>
class ProxyEvent : public virtual EventIf {
public:
  using ProxyData = typename TaskObjectProxy<T>::ProxyData;
  explicit ProxyEvent(const ProxyData& in_target) : m_target(in_target) {}
  ~ProxyEvent() override {}
  const ProxyData& getTarget() const { return m_target; }

protected:
  ProxyData m_target;
};

// A proxy that posts events to the object it stands for.
template <class Event>
class EventProcessorProxy : public TaskObjectProxy<EventProcessor<Event>> {
public:
  using Base = TaskObjectProxy<EventProcessor<Event>>;
  using ProxyData = typename Base::ProxyData;

  // Delivers its event to the target's processEvent: 0 when the target took
  // it (or is gone), 1 when it refused it.
  class Event_MO : public Base::MethodObject {
  public:
    QUORVEL_TAGGED_ALLOCATION("EventProcessorProxy<>::Event_MO")
    Event_MO(const ProxyData& in_proxyData, Event* in_pEvent)
        : Base::MethodObject(in_proxyData), m_pEvent(in_pEvent) {}
    ~Event_MO() override { delete m_pEvent; }
    int callOnObject(const CountedObjPtr<EventProcessor<Event>, ReferenceCount>& in_pObj) override {
      return in_pObj->processEvent(*m_pEvent) ? 0 : 1;
    }
    const Event* getEvent() const { return m_pEvent; }
    Event* getEvent() { return m_pEvent; }

  private:
    Event* m_pEvent;
  };

  EventProcessorProxy(IDGenerator& io_generator, ACE_Activation_Queue& io_queue,
                      TaskObjectContainer<EventProcessor<Event>>* in_pContainer)
      : Base(io_generator, io_queue, in_pContainer) {}
  ~EventProcessorProxy() override {}

  // Takes the event over; true when it was queued.
  bool enqueueEvent(Event* in_pEvent, const char* in_name) {
    return enqueueEventRequest(new Event_MO(this->getProxyData(), in_pEvent), in_name);
  }

protected:
  // Queues the method object that carries an event, taking it in every case
  // as Task::enqueue does. A proxy whose task refuses some requests at times
  // overrides it.
  virtual bool enqueueEventRequest(ACE_Method_Request* in_pRequest, const char* in_name) {
    return Task::enqueue(this->getActivationQueue(), in_pRequest, in_name);
  }
};

} // namespace Quorvel
