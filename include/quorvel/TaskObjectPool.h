#pragma once

// The pool of objects that proxies stand for, with its proxy-data containers:
// a container maps the identifiers of its proxies to the objects bound to
// them; the pool keeps spare objects and recycles them last in, first out.

#include <cstdint>
#include <deque>
#include <stack>
#include <vector>

#include <quorvel/CountedObjPtr.h>
#include <quorvel/TaskObjectProxy.h>
#include <quorvel/TraceScope.h>

#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/thread/IDGenerator.h"

namespace Quorvel {

struct TaskObjectContainerTag {
  static const char* tag() { return "TaskObjectContainer"; }
};

// T: the type the containers hand out; U: the type the pool makes.
template <class T, class U>
class TaskObjectPool {
public:
  using ObjPtr = CountedObjPtr<T, ReferenceCount>;

  class ProxyData : public virtual TaskObjectContainer<T> {
  public:
    ProxyData() : m_idGenerator(false), m_pPool(nullptr), m_index(0) {}
    ProxyData(const ProxyData& in_other)
        : TaskObjectContainerNoT(), TaskObjectContainer<T>(), m_objVector(in_other.m_objVector),
          m_idGenerator(in_other.m_idGenerator), m_pPool(in_other.m_pPool), m_index(in_other.m_index) {}
    ProxyData& operator=(const ProxyData&) = delete;
    ~ProxyData() override {
      const Logger& logger = TaskObjectPoolNoT::getLogger();
      QUORVEL_LOG_TRACE(logger, "destroying proxy " << m_index);
      m_objVector.clear();
      QUORVEL_LOG_TRACE(logger, "m_objVector cleared for proxy " << m_index);
    }

    ObjPtr getObject(uint32_t in_objectID) override {
      if (in_objectID >= m_objVector.size())
        return ObjPtr();
      return m_objVector[in_objectID];
    }

    void setObject(uint32_t in_objectID, ObjPtr in_pObj) override {
      Assertion(!in_pObj.isNull(), "! in_pObj.isNull()", &TaskObjectPoolNoT::getLogger(), __FILE__, __LINE__);
      if (in_objectID < m_objVector.size())
        m_pPool->takeBack(m_objVector[in_objectID]);
      else
        m_objVector.resize(static_cast<std::size_t>(in_objectID) + 1);
      m_objVector[in_objectID] = in_pObj;
    }

    void releaseObject(uint32_t in_objectID) override {
      if (in_objectID >= m_objVector.size())
        return;
      m_pPool->takeBack(m_objVector[in_objectID]);
      Assertion(m_objVector[in_objectID].isNull(), "m_objVector[in_objectID].isNull()",
                &TaskObjectPoolNoT::getLogger(), __FILE__, __LINE__);
    }

    // Releases every slot; no object is offered to the pool.
    void releaseAllObjects() {
      QUORVEL_TRACE_SCOPE(TaskObjectPoolNoT::getLogger(), "ProxyData::releaseAllObjects");
      m_objVector.clear();
    }

    StackIDGenerator& getIDGenerator() { return m_idGenerator; }
    std::size_t getSlotCount() const { return m_objVector.size(); }
    unsigned getIndex() const { return m_index; }
    TaskObjectPool* getPool() const { return m_pPool; }

  private:
    friend class TaskObjectPool;

    std::vector<ObjPtr, TaggedStlAllocator<ObjPtr, TaskObjectContainerTag>> m_objVector;
    StackIDGenerator m_idGenerator;
    TaskObjectPool* m_pPool;
    unsigned m_index;
  };

  explicit TaskObjectPool(unsigned in_containerCount) : m_containers(in_containerCount) {
    QUORVEL_TRACE_SCOPE(TaskObjectPoolNoT::getLogger(), "TaskObjectPool<T>::TaskObjectPool");
    for (unsigned i = 0; i < in_containerCount; ++i) {
      m_containers[i].m_pPool = this;
      m_containers[i].m_index = i;
    }
  }
  TaskObjectPool(const TaskObjectPool&) = delete;
  TaskObjectPool& operator=(const TaskObjectPool&) = delete;

  ~TaskObjectPool() {
    QUORVEL_TRACE_SCOPE(TaskObjectPoolNoT::getLogger(), "TaskObjectPool<T>::~TaskObjectPool");
    clear();
  }

  // A spare object (its only holder is then the result), or a new one.
  ObjPtr getObject() {
    if (m_unusedObjStack.empty())
      return ObjPtr(new U);
    ObjPtr obj = m_unusedObjStack.top();
    m_unusedObjStack.pop();
    return obj;
  }

  // Keeps the object as a spare when the caller's pointer is its only holder.
  // The caller's pointer is empty afterwards in every case.
  bool takeBack(ObjPtr& io_pObj) {
    if (!io_pObj.isNull() && io_pObj.unique()) {
      m_unusedObjStack.push(io_pObj);
      io_pObj = static_cast<T*>(nullptr);
      Assertion(m_unusedObjStack.top().unique(), "m_unusedObjStack.top().unique()", 0, __FILE__, __LINE__);
      return true;
    }
    io_pObj = static_cast<T*>(nullptr);
    return false;
  }

  void clear() {
    QUORVEL_TRACE_SCOPE(TaskObjectPoolNoT::getLogger(), "TaskObjectPool<T>::clear");
    while (!m_unusedObjStack.empty())
      m_unusedObjStack.pop();
    for (ProxyData& container : m_containers)
      container.releaseAllObjects();
  }

  ProxyData& getContainer(unsigned in_index) { return m_containers[in_index]; }
  unsigned getContainerCount() const { return static_cast<unsigned>(m_containers.size()); }
  std::size_t getSpareCount() const { return m_unusedObjStack.size(); }

private:
  std::stack<ObjPtr, std::deque<ObjPtr>> m_unusedObjStack;
  std::vector<ProxyData> m_containers;
};

} // namespace Quorvel
