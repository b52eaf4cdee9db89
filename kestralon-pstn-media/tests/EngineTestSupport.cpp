/*
 * Lets a test watch the engine from outside: it captures root-logger output, puts work on the
 * engine's queue and waits for it, polls a condition against a deadline, compares allocator counts
 * with a snapshot and records calls to an endpoint callback. Log lines and callback calls can
 * arrive on one thread while a test reads them on another, so both lists sit behind a mutex and
 * are handed out as copies. A snapshot only tells something if it is taken before the measured
 * code allocates.
 */
#include "EngineTestSupport.h"

#include <log4cplus/spi/loggingevent.h>

#include <stdexcept>

#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/media/MediaEvents.h"

namespace EngineTest {

class LogCapture::Appender : public log4cplus::Appender {
public:
  void close() override {}
  std::vector<LoggedLine> lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

protected:
  // Copies the fields out under the lock, so a stored line doesn't depend on the event after this
  // call returns.
  void append(const log4cplus::spi::InternalLoggingEvent& in_event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(LoggedLine{in_event.getLoggerName(), in_event.getLogLevel(), in_event.getMessage(),
                                 in_event.getFile(), in_event.getLine()});
  }

private:
  mutable std::mutex m_mutex;
  std::vector<LoggedLine> m_lines;
};

// The shared pointer owns the appender. The plain pointer is kept beside it because lines() and
// clear() are not part of the log4cplus interface.
LogCapture::LogCapture(int in_rootLevel) : m_pAppender(new Appender) {
  m_appender = log4cplus::SharedAppenderPtr(m_pAppender);
  m_appender->setName("engine-test-capture");
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  // Read before the level is overwritten, so the destructor can put it back. Captures that overlap
  // have to end in reverse order, or an outer level is restored too early.
  m_previousLevel = root.getLogLevel();
  root.setLogLevel(in_rootLevel);
  root.addAppender(m_appender);
}

LogCapture::~LogCapture() {
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.removeAppender(m_appender);
  root.setLogLevel(m_previousLevel);
}

std::vector<LoggedLine> LogCapture::lines() const { return m_pAppender->lines(); }

// Matches the whole message, not a part of it. A negative level matches every level.
std::size_t LogCapture::count(const std::string& in_message, int in_level) const {
  std::size_t n = 0;
  for (const LoggedLine& line : lines())
    if (line.message == in_message && (in_level < 0 || line.level == in_level))
      ++n;
  return n;
}

std::size_t LogCapture::countFrom(const std::string& in_logger, const std::string& in_message, int in_level) const {
  std::size_t n = 0;
  for (const LoggedLine& line : lines())
    if (line.logger == in_logger && line.message == in_message && (in_level < 0 || line.level == in_level))
      ++n;
  return n;
}

void LogCapture::clear() { m_pAppender->clear(); }

::testing::AssertionResult runOnEngine(const std::function<bool(ACE_Method_Request*)>& in_enqueue,
                                       std::function<void()> in_work) {
  auto* pRun = new RunOnEngine_MO(std::move(in_work));
  // The future is taken before the request is handed over, so pRun need not be touched once the
  // engine has it.
  std::future<void> ran = pRun->ran();
  if (!in_enqueue(pRun))
    return ::testing::AssertionFailure() << "the engine did not queue the work";
  // A timeout does not withdraw the work. It may still run later, so what it captured by reference
  // has to stay alive.
  if (ran.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    return ::testing::AssertionFailure() << "the work did not run on the engine thread within 20 s";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult runOnEngine(ACE_Activation_Queue& io_queue, const char* in_name,
                                       std::function<void()> in_work) {
  return runOnEngine(
      [&](ACE_Method_Request* in_pRun) { return Quorvel::Task::enqueue(io_queue, in_pRun, in_name); },
      std::move(in_work));
}

bool waitFor(const std::function<bool()>& in_condition, std::chrono::milliseconds in_bound) {
  const auto deadline = std::chrono::steady_clock::now() + in_bound;
  // The condition is tested before the deadline, so it is tried at least once even with a bound of
  // zero, and once more after the last sleep.
  while (!in_condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TagSnapshot::TagSnapshot() : m_counts(Quorvel::StaticMemAllocator::getLiveCounts()) {}

std::map<std::string, long> TagSnapshot::differences() const {
  std::map<std::string, long> diff;
  for (const auto& entry : Quorvel::StaticMemAllocator::getLiveCounts()) {
    auto it = m_counts.find(entry.first);
    // A tag unknown to the snapshot counts as 0 before. A tag going from 3 to 5 gives 2, a new tag
    // with 1 block gives 1, and one going from 5 to 3 gives -2.
    const long before = it == m_counts.end() ? 0 : it->second;
    if (entry.second != before)
      diff[entry.first] = entry.second - before;
  }
  return diff;
}

std::string TagSnapshot::describeDifferences() const {
  std::string text = "tagged blocks left:";
  for (const auto& entry : differences())
    text += " " + entry.first + "=" + std::to_string(entry.second);
  return text;
}

bool ThrowingConfiguration::getParameter(const char* in_name, Quorvel::ParameterValue&) const {
  switch (m_kind) {
  case QUORVEL_EXCEPTION:
    throw Quorvel::Exception(std::string("configuration unreadable: ") + in_name);
  case STD_EXCEPTION:
    throw std::runtime_error("configuration store went away");
  // An int slips past handlers for class types; only catch (int) or catch (...) stops it.
  case INT:
    throw 42;
  }
  return false;
}

RecordingEndpointCallback::~RecordingEndpointCallback() {
  // The flag has to exist still when the callback is deleted.
  if (m_pDestroyed)
    *m_pDestroyed = true;
}

void RecordingEndpointCallback::record(const std::string& in_call) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_calls.push_back(in_call);
}

std::vector<std::string> RecordingEndpointCallback::calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

bool RecordingEndpointCallback::configureCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) {
  // Direction and status are written as numbers, so a transmit answer with status 1 reads
  // "configureCompleted 1 1".
  record("configureCompleted " + std::to_string(in_direction) + " " + std::to_string(in_status));
  return true;
}

bool RecordingEndpointCallback::startCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) {
  record("startCompleted " + std::to_string(in_direction) + " " + std::to_string(in_status));
  return true;
}

bool RecordingEndpointCallback::stopCompleted(Quorvel::MediaEndpoint::Direction in_direction, int in_status) {
  record("stopCompleted " + std::to_string(in_direction) + " " + std::to_string(in_status));
  return true;
}

bool RecordingEndpointCallback::notifyEvent(Quorvel::MediaNotificationEvent* in_pEvent) {
  std::string call = "notifyEvent";
  // A null event is recorded as a bare "notifyEvent", and deleting it below does nothing.
  if (in_pEvent) {
    call += " " + std::to_string(in_pEvent->getDirection()) + " " + std::to_string(in_pEvent->getNotificationCode());
    if (auto* pTone = dynamic_cast<Quorvel::ToneDetectedEvent*>(in_pEvent))
      call += " " + std::to_string(pTone->getFirstTone()) + " " + std::to_string(pTone->getSecondTone());
  }
  record(call);
  // The event is the callback's, as it is the gateway's.
  delete in_pEvent;
  return true;
}

bool RecordingEndpointCallback::sendPeerData(Quorvel::MediaEndpoint::Direction in_direction,
                                             Quorvel::MediaPeerData* in_pPeerData) {
  record("sendPeerData " + std::to_string(in_direction));
  delete in_pPeerData;
  return true;
}

} // namespace EngineTest
