// The base interface of every COM object, its reference count and the
// counted reference that holds one.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "com/guid.h"
#include "com/hresult.h"

// Every interface derives from IUnknown and names its identifier as kIid.
struct IUnknown {
  static constexpr IID kIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  // S_OK with *object holding a new reference (AddRef'd) to the interface
  // iid; E_NOINTERFACE with *object null when the object has no such
  // interface; E_POINTER when object is null.
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  // Adds one reference; gives the new count (for diagnostics only).
  virtual ULONG AddRef() = 0;
  // Gives back one reference; the last one destroys the object. Gives the
  // new count (for diagnostics only).
  virtual ULONG Release() = 0;

 protected:
  // Objects go away through Release, never through delete on an interface.
  virtual ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::kIid;

namespace com {

// The identifier of interface T.
template <class T>
constexpr const IID& IidOf() {
  return T::kIid;
}

// A thread-safe reference count starting at 1, the reference of whoever
// created the object.
class RefCount {
 public:
  ULONG Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Gives the new count; the owner deletes itself when it reaches 0.
  ULONG Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  ULONG Value() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<ULONG> count_{1};
};

// A counted reference to a COM interface: holds one reference while it
// points at an object and gives it back when it is reset, reassigned or
// destroyed.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a reference of its own (AddRef).
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) {
    if (this != &other) {
      T* old = std::exchange(p_, other.p_);
      if (p_) p_->AddRef();
      if (old) old->Release();
    }
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ComPtr& operator=(T* p) { return *this = ComPtr(p); }
  ComPtr& operator=(std::nullptr_t) {
    Reset();
    return *this;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  operator T*() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Gives back the reference held (if any); the pointer becomes empty.
  void Reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  // Empties the pointer and gives the slot for an out parameter that
  // delivers a new reference.
  T** put() {
    Reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // Takes over a reference without AddRef / hands the reference out.
  void Attach(T* p) {
    Reset();
    p_ = p;
  }
  T* Detach() { return std::exchange(p_, nullptr); }

  // Asks the object for interface Q into out (empty on failure).
  template <class Q>
  HRESULT As(ComPtr<Q>* out) const {
    if (!out) return E_POINTER;
    if (!p_) {
      out->Reset();
      return E_POINTER;
    }
    return p_->QueryInterface(IidOf<Q>(), out->put_void());
  }

 private:
  T* p_ = nullptr;
};

// Creates a T (constructed holding one reference) and hands out interface
// iid of it: CLASS_E_NOAGGREGATION when outer is given, E_OUTOFMEMORY,
// or the result of T's QueryInterface. The shape of a class-table factory.
template <class T>
HRESULT CreateObject(IUnknown* outer, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  T* created = new (std::nothrow) T();
  if (!created) return E_OUTOFMEMORY;
  HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

}  // namespace com
