/*
 * Provides fake media devices, tone detectors and factories that tests steer while an engine uses
 * them. The engine gets a new lease from each successful acquisition, and the lease forwards to a
 * fake that the test shares, so the test can still inspect it after the engine lets go. A fake
 * records each operation, refuses those it was told to refuse, and keeps track of what is still
 * running. Once it accepts a callback it owns it. Stop answers and tones are delivered with the
 * fake's mutex held, so such a callback must not call back into the same fake.
 */
#include "DeviceFakes.h"

#include <future>
#include <utility>

#include "kestralon/thread/OpStatusCallback.h"

namespace EngineTest {

// Work already queued still runs before the thread ends. The thread is moved out under the lock,
// so a second call finds nothing to join, and the join happens without the lock, which the loop
// needs to finish. Must not be called from the device thread, which cannot join itself.
void DeviceThread::end() {
  std::thread ending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnding = true;
    ending = std::move(m_thread);
  }
  m_wake.notify_all();
  if (ending.joinable())
    ending.join();
}

void DeviceThread::post(std::function<void()> in_work) {
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Once ending has begun nobody will serve the queue, so the work runs on the caller's thread.
    // The lock goes first, because the work may post again.
    if (m_bEnding) {
      lock.unlock();
      in_work();
      return;
    }
    m_work.push_back(std::move(in_work));
    // The thread starts with the first piece of work, so a fake that never posts has none.
    if (!m_thread.joinable())
      m_thread = std::thread([this] { loop(); });
  }
  m_wake.notify_all();
}

// The work may capture the caller's locals by reference, because the caller stays blocked until it
// has run. Calling this from the device thread would wait for ever.
void DeviceThread::run(const std::function<void()>& in_work) {
  std::promise<void> done;
  std::future<void> ran = done.get_future();
  post([&] {
    in_work();
    done.set_value();
  });
  ran.wait();
}

// Gives the id that stands for no thread before the first post and again after end.
std::thread::id DeviceThread::getId() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_thread.get_id();
}

void DeviceThread::loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_bEnding || !m_work.empty(); });
    // Reached with an empty queue only when ending, so remaining work is done before the thread
    // leaves.
    if (m_work.empty())
      return;
    std::function<void()> work = std::move(m_work.front());
    m_work.pop_front();
    // The work runs unlocked, so it can post more and other threads can queue meanwhile.
    lock.unlock();
    work();
    lock.lock();
  }
}

FakeDevice::~FakeDevice() = default;

// The name must match the one the operation passes to take: "listen" refuses listening on any
// timeslot, while "listen 5" matches nothing.
void FakeDevice::refuse(const std::string& in_operation, bool in_bRefuse) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (in_bRefuse)
    m_refused.insert(in_operation);
  else
    m_refused.erase(in_operation);
}

std::vector<std::string> FakeDevice::calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

// Called with m_mutex held. The call is recorded even when it is refused, so tests see the
// attempt. For timeslot 7 the record reads "listen 7" but the refusal is looked up under "listen".
bool FakeDevice::take(const std::string& in_operation, const std::string& in_call) {
  m_calls.push_back(in_call);
  return m_refused.count(in_operation) == 0;
}

void FakeDevice::started(const std::string& in_action) {
  m_runningActions.insert(in_action);
  // A fresh start wipes an old excuse, so the action has to be stopped again.
  m_excusedActions.erase(in_action);
}

void FakeDevice::ended(const std::string& in_action) {
  m_runningActions.erase(in_action);
  m_excusedActions.erase(in_action);
}

// Marks a running action whose stop the device refused or failed. It keeps running, but not for
// want of a stop, so actionsLeftRunning leaves it out.
void FakeDevice::wouldNotEnd(const std::string& in_action) {
  if (isRunning_i(in_action))
    m_excusedActions.insert(in_action);
}

std::vector<std::string> FakeDevice::runningActions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::vector<std::string>(m_runningActions.begin(), m_runningActions.end());
}

// Running actions without an excuse, that is, those that were never asked to stop or whose stop is
// not yet answered.
std::vector<std::string> FakeDevice::actionsLeftRunning() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> left;
  for (const std::string& action : m_runningActions)
    if (m_excusedActions.count(action) == 0)
      left.push_back(action);
  return left;
}

// The actions themselves keep running and count as left behind from now on.
void FakeDevice::clearExcuses() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_excusedActions.clear();
}

