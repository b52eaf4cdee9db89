#pragma once

// Shared owning pointers with a plain or a mutex-guarded count, the handles
// that add an untyped view for casts between unrelated static types, and the
// device handle that the gateway's factories fill.

#include <ace/Thread_Mutex.h>

#include <cstdint>

#include "kestralon/infra/Object.h"
#include "kestralon/infra/StaticMemAllocator.h"

namespace Quorvel {

// Plain count, for objects that only the engine thread holds.
class ReferenceCount {
public:
  ReferenceCount() : m_count(1) {}
  QUORVEL_TAGGED_ALLOCATION("ReferenceCount")

  uint32_t getCount() const { return m_count; }

  // Drops one holder; on the last one destroys the pointee, then the block.
  template <class DestroyPointee>
  static void release(ReferenceCount*& io_pCount, DestroyPointee destroyPointee) {
    if (!io_pCount)
      return;
    if (io_pCount->m_count != 1) {
      --io_pCount->m_count;
    } else {
      destroyPointee();
      delete io_pCount;
    }
    io_pCount = nullptr;
  }

  static void share(ReferenceCount* in_pCount) {
    if (in_pCount)
      ++in_pCount->m_count;
  }

  // Raw assignment over a held block: true when the block stays for the new
  // pointer (it was the last holder), false when the caller needs a new one.
  template <class DestroyPointee>
  static bool rawAssign(ReferenceCount* in_pCount, DestroyPointee destroyPointee) {
    if (in_pCount->m_count == 1) {
      destroyPointee();
      return true;
    }
    --in_pCount->m_count;
    return false;
  }

  static uint32_t count(const ReferenceCount* in_pCount) { return in_pCount ? in_pCount->m_count : 0; }

private:
  uint32_t m_count;
};

// Mutex-guarded count, for objects that several threads hold. Every change of
// the count, and the last release's destruction of the pointee, happens under
// the block's mutex; the locked flag tells that a pointer operation holds it.
class TSReferenceCount {
public:
  TSReferenceCount() : m_mutex(nullptr, nullptr), m_count(1), m_bLocked(false) {}
  QUORVEL_TAGGED_ALLOCATION("TSReferenceCount")

  uint32_t getCount() {
    lock();
    const uint32_t c = m_count;
    unlock();
    return c;
  }

  template <class DestroyPointee>
  static void release(TSReferenceCount*& io_pCount, DestroyPointee destroyPointee) {
    if (!io_pCount)
      return;
    TSReferenceCount* c = io_pCount;
    io_pCount = nullptr;
    c->lock();
    if (c->m_count != 1) {
      --c->m_count;
      c->unlock();
      return;
    }
    destroyPointee();
    c->unlock();
    delete c;
  }

  static void share(TSReferenceCount* in_pCount) {
    if (!in_pCount)
      return;
    in_pCount->lock();
    ++in_pCount->m_count;
    in_pCount->unlock();
  }

  template <class DestroyPointee>
  static bool rawAssign(TSReferenceCount* in_pCount, DestroyPointee destroyPointee) {
    in_pCount->lock();
    if (in_pCount->m_count == 1) {
      destroyPointee();
      in_pCount->unlock();
      return true;
    }
    --in_pCount->m_count;
    in_pCount->unlock();
    return false;
  }

  static uint32_t count(TSReferenceCount* in_pCount) { return in_pCount ? in_pCount->getCount() : 0; }

private:
  void lock() {
    m_mutex.acquire();
    m_bLocked = true;
  }
  void unlock() {
    m_bLocked = false;
    m_mutex.release();
  }

  ACE_Thread_Mutex m_mutex;
  uint32_t m_count;
  bool m_bLocked;
};

template <class T>
struct DeleteCountedObjDeleter {
  static void destroy(T* in_p) { delete in_p; }
};

template <class Count>
class UntypedHandle;

template <class T, class Count = ReferenceCount, class Deleter = DeleteCountedObjDeleter<T>>
class CountedObjPtr {
public:
  CountedObjPtr() : m_pObj(nullptr), m_pCount(nullptr) {}
  CountedObjPtr(T* in_p) : m_pObj(in_p), m_pCount(in_p ? new Count : nullptr) {}
  CountedObjPtr(const CountedObjPtr& in_other) : m_pObj(in_other.m_pObj), m_pCount(in_other.m_pCount) {
    Count::share(m_pCount);
  }
  ~CountedObjPtr() { releaseCurrent(); }

