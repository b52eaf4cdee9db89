/*
 * Creates endpoints by checking the textual call arguments before it hands them to the engine's
 * own newEngineEndpoint(), and provides the media task that the process shares. getEndpointNoId()
 * makes up a call identifier and then takes the same path as getEndpoint(). The task is built on
 * first use, and the test hooks act on that same object.
 */
#include "kestralon/media/MediaEngine.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "kestralon/thread/ReactorTask.h"

namespace Quorvel {

namespace {

// Atomic, so that calls from several threads get different numbers; the first identifier is
// noid-call-1.
std::atomic<unsigned long> g_noIdCalls{0};

// The process's shared media task: a reactor task with the hooks that tests
// use to make it refuse and to count its starts and stops.
class SharedMediaTask : public StaticReactorTaskImpl {
public:
  SharedMediaTask() { setTaskName("SharedMediaTask"); }
  // Ends the thread while the flag and the counters below still exist, since members are destroyed
  // after this body.
  ~SharedMediaTask() override { endThreadBeforeDestruction(); }

  bool start() override {
    // Counted before the refusal check, so a refused start counts too.
    ++m_starts;
    if (m_bRefuseStart.load())
      return false;
    return StaticReactorTaskImpl::start();
  }
  bool stop() override {
    ++m_stops;
    return StaticReactorTaskImpl::stop();
  }

  std::atomic<bool> m_bRefuseStart{false};
  std::atomic<unsigned> m_starts{0};
  std::atomic<unsigned> m_stops{0};
};

// The same object as the shared handle holds, kept under its concrete type to reach the test
// hooks.
SharedMediaTask* g_pSharedTask = nullptr;

CountedObjPtr<ManageableTask, TSReferenceCount>& sharedTaskHandle() {
  static CountedObjPtr<ManageableTask, TSReferenceCount> handle([] {
    g_pSharedTask = new SharedMediaTask;
    return static_cast<ManageableTask*>(g_pSharedTask);
  }());
  return handle;
}

SharedMediaTask& sharedTask() {
  // Called for its side effect: the first call creates the task and sets g_pSharedTask, which is
  // null before.
  sharedTaskHandle();
  return *g_pSharedTask;
}

} // namespace

MediaEndpoint* MediaEngine::getEndpointNoId(MediaEndpointCallback* in_pCallback, const char* in_szEndpointIndex,
                                            MediaEndpointSpec* in_pSpec) {
  const std::string callId = "noid-call-" + std::to_string(++g_noIdCalls);
  return getEndpoint(in_pCallback, callId.c_str(), in_szEndpointIndex, in_pSpec);
}

MediaEngineGetEndpointImpl::MediaEngineGetEndpointImpl(const Logger& in_logger)
    : ObjectWithLogger<LoggingIdLogger>(LoggingIdLogger(in_logger)) {}

MediaEngineGetEndpointImpl::~MediaEngineGetEndpointImpl() = default;

MediaEndpoint* MediaEngineGetEndpointImpl::getEndpoint(MediaEndpointCallback* in_pCallback, const char* in_szCallId,
                                                       const char* in_szEndpointIndex, MediaEndpointSpec* in_pSpec) {
  unsigned long index = 0;
  // The empty text is refused here because strtoul would turn it into 0 without an error.
  bool valid = in_szCallId != nullptr && in_szEndpointIndex != nullptr && *in_szEndpointIndex != '\0';
  if (valid) {
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an older error would otherwise
    // refuse a good index.
    errno = 0;
    index = std::strtoul(in_szEndpointIndex, &end, 10);
    // "12a" fails because end stops at the a, and 4294967296 fails the range check where unsigned
    // long has 64 bits. A leading minus needs its own test, as strtoul accepts it and wraps the
    // value.
    valid = errno == 0 && *end == '\0' && index <= 0xFFFFFFFFul && *in_szEndpointIndex != '-';
  }
  if (!valid) {
    QUORVEL_LOG_ERROR(getLogger(), "getEndpoint refused: call identifier "
                                       << (in_szCallId ? in_szCallId : "(null)") << ", endpoint index "
                                       << (in_szEndpointIndex ? in_szEndpointIndex : "(null)"));
    // Ownership passed in with the call, so the caller must not delete either object after a null
    // result.
    delete in_pCallback;
    delete in_pSpec;
    return nullptr;
  }
  return newEngineEndpoint(in_szCallId, static_cast<uint32_t>(index), in_pCallback, in_pSpec, in_szEndpointIndex);
}

CountedObjPtr<ManageableTask, TSReferenceCount> MediaEngineImplNoT::getTaskHandle() { return sharedTaskHandle(); }

void MediaEngineImplNoT::setRefuseStart(bool in_bRefuse) { sharedTask().m_bRefuseStart = in_bRefuse; }

unsigned MediaEngineImplNoT::getStartCount() { return sharedTask().m_starts.load(); }

unsigned MediaEngineImplNoT::getStopCount() { return sharedTask().m_stops.load(); }

void MediaEngineImplNoT::resetCounts() {
  sharedTask().m_starts = 0;
  sharedTask().m_stops = 0;
}

} // namespace Quorvel
