// The COM run time: apartments per thread, creation of objects from the
// process-wide class table, and the allocation of COM strings.
#pragma once

#include <functional>

#include "com/guid.h"
#include "com/strings.h"
#include "com/unknown.h"

// Apartment models for CoInitializeEx.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Server contexts for CoCreateInstance. Every class of the table is an
// in-process server.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

namespace com {

// Makes an object of one class: outer (null unless aggregating), the
// interface wanted and its out slot. Gives what CoCreateInstance gives.
using ClassFactory = std::function<HRESULT(IUnknown* outer, REFIID iid, void** object)>;

// Enters clsid into the process-wide class table (replacing an earlier
// entry). A stand-in that offers a class registers it when its library
// loads: define the class identifier in the same source file as the
// registration, so that referring to the identifier links the class in.
void RegisterClassFactory(REFCLSID clsid, ClassFactory factory);
// Removes clsid from the table; false when it was not there.
bool UnregisterClassFactory(REFCLSID clsid);

// The run time's calls. The default implementation keeps the apartment of
// each thread (its model and join count) and creates objects from the class
// table.
class Runtime {
 public:
  virtual ~Runtime();

  // Joins the calling thread to an apartment. S_OK the first time (count 1);
  // S_FALSE when the thread is already in that model (the count grows by one
  // and needs a CoUninitialize of its own); RPC_E_CHANGED_MODE when it is in
  // the other model (count unchanged); E_INVALIDARG for a non-null reserved
  // pointer or an unknown model.
  virtual HRESULT InitializeEx(void* reserved, DWORD coinit) = 0;
  // Takes back one join of the calling thread; the thread leaves the
  // apartment when the count reaches 0. Without a join it does nothing.
  virtual void Uninitialize() = 0;
  // Creates an object of clsid and gives interface iid of it in *object:
  // S_OK; E_POINTER for a null object slot; CO_E_NOTINITIALIZED when the
  // calling thread has joined no apartment; REGDB_E_CLASSNOTREG when the
  // class is not in the table or context excludes in-process servers;
  // otherwise the factory's result (CLASS_E_NOAGGREGATION, E_NOINTERFACE,
  // E_OUTOFMEMORY, ...). *object is null on every failure.
  virtual HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                 void** object) = 0;
  // A new string of length characters copied from text (zeroed when text is
  // null); null when memory runs out. Freed by SysFreeString.
  virtual BSTR AllocString(const OLECHAR* text, UINT length) = 0;

  // The run time the process calls; never null.
  static Runtime* Current();
  // Points Current() at runtime (nullptr restores the default). The caller
  // keeps ownership and keeps it alive while it is current.
  static void SetCurrent(Runtime* runtime);
  // The default run time, e.g. as the target of a wrapper.
  static Runtime* Default();
};

// Forwards every call to a target; subclass it to make single calls fail.
class RuntimeWrapper : public Runtime {
 public:
  explicit RuntimeWrapper(Runtime* target) : target_(target) {}
  HRESULT InitializeEx(void* reserved, DWORD coinit) override {
    return target_->InitializeEx(reserved, coinit);
  }
  void Uninitialize() override { target_->Uninitialize(); }
  HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) override {
    return target_->CreateInstance(clsid, outer, context, iid, object);
  }
  BSTR AllocString(const OLECHAR* text, UINT length) override {
    return target_->AllocString(text, length);
  }
  Runtime* target() const { return target_; }

 private:
  Runtime* target_;
};

// The calling thread's join count with the default run time (0: the thread
// is in no apartment). For tests.
int ThreadJoinCount();

}  // namespace com

// The run-time calls as the agent makes them; each forwards to
// com::Runtime::Current().
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
// The single-threaded form: CoInitializeEx(reserved, COINIT_APARTMENTTHREADED).
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

namespace com {

// Creates an object of clsid into a counted reference to T.
template <class T>
HRESULT CreateInstance(REFCLSID clsid, ComPtr<T>* out, DWORD context = CLSCTX_ALL) {
  if (!out) return E_POINTER;
  return ::CoCreateInstance(clsid, nullptr, context, IidOf<T>(), out->put_void());
}

}  // namespace com
