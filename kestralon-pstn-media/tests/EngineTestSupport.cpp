#include "EngineTestSupport.h"

#include <log4cplus/spi/loggingevent.h>

#include <stdexcept>

#include "kestralon/infra/StaticMemAllocator.h"
#include "kestralon/thread/OpStatusCallback.h"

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
  void append(const log4cplus::spi::InternalLoggingEvent& in_event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(LoggedLine{in_event.getLoggerName(), in_event.getLogLevel(), in_event.getMessage(),
                                 in_event.getFile(), in_event.getLine()});
  }

private:
  mutable std::mutex m_mutex;
  std::vector<LoggedLine> m_lines;
};

LogCapture::LogCapture(int in_rootLevel) : m_pAppender(new Appender) {
  m_appender = log4cplus::SharedAppenderPtr(m_pAppender);
  m_appender->setName("engine-test-capture");
  log4cplus::Logger root = log4cplus::Logger::getRoot();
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

bool waitFor(const std::function<bool()>& in_condition, std::chrono::milliseconds in_bound) {
  const auto deadline = std::chrono::steady_clock::now() + in_bound;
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
    const long before = it == m_counts.end() ? 0 : it->second;
    if (entry.second != before)
      diff[entry.first] = entry.second - before;
  }
  return diff;
}

bool ThrowingConfiguration::getParameter(const char* in_name, Quorvel::ParameterValue&) const {
  switch (m_kind) {
  case QUORVEL_EXCEPTION:
    throw Quorvel::Exception(std::string("configuration unreadable: ") + in_name);
  case STD_EXCEPTION:
    throw std::runtime_error("configuration store went away");
  case INT:
    throw 42;
  }
  return false;
}

namespace {
bool finish(Quorvel::OpStatusCallback* in_pStatus) {
  if (in_pStatus)
    delete in_pStatus;
  return true;
}
} // namespace

bool FakeInMemoryDevice::stopPlayback(Quorvel::OpStatusCallback* in_pStatus) {
  m_calls.push_back("stopPlayback");
  return finish(in_pStatus);
}
bool FakeInMemoryDevice::stopRecord(Quorvel::OpStatusCallback* in_pStatus) {
  m_calls.push_back("stopRecord");
  return finish(in_pStatus);
}
bool FakeInMemoryDevice::startPlayback(
    const Quorvel::CountedObjPtr<Quorvel::InMemoryAudioCallback, Quorvel::TSReferenceCount>&,
    Quorvel::OpStatusCallback* in_pStatus) {
  m_calls.push_back("startPlayback");
  return finish(in_pStatus);
}
bool FakeInMemoryDevice::startRecord(
    const Quorvel::CountedObjPtr<Quorvel::InMemoryAudioCallback, Quorvel::TSReferenceCount>&,
    Quorvel::OpStatusCallback* in_pStatus) {
  m_calls.push_back("startRecord");
  return finish(in_pStatus);
}

std::atomic<int> Companion::s_live{0};

bool FakeMediaDeviceFactory::usesDevice(int in_kind, const Quorvel::ROConfiguration&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_uses.find(in_kind);
  return it != m_uses.end() && it->second;
}

int FakeMediaDeviceFactory::acquireDevice(int in_kind, const Quorvel::ROConfiguration& in_config,
                                          Quorvel::MediaDeviceHandle<Quorvel::Object>& out_hDevice) {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acquiredKinds.push_back(in_kind);
    m_configsSeen.push_back(&in_config);
    auto it = m_answers.find(in_kind);
    if (it != m_answers.end())
      answer = it->second;
  }
  Quorvel::Object* device = answer.makeDevice ? answer.makeDevice() : nullptr;
  out_hDevice.fill(device, device ? new Companion : nullptr);
  return answer.result;
}

void FakeMediaDeviceFactory::setAnswer(int in_kind, Answer in_answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answers[in_kind] = std::move(in_answer);
}

void FakeMediaDeviceFactory::setUses(int in_kind, bool in_uses) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_uses[in_kind] = in_uses;
}

std::vector<int> FakeMediaDeviceFactory::acquiredKinds() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_acquiredKinds;
}

std::vector<const Quorvel::ROConfiguration*> FakeMediaDeviceFactory::configsSeen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_configsSeen;
}

RecordingEndpointCallback::~RecordingEndpointCallback() {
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

bool RecordingEndpointCallback::notifyEvent(Quorvel::MediaNotificationEvent*) {
  // Media notifications are not produced by the engine yet.
  record("notifyEvent");
  return true;
}

bool RecordingEndpointCallback::sendPeerData(Quorvel::MediaEndpoint::Direction in_direction,
                                             Quorvel::MediaPeerData* in_pPeerData) {
  record("sendPeerData " + std::to_string(in_direction));
  delete in_pPeerData;
  return true;
}

} // namespace EngineTest
