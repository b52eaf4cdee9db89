/*
 * Routes a call by the runtime types of its arguments: sendPeerData finds out through two dynamic
 * casts whether endpoint and data both belong to T, then hands over to the endpoint's own typed
 * sendPeerData. MediaEngineImpl inherits that routing, holds a counted handle to its
 * configuration, and forwards each task operation to the task behind getTaskHandle, so it keeps no
 * task state of its own.
 */
#pragma once

// The engine templates: peer-data routing to an engine's endpoints, and an
// engine that, unless it overrides them, runs its task operations on the
// process's shared media task.

#include <typeinfo>

#include <quorvel/CountedObjPtr.h>
#include <quorvel/MediaEngineEndpoint.h>

#include "kestralon/infra/Assertion.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/media/MediaEngine.h"
#include "kestralon/thread/Task.h"

namespace Quorvel {

template <class T>
class MediaEngineSendPeerDataImpl : public MediaEngineGetEndpointImpl {
public:
  explicit MediaEngineSendPeerDataImpl(const Logger& in_logger) : MediaEngineGetEndpointImpl(in_logger) {}
  ~MediaEngineSendPeerDataImpl() override {}

  // Runs on the caller's thread; only puts the peer data on its way to the
  // endpoint's task thread.
  bool sendPeerData(MediaEngineEndpointNoT* in_engineEndpoint, MediaEndpoint::Direction in_dir,
                    MediaPeerData* in_peerData) override {
    const Logger& logger = this->getLogger();
    // The null test must come first: typeid on a dereferenced null pointer throws std::bad_typeid.
    if (in_engineEndpoint)
      QUORVEL_LOG_DEBUG(logger, "typeid(in_engineEndpoint).name()=" << typeid(*in_engineEndpoint).name());
    MediaEngineEndpoint<T>* pEndpoint = dynamic_cast<MediaEngineEndpoint<T>*>(in_engineEndpoint);
    // Reached for a null endpoint as well as for one built for another peer data type; both are
    // reported and give false.
    if (!pEndpoint) {
      Assertion(false, "pEndpoint != 0", 0, __FILE__, __LINE__);
      return false;
    }
    if (in_peerData)
      QUORVEL_LOG_DEBUG(logger, "typeid(in_peerData).name()=" << typeid(*in_peerData).name());
    T* pPeerData = dynamic_cast<T*>(in_peerData);
    // Null data ends here too. Unlike a wrong endpoint this counts as success, so true does not
    // prove that anything was sent.
    if (!pPeerData) {
      QUORVEL_LOG_DEBUG(logger, "dynamic_cast failed, no sending peer data to endpoint. Endpoint probably not "
                                "interested in this type of peer data");
      return true;
    }
    return pEndpoint->sendPeerData(in_dir, *pPeerData);
  }
};

template <class T>
class MediaEngineImpl : public MediaEngineSendPeerDataImpl<T>, public virtual ManageableTask {
public:
  // Copying the handle shares the count block, for example from 1 to 2 holders, so the
  // configuration outlives the caller's handle.
  MediaEngineImpl(const Logger& in_logger, const TSHandle<ROConfiguration>& in_hConfig)
      : MediaEngineSendPeerDataImpl<T>(in_logger), m_hConfig(in_hConfig) {}
  ~MediaEngineImpl() override {}

  bool configure(const TSHandle<ROConfiguration>& in_hConfig) override {
    // getEngineConfiguration returns a reference to m_hConfig itself, so a caller may pass that
    // same handle back in.
    if (&in_hConfig != &m_hConfig)
      m_hConfig = in_hConfig;
    return true;
  }

  // The handle is fetched anew on every call, here and in the operations below, and the task's own
  // result is returned unchanged.
  bool start() override { return MediaEngineImplNoT::getTaskHandle()->start(); }
  bool kill() override { return MediaEngineImplNoT::getTaskHandle()->kill(); }
  bool stop() override { return MediaEngineImplNoT::getTaskHandle()->stop(); }
  bool waitUntilDone() override { return MediaEngineImplNoT::getTaskHandle()->waitUntilDone(); }
  Task::State getTaskState() const override { return MediaEngineImplNoT::getTaskHandle()->getTaskState(); }
  bool addTaskObserver(TaskObserver* in_pObserver) override {
    return MediaEngineImplNoT::getTaskHandle()->addTaskObserver(in_pObserver);
  }
  bool removeTaskObserver(TaskObserver* in_pObserver) override {
    return MediaEngineImplNoT::getTaskHandle()->removeTaskObserver(in_pObserver);
  }
  bool getTaskData(TaskData& out_data) const override {
    return MediaEngineImplNoT::getTaskHandle()->getTaskData(out_data);
  }

  // The engine's configuration: the global one until configure replaces it.
  const TSHandle<ROConfiguration>& getEngineConfiguration() const { return m_hConfig; }

protected:
  TSHandle<ROConfiguration> m_hConfig;
};

} // namespace Quorvel