  CountedObjPtr& operator=(const CountedObjPtr& in_other) {
    if (m_pObj == in_other.m_pObj)
      return *this;
    releaseCurrent();
    m_pObj = in_other.m_pObj;
    m_pCount = in_other.m_pCount;
    Count::share(m_pCount);
    return *this;
  }

  // Raw assignment: the pointer assigned is a new object or null.
  CountedObjPtr& operator=(T* in_p) {
    if (!m_pCount) {
      m_pObj = in_p;
      if (in_p)
        m_pCount = new Count;
      return *this;
    }
    T* old = m_pObj;
    const bool keepBlock = Count::rawAssign(m_pCount, [old] {
      if (old)
        Deleter::destroy(old);
    });
    m_pObj = in_p;
    if (!keepBlock)
      m_pCount = new Count;
    return *this;
  }

  bool isNull() const { return m_pObj == nullptr; }
  bool unique() const { return m_pCount == nullptr || Count::count(m_pCount) == 1; }
  // Holders sharing the block; 0 without a block.
  uint32_t useCount() const { return Count::count(m_pCount); }

  T* operator->() const { return m_pObj; }
  T& operator*() const { return *m_pObj; }
  T* get() const { return m_pObj; }
  Count* getCountBlock() const { return m_pCount; }

  // Lets the pointee go without destroying it when this pointer is its only
  // holder, and returns it: the caller owns it again. Shared, or null,
  // nothing changes and the result is null.
  T* releaseSole() {
    if (!m_pObj || !unique())
      return nullptr;
    T* obj = m_pObj;
    m_pObj = nullptr;
    delete m_pCount;
    m_pCount = nullptr;
    return obj;
  }

protected:
  // Shares an existing block (the handles' converting constructors).
  CountedObjPtr(T* in_p, Count* in_pCount) : m_pObj(in_p), m_pCount(in_pCount) { Count::share(m_pCount); }

  void releaseCurrent() {
    T* obj = m_pObj;
    m_pObj = nullptr;
    Count::release(m_pCount, [obj] {
      if (obj)
        Deleter::destroy(obj);
    });
  }

  T* m_pObj;
  Count* m_pCount;
};

// The untyped view that a handle carries: its object as an Object, and the
// address of the handle's own count field (so it stays right after the handle
// is assigned).
template <class Count>
class UntypedHandle {
public:
  Object* getObject() const { return m_pObject; }
  Count* getCountBlock() const { return *m_ppCount; }

protected:
  UntypedHandle(Object* in_pObject, Count** in_ppCount) : m_pObject(in_pObject), m_ppCount(in_ppCount) {}
  UntypedHandle(const UntypedHandle&) = delete;
  UntypedHandle& operator=(const UntypedHandle&) = delete;
  ~UntypedHandle() = default;

