/*
 * Binds the plug-in at run time: the constructor resolves three entries into function pointers,
 * and the other methods call through them. A failure to load or resolve throws nothing but leaves
 * a text in m_error, so check getError() first. An engine comes from load(), and the factory
 * setters then act on that pointer.
 */
#include "GatewayHost.h"

#include <dlfcn.h>

namespace EngineTest {

namespace {
// The engine class's member functions as the plug-in exports them.
const char* const SetMediaDeviceFactorySymbol =
    "_ZN7Quorvel15PSTNMediaEngine21setMediaDeviceFactoryERKNS_13CountedObjPtrINS_18MediaDeviceFactoryENS_"
    "16TSReferenceCountENS_23DeleteCountedObjDeleterIS2_EEEE";
// In these mangled names a number gives the length of the name after it (22 for
// setToneDetectorFactory), and parameter types are encoded too, so changing the signature changes
// the symbol and dlsym finds nothing.
const char* const SetToneDetectorFactorySymbol =
    "_ZN7Quorvel15PSTNMediaEngine22setToneDetectorFactoryERKNS_13CountedObjPtrINS_19ToneDetectorFactoryENS_"
    "16TSReferenceCountENS_23DeleteCountedObjDeleterIS2_EEEE";
} // namespace

// RTLD_NOW makes an unresolved symbol fail here, not at a later call.
GatewayHost::GatewayHost(const std::string& in_pluginPath)
    : m_pHandle(dlopen(in_pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL)), m_pLoadMethod(nullptr),
      m_pSetDeviceFactory(nullptr), m_pSetToneFactory(nullptr) {
  if (!m_pHandle) {
    // Reading dlerror() clears it, hence the single call.
    const char* e = dlerror();
    m_error = e ? e : "dlopen failed";
    return;
  }
  m_pLoadMethod = reinterpret_cast<LoadMethodFn>(dlsym(m_pHandle, "LoadMethod"));
  // The member function is called as a plain one, with the object as its explicit first argument.
  m_pSetDeviceFactory = reinterpret_cast<SetDeviceFactoryFn>(dlsym(m_pHandle, SetMediaDeviceFactorySymbol));
  m_pSetToneFactory = reinterpret_cast<SetToneFactoryFn>(dlsym(m_pHandle, SetToneDetectorFactorySymbol));
  // isLoaded() ignores the two setters; a missing one shows only in getError().
  if (!m_pLoadMethod || !m_pSetDeviceFactory || !m_pSetToneFactory)
    m_error = "the plug-in lacks an entry";
}

// The plug-in stays loaded for the rest of the process, as in the gateway.
GatewayHost::~GatewayHost() = default;

GatewayHost::LoadResult GatewayHost::load(const Quorvel::TSHandle<Quorvel::ROConfiguration>& in_hConfig) {
  // A slot that LoadMethod must overwrite in every case.
  Quorvel::MediaEngine* engine = reinterpret_cast<Quorvel::MediaEngine*>(0x1);
  const int result = m_pLoadMethod(&engine, in_hConfig);
  return LoadResult{result, engine};
}

// dynamic_cast to void* gives the most derived object's address; the static_cast checks nothing,
// so that object must be a PSTNMediaEngine.
Quorvel::PSTNMediaEngine* GatewayHost::facadeOf(Quorvel::MediaEngine* in_pEngine) {
  // The facade is the complete object behind the interface.
  return static_cast<Quorvel::PSTNMediaEngine*>(dynamic_cast<void*>(in_pEngine));
}

void GatewayHost::setMediaDeviceFactory(Quorvel::MediaEngine* in_pEngine,
                                        const Quorvel::MediaDeviceFactoryPtr& in_pFactory) {
  m_pSetDeviceFactory(facadeOf(in_pEngine), in_pFactory);
}

void GatewayHost::setToneDetectorFactory(Quorvel::MediaEngine* in_pEngine,
                                         const Quorvel::ToneDetectorFactoryPtr& in_pFactory) {
  m_pSetToneFactory(facadeOf(in_pEngine), in_pFactory);
}

Quorvel::TSHandle<Quorvel::ROConfiguration> GatewayHost::acceptedConfiguration() {
  Quorvel::ParameterHashMap* config = new Quorvel::ParameterHashMap;
  config->setBoolParameter("kestralon.media.PSTNEngine.doPostConnectToneRelay", true);
  return Quorvel::TSHandle<Quorvel::ROConfiguration>(config);
}

Quorvel::TSHandle<Quorvel::ROConfiguration> GatewayHost::refusedConfiguration() {
  Quorvel::ParameterHashMap* config = new Quorvel::ParameterHashMap;
  // The only parameter set, so no other entry can explain a refusal.
  config->setBoolParameter("kestralon.thread.PSTNMediaEngineImpl.enabled", false);
  return Quorvel::TSHandle<Quorvel::ROConfiguration>(config);
}

} // namespace EngineTest