bool FakeCTBusDevice::getRxTimeslot(unsigned& out_timeslot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!take("getRxTimeslot", "getRxTimeslot"))
    return false;
  // Written only on success; after a refusal the caller's variable is unchanged.
  out_timeslot = m_rxTimeslot;
  return true;
}

bool FakeCTBusDevice::listen(unsigned in_timeslot) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!take("listen", "listen " + std::to_string(in_timeslot)))
    return false;
  m_listeningTo = in_timeslot;
  started("listening");
  return true;
}

bool FakeCTBusDevice::unlisten() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!take("unlisten", "unlisten")) {
    wouldNotEnd("listening");
    return false;
  }
  // The value -1 stands for not listening, which is why listeningTo returns a signed type.
  m_listeningTo = -1;
  ended("listening");
  return true;
}

long FakeCTBusDevice::listeningTo() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_listeningTo;
}

FakeInMemoryDevice::~FakeInMemoryDevice() {
  // The device thread may still be answering: it ends first.
  m_thread.end();
  // Stops nobody answered still own their callbacks; these are deleted without an answer.
  for (const PendingStop& stop : m_pending)
    delete stop.pStatus;
}

bool FakeInMemoryDevice::start(Stream in_stream, const char* in_operation, const AudioPtr& in_pAudio,
                               Quorvel::OpStatusCallback* in_pStatus) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A refusal returns before the callback is touched, so it stays the caller's.
    if (!take(in_operation, in_operation))
      return false;
    m_running[in_stream] = in_pAudio;
    started(actionOf(in_stream));
  }
  // Starts are answered at once on the caller's thread, outside the lock, unlike stops. The
  // callback is optional.
  if (in_pStatus) {
    in_pStatus->opSuccess();
    delete in_pStatus;
  }
  return true;
}

// Accepting a stop only queues it: the stream goes on running until answerOldest reports success.
// A refused stop leaves the callback with the caller.
bool FakeInMemoryDevice::stop(Stream in_stream, const char* in_operation, Quorvel::OpStatusCallback* in_pStatus) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!take(in_operation, in_operation)) {
    wouldNotEnd(actionOf(in_stream));
    return false;
  }
  m_pending.push_back(PendingStop{in_stream, in_pStatus});
  if (m_auto != NONE) {
    const bool success = m_auto == SUCCESS;
    // The outcome is fixed now, so a later change of mode does not alter it. The work answers
    // whichever stop is oldest when it runs, and it has to wait for the mutex held here.
    m_thread.post([this, success] {
      std::lock_guard<std::mutex> lock(m_mutex);
      answerOldest(success);
    });
  }
  return true;
}

bool FakeInMemoryDevice::stopPlayback(Quorvel::OpStatusCallback* in_pStatus) {
  return stop(PLAYBACK, "stopPlayback", in_pStatus);
}

bool FakeInMemoryDevice::stopRecord(Quorvel::OpStatusCallback* in_pStatus) {
  return stop(RECORD, "stopRecord", in_pStatus);
}

bool FakeInMemoryDevice::startPlayback(const AudioPtr& in_pAudio, Quorvel::OpStatusCallback* in_pStatus) {
  return start(PLAYBACK, "startPlayback", in_pAudio, in_pStatus);
}

bool FakeInMemoryDevice::startRecord(const AudioPtr& in_pAudio, Quorvel::OpStatusCallback* in_pStatus) {
  return start(RECORD, "startRecord", in_pAudio, in_pStatus);
}

std::size_t FakeInMemoryDevice::pendingStops() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pending.size();
}

// REQUIRES: m_mutex held.
bool FakeInMemoryDevice::answerOldest(bool in_bSuccess) {
  if (m_pending.empty())
    return false;
  const PendingStop stop = m_pending.front();
  m_pending.pop_front();
  if (in_bSuccess) {
    m_running.erase(stop.stream);
    ended(actionOf(stop.stream));
  } else {
    // A failed stop leaves the stream running, and excused.
    wouldNotEnd(actionOf(stop.stream));
  }
  // Stays false for a stop without a callback, even though that stop has been completed.
  bool answer = false;
  if (stop.pStatus) {
    answer = in_bSuccess ? stop.pStatus->opSuccess() : stop.pStatus->opFailure();
    delete stop.pStatus;
  }
  return answer;
}

