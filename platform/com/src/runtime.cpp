/*
 * Joins threads to apartments, creates objects by class identifier and allocates strings. The
 * global Co functions forward to the current Runtime, which is the built-in one unless SetCurrent
 * has installed another. The built-in runtime counts joins per thread and finds factories in one
 * table that all threads share under a mutex. With it, a thread must join, and the class must be
 * registered, before an object can be created.
 */
#include "com/runtime.h"

#include <atomic>
#include <map>
#include <mutex>

namespace com {

BSTR AllocateString(const OLECHAR* text, UINT length);  // strings.cpp

namespace {

struct ClassTable {
  std::mutex mutex;
  std::map<CLSID, ClassFactory> factories;
};

ClassTable& Classes() {
  static ClassTable* table = new ClassTable;  // outlives every static user
  return *table;
}

// The calling thread's apartment: how often it joined and in which model.
struct Apartment {
  int joins = 0;
  // Means something only while joins is above 0; the next first join overwrites it.
  DWORD model = COINIT_MULTITHREADED;
};
thread_local Apartment t_apartment;

class DefaultRuntime final : public Runtime {
 public:
  HRESULT InitializeEx(void* reserved, DWORD coinit) override {
    if (reserved) return E_INVALIDARG;
    if (coinit != COINIT_MULTITHREADED && coinit != COINIT_APARTMENTTHREADED) return E_INVALIDARG;
    if (t_apartment.joins == 0) {
      t_apartment.model = coinit;
      t_apartment.joins = 1;
      return S_OK;
    }
    // A refused join is not counted, so it must not be paired with Uninitialize.
    if (t_apartment.model != coinit) return RPC_E_CHANGED_MODE;
    ++t_apartment.joins;
    // S_FALSE is still a success and needs its own Uninitialize.
    return S_FALSE;
  }

  void Uninitialize() override {
    // A surplus call is ignored, which keeps the count from going negative.
    if (t_apartment.joins > 0) --t_apartment.joins;
  }

  HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (t_apartment.joins == 0) return CO_E_NOTINITIALIZED;
    // The context is a bit mask; a request without the in-process bit is answered as if the class
    // were unknown.
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    ClassFactory factory;
    {
      ClassTable& table = Classes();
      std::lock_guard<std::mutex> lock(table.mutex);
      auto found = table.factories.find(clsid);
      if (found == table.factories.end()) return REGDB_E_CLASSNOTREG;
      // The factory is copied so that it runs after the lock is released. A factory that creates
      // or registers another class would otherwise block on the mutex its own thread holds.
      factory = found->second;
    }
    HRESULT hr = factory(outer, iid, object);
    if (FAILED(hr)) *object = nullptr;
    return hr;
  }

  BSTR AllocString(const OLECHAR* text, UINT length) override { return AllocateString(text, length); }
};

DefaultRuntime& TheDefault() {
  static DefaultRuntime* runtime = new DefaultRuntime;  // outlives every static user
  return *runtime;
}

std::atomic<Runtime*> g_current{nullptr};

}  // namespace

Runtime::~Runtime() = default;

Runtime* Runtime::Current() {
  // Pairs with the release store in SetCurrent, so a thread that sees the new pointer also sees
  // the object fully set up.
  Runtime* current = g_current.load(std::memory_order_acquire);
  return current ? current : &TheDefault();
}

// Null brings back the built-in runtime. The pointer is not owned, so the caller must keep the
// runtime alive while it is installed.
void Runtime::SetCurrent(Runtime* runtime) { g_current.store(runtime, std::memory_order_release); }

Runtime* Runtime::Default() { return &TheDefault(); }

// Counts joins made through the built-in runtime only.
int ThreadJoinCount() { return t_apartment.joins; }

void RegisterClassFactory(REFCLSID clsid, ClassFactory factory) {
  ClassTable& table = Classes();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Registering a class again replaces its earlier factory.
  table.factories[clsid] = std::move(factory);
}

bool UnregisterClassFactory(REFCLSID clsid) {
  ClassTable& table = Classes();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.factories.erase(clsid) > 0;
}

}  // namespace com

HRESULT CoInitializeEx(void* reserved, DWORD coinit) {
  return com::Runtime::Current()->InitializeEx(reserved, coinit);
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() { com::Runtime::Current()->Uninitialize(); }

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  return com::Runtime::Current()->CreateInstance(clsid, outer, context, iid, object);
}
