#pragma once

// The plug-in's outer face: LoadMethod and the exported engine class.

#include <quorvel/CountedObjPtr.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/media/MediaEngine.h"

namespace Quorvel {

class PSTNMediaEngineImpl;

using MediaDeviceFactoryPtr =
    CountedObjPtr<MediaDeviceFactory, TSReferenceCount, DeleteCountedObjDeleter<MediaDeviceFactory>>;
using ToneDetectorFactoryPtr =
    CountedObjPtr<ToneDetectorFactory, TSReferenceCount, DeleteCountedObjDeleter<ToneDetectorFactory>>;

// Forwards every operation to its engine task. The device factory must be set
// before start; the tone detector factory is optional. Stop the engine (stop,
// then waitUntilDone) before deleting it.
//
// Requests: every request of the gateway or the peer whose call returns true
// (getEndpoint, an endpoint's configure, start, stop and peer data, an
// in-memory device's lookup and its start and stop requests) is served once
// on the engine thread, and a request that carries a callback is answered
// through it exactly once, before the thread ends. From stop() or kill() on,
// until start() starts the engine anew, such requests are refused at once,
// before anything is built or queued for them: the call returns false or
// null. A refused getEndpoint deletes the endpoint callback and the endpoint
// description it was handed; a refused device start or stop leaves its status
// callback with the caller, as every device call that returns false does
// (GatewayInterfaces.h). Device completions and the releases of proxies are
// still taken; a release made while the engine does not serve is carried out
// when it serves again.
class PSTNMediaEngine : public virtual MediaEngine {
public:
  PSTNMediaEngine();
  ~PSTNMediaEngine() override;

  bool stop() override;
  bool waitUntilDone() override;
  bool start() override;
  bool kill() override;
  bool configure(const TSHandle<ROConfiguration>& in_hConfig) override;
  MediaEndpoint* getEndpoint(MediaEndpointCallback* in_pCallback, const char* in_szCallId,
                             const char* in_szEndpointIndex, MediaEndpointSpec* in_pSpec) override;

  void setMediaDeviceFactory(const MediaDeviceFactoryPtr& in_pFactory);
  void setToneDetectorFactory(const ToneDetectorFactoryPtr& in_pFactory);

  static const Logger& getLogger();

private:
  PSTNMediaEngineImpl* m_pImpl;
};

const Logger& getPSTNMediaEngineDLLLogger();

} // namespace Quorvel

// The plug-in's entry, exported under its plain name. Always answers 0; the
// out slot holds the configured engine, or null on failure.
extern "C" int LoadMethod(Quorvel::MediaEngine** out_ppEngine,
                          const Quorvel::TSHandle<Quorvel::ROConfiguration>& in_hConfig);
