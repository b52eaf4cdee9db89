#pragma once

// What the engine's tests share: a log appender that keeps what was logged,
// a deadline wait, and recording fakes of the gateway's side (the devices and
// factories in DeviceFakes.h).

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include <ace/Method_Request.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <quorvel/CountedObjPtr.h>

#include "DeviceFakes.h"
#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/Logger.h"
#include "kestralon/thread/OpStatusCallback.h"
#include "kestralon/thread/Task.h"

namespace EngineTest {

struct LoggedLine {
  std::string logger;
  int level;
  std::string message;
  std::string file;
  int line;
};

// Installs an appender on the root logger for its lifetime and sets the root
// level (trace by default); keeps every line.
class LogCapture {
public:
  explicit LogCapture(int in_rootLevel = Quorvel::LogLevel::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const;
  std::size_t count(const std::string& in_message, int in_level = -1) const;
  std::size_t countFrom(const std::string& in_logger, const std::string& in_message, int in_level = -1) const;
  bool contains(const std::string& in_message) const { return count(in_message) > 0; }
  void clear();

  class Appender;

private:
  log4cplus::SharedAppenderPtr m_appender;
  Appender* m_pAppender;
  log4cplus::LogLevel m_previousLevel;
};

// Polls the condition until it holds or the bound passes.
bool waitFor(const std::function<bool()>& in_condition,
             std::chrono::milliseconds in_bound = std::chrono::milliseconds(20000));

// Runs a function on the engine thread; ran() is ready once it has run.
class RunOnEngine_MO : public ACE_Method_Request {
public:
  explicit RunOnEngine_MO(std::function<void()> in_work) : m_work(std::move(in_work)) {}
  int call() override {
    m_work();
    m_done.set_value();
    return 0;
  }
  std::future<void> ran() { return m_done.get_future(); }

private:
  std::function<void()> m_work;
  std::promise<void> m_done;
};

// Hands the work to the engine through the enqueue function, as a
// RunOnEngine_MO, and waits for it to have run on the engine thread.
::testing::AssertionResult runOnEngine(const std::function<bool(ACE_Method_Request*)>& in_enqueue,
                                       std::function<void()> in_work);
// The same through the engine's activation queue, the request named so.
::testing::AssertionResult runOnEngine(ACE_Activation_Queue& io_queue, const char* in_name,
                                       std::function<void()> in_work);

// Live counts of the tagged allocator, compared with a snapshot.
class TagSnapshot {
public:
  TagSnapshot();
  // Tags whose live count differs from the snapshot, with the difference.
  std::map<std::string, long> differences() const;
  // The differences as text, "tag=difference" each.
  std::string describeDifferences() const;

private:
  std::map<std::string, long> m_counts;
};

// A configuration that throws from every read, to show how the engine's
// loading copes with it.
class ThrowingConfiguration : public Quorvel::ROConfiguration {
public:
  enum Kind { QUORVEL_EXCEPTION, STD_EXCEPTION, INT };
  explicit ThrowingConfiguration(Kind in_kind) : m_kind(in_kind) {}
  bool getParameter(const char* in_name, Quorvel::ParameterValue& out_value) const override;

private:
  Kind m_kind;
};

// The gateway's endpoint callback: records every answer it gets, and deletes
// the notification events and peer data it is handed, as the gateway does.
// A notification is recorded as "notifyEvent <direction> <code>", a tone with
// its two values after them.
class RecordingEndpointCallback : public Quorvel::MediaEndpointCallback {
public:
  ~RecordingEndpointCallback() override;
  bool capacityChanged(Quorvel::MediaEndpoint::Direction, int) override { return true; }
  bool endpointError(Quorvel::MediaEndpoint::Direction, int) override { return true; }
  bool configureCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override;
  bool startCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override;
  bool stopCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) override;
  bool notifyEvent(Quorvel::MediaNotificationEvent* in_pEvent) override;
  bool sendPeerData(Quorvel::MediaEndpoint::Direction in_direction, Quorvel::MediaPeerData* in_pPeerData) override;

  std::vector<std::string> calls() const;
  // Set when the callback is destroyed (it belongs to the engine).
  std::atomic<bool>* m_pDestroyed = nullptr;

private:
  void record(const std::string& in_call);
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
};

// The peer's status callback of one request: counts its answers, and, given a
// count of live ones, itself while it lives.
class CountingStatus : public Quorvel::OpStatusCallback {
public:
  explicit CountingStatus(std::atomic<int>& io_answers, std::atomic<int>* io_pLive = nullptr)
      : m_answers(io_answers), m_pLive(io_pLive) {
    if (m_pLive)
      ++*m_pLive;
  }
  ~CountingStatus() override {
    if (m_pLive)
      --*m_pLive;
  }
  bool opSuccess() override {
    ++m_answers;
    return true;
  }
  bool opFailure() override {
    ++m_answers;
    return true;
  }

private:
  std::atomic<int>& m_answers;
  std::atomic<int>* m_pLive;
};

} // namespace EngineTest