  Object* m_pObject;
  Count** m_ppCount;
};

template <class T, class Count>
class CountedHandle : public CountedObjPtr<T, Count, DeleteCountedObjDeleter<T>>,
                      public UntypedHandle<Count> {
  using Ptr = CountedObjPtr<T, Count, DeleteCountedObjDeleter<T>>;
  using View = UntypedHandle<Count>;

public:
  using Ptr::getCountBlock;

  CountedHandle() : Ptr(), View(nullptr, &this->m_pCount) {}
  CountedHandle(T* in_p) : Ptr(in_p), View(objectOf(in_p), &this->m_pCount) {}
  CountedHandle(const CountedHandle& in_other) : Ptr(in_other), View(objectOf(this->m_pObj), &this->m_pCount) {}
  CountedHandle(const Ptr& in_ptr) : Ptr(in_ptr), View(objectOf(this->m_pObj), &this->m_pCount) {}
  // Converting construction from the view of a handle of any static type: the
  // object is cast dynamically; a failed cast gives a null handle, no count.
  CountedHandle(const View& in_source)
      : Ptr(castOf(in_source), castOf(in_source) ? in_source.getCountBlock() : nullptr),
        View(objectOf(this->m_pObj), &this->m_pCount) {}

  CountedHandle& operator=(const CountedHandle& in_other) {
    if (this == &in_other)
      return *this;
    Ptr::operator=(in_other);
    this->m_pObject = in_other.m_pObject;
    return *this;
  }
  CountedHandle& operator=(T* in_p) {
    Ptr::operator=(in_p);
    this->m_pObject = objectOf(in_p);
    return *this;
  }

private:
  static Object* objectOf(T* in_p) { return in_p ? static_cast<Object*>(in_p) : nullptr; }
  static T* castOf(const View& in_source) {
    Object* o = in_source.getObject();
    return o ? dynamic_cast<T*>(o) : nullptr;
  }
};

template <class T>
class TSHandle : public CountedHandle<T, TSReferenceCount> {
  using Base = CountedHandle<T, TSReferenceCount>;

public:
  using Base::Base;
  TSHandle() = default;
  TSHandle(const TSHandle&) = default;
  TSHandle& operator=(const TSHandle&) = default;
  TSHandle& operator=(T* in_p) {
    Base::operator=(in_p);
    return *this;
  }
};

template <class T>
class Handle : public CountedHandle<T, ReferenceCount> {
  using Base = CountedHandle<T, ReferenceCount>;

public:
  using Base::Base;
  Handle() = default;
  Handle(const Handle&) = default;
  Handle& operator=(const Handle&) = default;
  Handle& operator=(T* in_p) {
    Base::operator=(in_p);
    return *this;
  }
};

// A device handle as the gateway's factories fill it: the device, then a
// companion that lives exactly as long as some holder keeps the device.
template <class T>
class MediaDeviceHandle {
public:
  using Companion = CountedObjPtr<Object, TSReferenceCount>;

  MediaDeviceHandle() = default;
  MediaDeviceHandle(const MediaDeviceHandle& in_other) : m_hDevice(in_other.m_hDevice), m_pCompanion(in_other.m_pCompanion) {}
  // Narrowing from a handle of another device type: a failed cast leaves the
  // device null, the companion is shared all the same.
  template <class U>
  explicit MediaDeviceHandle(const MediaDeviceHandle<U>& in_other)
      : m_hDevice(static_cast<const UntypedHandle<TSReferenceCount>&>(in_other.getDeviceHandle())),
        m_pCompanion(in_other.getCompanion()) {}
  // Members go in reverse order: the companion first, then the device.
  ~MediaDeviceHandle() = default;

  MediaDeviceHandle& operator=(const MediaDeviceHandle& in_other) {
    if (this == &in_other)
      return *this;
    m_pCompanion = in_other.m_pCompanion;
    m_hDevice = in_other.m_hDevice;
    return *this;
  }

  // Drops the device: the companion first, then the device part.
  void setNull() {
    m_pCompanion = static_cast<Object*>(nullptr);
    m_hDevice = static_cast<T*>(nullptr);
  }

  // Filled by a factory: a new device and its companion (either may be null).
  void fill(T* in_pDevice, Object* in_pCompanion) {
    m_pCompanion = in_pCompanion;
    m_hDevice = in_pDevice;
  }

  bool isNull() const { return m_hDevice.isNull(); }
  T* operator->() const { return m_hDevice.get(); }
  T& operator*() const { return *m_hDevice; }
  T* get() const { return m_hDevice.get(); }

  const TSHandle<T>& getDeviceHandle() const { return m_hDevice; }
  const Companion& getCompanion() const { return m_pCompanion; }

private:
  TSHandle<T> m_hDevice;
  Companion m_pCompanion;
};

} // namespace Quorvel
