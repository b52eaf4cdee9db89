#pragma once

// Plays the gateway: loads the plug-in with dlopen, finds LoadMethod and the
// engine class's factory setters by their exported names, and drives the
// engine the way the gateway does.

#include <string>

#include <quorvel/CountedObjPtr.h>

#include "PSTNMediaEngine.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/media/MediaEngine.h"

namespace EngineTest {

class GatewayHost {
public:
  // Loads the plug-in (the path of the built library by default).
  explicit GatewayHost(const std::string& in_pluginPath = KESTRALON_PSTN_MEDIA_PLUGIN);
  ~GatewayHost();
  GatewayHost(const GatewayHost&) = delete;
  GatewayHost& operator=(const GatewayHost&) = delete;

  bool isLoaded() const { return m_pHandle != nullptr && m_pLoadMethod != nullptr; }
  const std::string& getError() const { return m_error; }

  // LoadMethod's result and the engine it left in the out slot.
  struct LoadResult {
    int result;
    Quorvel::MediaEngine* engine;
  };
  LoadResult load(const Quorvel::TSHandle<Quorvel::ROConfiguration>& in_hConfig);

  void setMediaDeviceFactory(Quorvel::MediaEngine* in_pEngine, const Quorvel::MediaDeviceFactoryPtr& in_pFactory);
  void setToneDetectorFactory(Quorvel::MediaEngine* in_pEngine, const Quorvel::ToneDetectorFactoryPtr& in_pFactory);

  // A configuration the engine accepts.
  static Quorvel::TSHandle<Quorvel::ROConfiguration> acceptedConfiguration();
  // A configuration that the engine's task refuses.
  static Quorvel::TSHandle<Quorvel::ROConfiguration> refusedConfiguration();

private:
  using LoadMethodFn = int (*)(Quorvel::MediaEngine**, const Quorvel::TSHandle<Quorvel::ROConfiguration>&);
  using SetDeviceFactoryFn = void (*)(Quorvel::PSTNMediaEngine*, const Quorvel::MediaDeviceFactoryPtr&);
  using SetToneFactoryFn = void (*)(Quorvel::PSTNMediaEngine*, const Quorvel::ToneDetectorFactoryPtr&);

  static Quorvel::PSTNMediaEngine* facadeOf(Quorvel::MediaEngine* in_pEngine);

  void* m_pHandle;
  LoadMethodFn m_pLoadMethod;
  SetDeviceFactoryFn m_pSetDeviceFactory;
  SetToneFactoryFn m_pSetToneFactory;
  std::string m_error;
};

} // namespace EngineTest