bool FakeInMemoryDevice::completeStop(bool in_bSuccess, Where in_where) {
  bool answer = false;
  // Takes the lock itself, so it works the same on either thread; locking outside would deadlock
  // when it runs on the device thread.
  auto complete = [&] {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = answerOldest(in_bSuccess);
  };
  if (in_where == DEVICE_THREAD)
    m_thread.run(complete);
  else
    complete();
  return answer;
}

void FakeInMemoryDevice::setAutoCompletion(AutoCompletion in_mode) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_auto = in_mode;
}

bool FakeInMemoryDevice::isStreaming(Stream in_stream) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_running.count(in_stream) != 0;
}

bool FakeInMemoryDevice::pumpAudio(Stream in_stream, std::size_t in_bytes) {
  AudioPtr audio;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_running.find(in_stream);
    if (it == m_running.end() || it->second.isNull())
      return false;
    // The counted copy keeps the audio object alive if the stream ends meanwhile, and lets
    // processAudio run without the lock.
    audio = it->second;
  }
  // Value-initialised, so the audio object is handed zero bytes to work on.
  std::vector<unsigned char> buffer(in_bytes);
  return audio->processAudio(buffer.data(), buffer.size());
}

FakeToneDetector::~FakeToneDetector() {
  m_thread.end();
  delete m_pCallback;
}

bool FakeToneDetector::start(Quorvel::ToneDetectionCallback* in_pCallback) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!take("start", "start"))
    return false;
  // Starting again replaces the callback and deletes the former one; a refused start leaves the
  // old one in place.
  delete m_pCallback;
  m_pCallback = in_pCallback;
  started("detection");
  return true;
}

bool FakeToneDetector::stop() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!take("stop", "stop")) {
    wouldNotEnd("detection");
    return false;
  }
  // Deleted under the lock that reportTone holds during its call, so a callback cannot vanish in
  // the middle of a report.
  delete m_pCallback;
  m_pCallback = nullptr;
  ended("detection");
  return true;
}

bool FakeToneDetector::isRunning() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_pCallback != nullptr;
}

// Waits for the detector's thread and passes on the callback's answer; false also when no callback
// is set.
bool FakeToneDetector::reportTone(int32_t in_first, int32_t in_second) {
  bool answer = false;
  m_thread.run([&] {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pCallback)
      answer = m_pCallback->toneDetected(in_first, in_second);
  });
  return answer;
}

namespace {

// What the engine holds of a shared fake: one lease per acquisition.
template <class Fake>
class Lease {
protected:
  // The add here and the drop in the destructor come in pairs, so the fake can tell how many
  // handles are still out.
  explicit Lease(std::shared_ptr<Fake> in_pFake) : m_pFake(std::move(in_pFake)) { m_pFake->addLease(); }
  ~Lease() { m_pFake->dropLease(); }
  std::shared_ptr<Fake> m_pFake;
};

// Deleting the lease ends only the engine's hold; the fake lives on while the test shares it.
class CTBusDeviceLease : public Quorvel::CTBusMediaDevice, private Lease<FakeCTBusDevice> {
public:
  explicit CTBusDeviceLease(std::shared_ptr<FakeCTBusDevice> in_pFake) : Lease(std::move(in_pFake)) {}
  bool getRxTimeslot(unsigned& out_timeslot) override { return m_pFake->getRxTimeslot(out_timeslot); }
  bool listen(unsigned in_timeslot) override { return m_pFake->listen(in_timeslot); }
  bool unlisten() override { return m_pFake->unlisten(); }
};

class InMemoryDeviceLease : public Quorvel::InMemoryMediaDevice, private Lease<FakeInMemoryDevice> {
public:
  using AudioPtr = FakeInMemoryDevice::AudioPtr;
  explicit InMemoryDeviceLease(std::shared_ptr<FakeInMemoryDevice> in_pFake) : Lease(std::move(in_pFake)) {}
  bool stopPlayback(Quorvel::OpStatusCallback* in_pStatus) override { return m_pFake->stopPlayback(in_pStatus); }
  bool stopRecord(Quorvel::OpStatusCallback* in_pStatus) override { return m_pFake->stopRecord(in_pStatus); }
  bool startPlayback(const AudioPtr& in_pAudio, Quorvel::OpStatusCallback* in_pStatus) override {
    return m_pFake->startPlayback(in_pAudio, in_pStatus);
  }
  bool startRecord(const AudioPtr& in_pAudio, Quorvel::OpStatusCallback* in_pStatus) override {
    return m_pFake->startRecord(in_pAudio, in_pStatus);
  }
};

class ToneDetectorLease : public Quorvel::ToneDetector, private Lease<FakeToneDetector> {
public:
  explicit ToneDetectorLease(std::shared_ptr<FakeToneDetector> in_pFake) : Lease(std::move(in_pFake)) {}
  bool start(Quorvel::ToneDetectionCallback* in_pCallback) override { return m_pFake->start(in_pCallback); }
  bool stop() override { return m_pFake->stop(); }
};

// Leases on the fakes of the list in turn.
template <class LeaseClass, class Fake>
std::function<Quorvel::Object*()> leasesInTurn(std::vector<std::shared_ptr<Fake>> in_fakes) {
  // Shared between copies of the function on purpose. acquireDevice copies the stored answer each
  // time, and a counter held by value would start at 0 in every copy and keep handing out the
  // first fake.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [fakes = std::move(in_fakes), next]() -> Quorvel::Object* {
    if (fakes.empty())
      return nullptr;
    // With two fakes the acquisitions get 0, 1, 0, 1 and so on.
    return new LeaseClass(fakes[(*next)++ % fakes.size()]);
  };
}

} // namespace

