#pragma once

#include <cstdint>

#include <quorvel/CountedObjPtr.h>
#include <quorvel/MediaEngineEndpoint.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/media/MediaEndpoint.h"
#include "kestralon/thread/Task.h"

namespace Quorvel {

class MediaEngine : public virtual Object, public virtual Task {
public:
  ~MediaEngine() override {}
  virtual bool configure(const TSHandle<ROConfiguration>& in_hConfig) = 0;
  // in_szCallId: the gateway's call identifier; in_szEndpointIndex: the
  // endpoint's index within the call, as decimal text. The callback belongs to
  // the engine from then on, the endpoint description to the endpoint returned.
  virtual MediaEndpoint* getEndpoint(MediaEndpointCallback* in_pCallback, const char* in_szCallId,
                                     const char* in_szEndpointIndex, MediaEndpointSpec* in_pSpec) = 0;
  // An endpoint of a call of its own: the library makes up a call identifier
  // that no other call of the process has and asks getEndpoint.
  virtual MediaEndpoint* getEndpointNoId(MediaEndpointCallback* in_pCallback, const char* in_szEndpointIndex,
                                         MediaEndpointSpec* in_pSpec);
};

// The engine base that turns getEndpoint into newEngineEndpoint.
class MediaEngineGetEndpointImpl : public virtual MediaEngine, public ObjectWithLogger<LoggingIdLogger> {
public:
  explicit MediaEngineGetEndpointImpl(const Logger& in_logger);
  ~MediaEngineGetEndpointImpl() override;

  // Creates an endpoint: call identifier, endpoint index, the callback (the
  // engine's from then on), the held object (the endpoint's) and the endpoint
  // index text as given, which engines may ignore.
  virtual MediaEngineEndpointNoT* newEngineEndpoint(const char* in_szCallId, uint32_t in_uiIndex,
                                                    MediaEndpointCallback* in_pCallback, MediaEndpointSpec* in_pHeld,
                                                    const char* in_szEndpointIndex) = 0;
  // Peer data from outside for one endpoint of this engine.
  virtual bool sendPeerData(MediaEngineEndpointNoT* in_engineEndpoint, MediaEndpoint::Direction in_dir,
                            MediaPeerData* in_peerData) = 0;

  // A missing call identifier or an index that is no decimal number is
  // refused: the callback and the endpoint description are deleted, the result is
  // null.
  MediaEndpoint* getEndpoint(MediaEndpointCallback* in_pCallback, const char* in_szCallId,
                             const char* in_szEndpointIndex, MediaEndpointSpec* in_pSpec) override;
};

class ManageableTask;

// The process's shared media task.
class MediaEngineImplNoT {
public:
  static CountedObjPtr<ManageableTask, TSReferenceCount> getTaskHandle();

  // For tests: make start() refuse, and count start() and stop() calls.
  static void setRefuseStart(bool in_bRefuse);
  static unsigned getStartCount();
  static unsigned getStopCount();
  static void resetCounts();
};

} // namespace Quorvel
