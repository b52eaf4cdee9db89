#pragma once

// An owner that copies its object through clone().

#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/Object.h"

namespace Quorvel {

template <class T>
class CloneableObjPtr {
public:
  CloneableObjPtr() : m_ptr(nullptr) {}

  // Keeps a clone of the object. A clone that is no T is reported and freed.
  explicit CloneableObjPtr(const T& in_obj) : m_ptr(nullptr) {
    Cloneable* pCloneable = in_obj.clone();
    m_ptr = dynamic_cast<T*>(pCloneable);
    Assertion((pCloneable == 0) || m_ptr, "(pCloneable == 0) || m_ptr", 0, __FILE__, ConstructionReportLine);
    if (pCloneable && !m_ptr)
      delete pCloneable;
  }

  // An empty source gives an empty copy without calling clone().
  CloneableObjPtr(const CloneableObjPtr& aCP) : m_ptr(nullptr) {
    if (aCP.isNull())
      return;
    Cloneable* pCloneable = aCP.m_ptr->clone();
    m_ptr = dynamic_cast<T*>(pCloneable);
    Assertion(aCP.isNull() || m_ptr, "aCP.isNull() || m_ptr", 0, __FILE__, CopyReportLine);
    if (pCloneable && !m_ptr)
      delete pCloneable;
  }

  CloneableObjPtr& operator=(const CloneableObjPtr&) = delete;

  ~CloneableObjPtr() { delete m_ptr; }

  bool isNull() const { return m_ptr == nullptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  T* get() const { return m_ptr; }

  // The lines these reports have always named; the gateway's support
  // tooling knows the two failures by them.
  static constexpr int ConstructionReportLine = 49;
  static constexpr int CopyReportLine = 93;

private:
  T* m_ptr;
};

} // namespace Quorvel