std::atomic<int> Companion::s_live{0};

bool FakeMediaDeviceFactory::usesDevice(int in_kind, const Quorvel::ROConfiguration&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_uses.find(in_kind);
  // A kind that was never set counts as not used.
  return it != m_uses.end() && it->second;
}

int FakeMediaDeviceFactory::acquireDevice(int in_kind, const Quorvel::ROConfiguration& in_config,
                                          Quorvel::MediaDeviceHandle<Quorvel::Object>& out_hDevice) {
  Answer answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acquiredKinds.push_back(in_kind);
    // Only the address is kept, for comparing which configuration was passed; it may dangle later.
    m_configsSeen.push_back(&in_config);
    auto it = m_answers.find(in_kind);
    if (it != m_answers.end())
      answer = it->second;
  }
  // Made outside the lock, from the copied answer, so the maker may call into this factory.
  Quorvel::Object* device = answer.makeDevice ? answer.makeDevice() : nullptr;
  // A companion goes along only with a device, so a refused acquisition fills the handle with two
  // nulls.
  out_hDevice.fill(device, device ? new Companion : nullptr);
  return answer.result;
}

void FakeMediaDeviceFactory::setAnswer(int in_kind, Answer in_answer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_answers[in_kind] = std::move(in_answer);
}

void FakeMediaDeviceFactory::handOut(std::vector<std::shared_ptr<FakeCTBusDevice>> in_devices) {
  // Replaces any earlier answer for this kind and starts the turn at the first device. An empty
  // list still gives the result 0, but with a null device.
  setAnswer(Quorvel::CTBUS_MEDIA_DEVICE, Answer{0, leasesInTurn<CTBusDeviceLease>(std::move(in_devices))});
}

void FakeMediaDeviceFactory::handOut(std::vector<std::shared_ptr<FakeInMemoryDevice>> in_devices) {
  setAnswer(Quorvel::IN_MEMORY_MEDIA_DEVICE, Answer{0, leasesInTurn<InMemoryDeviceLease>(std::move(in_devices))});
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

int FakeToneDetectorFactory::acquireToneDetector(const Quorvel::ROConfiguration&, const std::set<int>& in_toneKinds,
                                                 Quorvel::MediaDeviceHandle<Quorvel::ToneDetector>& out_hDetector) {
  ++m_calls;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_toneKindsSeen.push_back(in_toneKinds);
  // Without detectors the handle is left as it came, and the set result is returned.
  if (m_detectors.empty())
    return m_result;
  out_hDetector.fill(new ToneDetectorLease(m_detectors[m_next++ % m_detectors.size()]), new Companion);
  return 0;
}

void FakeToneDetectorFactory::handOut(std::vector<std::shared_ptr<FakeToneDetector>> in_detectors) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_detectors = std::move(in_detectors);
  m_next = 0;
}

void FakeToneDetectorFactory::setResult(int in_result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_result = in_result;
  // The result is used only when the list is empty, so the detectors have to go for it to take
  // effect.
  m_detectors.clear();
}

std::vector<std::set<int>> FakeToneDetectorFactory::toneKindsSeen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_toneKindsSeen;
}

} // namespace EngineTest
