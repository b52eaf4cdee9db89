#pragma once

// Fakes of the gateway's devices, tone detectors and factories, speaking the
// gateway-side interfaces. Every fake is thread-safe: the engine calls it on
// its thread, the test drives it from its own, and a fake can report from a
// thread of its own (DeviceThread).
//
// Lifetimes: a fake handed to the engine as a bare object belongs to the
// handle the factory fills. A fake handed out through handOut is shared: the
// test keeps it in a std::shared_ptr, and every acquisition gets a lease of
// its own that forwards to it (heldCount tells how many leases the engine
// still holds). Callbacks that a fake holds (pending stops, a running tone
// detector) post to the engine's queue: answer them, or let the fakes go,
// before the engine is destroyed (in a fixture: declare the fakes after the
// engine).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <quorvel/CountedObjPtr.h>

#include "kestralon/gateway/GatewayInterfaces.h"
#include "kestralon/infra/Configuration.h"

namespace EngineTest {

// A thread of a fake's own: runs what is posted to it one at a time, in
// order. Started by the first post; end() (and the destructor) runs what is
// still posted, then joins; what is posted after end() runs on the caller's
// thread.
class DeviceThread {
public:
  DeviceThread() = default;
  ~DeviceThread() { end(); }
  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  void end();
  void post(std::function<void()> in_work);
  // Posts and waits until it ran.
  void run(const std::function<void()>& in_work);
  std::thread::id getId() const;

private:
  void loop();

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_work;
  bool m_bEnding = false;
  std::thread m_thread;
};

// What every fake device shares: the calls it got, in order, the operations
// it refuses, the leases the engine holds on it, and the actions it runs
// ("listening", "playback", "record", "detection").
//
// An action the device itself would not end (it refused the request to end
// it, or reported that ending it failed) is excused: the engine cannot end
// it. Excuses last until the action ends, starts anew, or clearExcuses.
class FakeDevice {
public:
  virtual ~FakeDevice();
  // Operations are named as the interface names them ("listen", "stopRecord",
  // "start", ...); a refused one answers false.
  void refuse(const std::string& in_operation, bool in_bRefuse = true);
  // Each call as "operation" or "operation argument", refused ones included.
  std::vector<std::string> calls() const;
  int heldCount() const { return m_leases.load(); }

  void addLease() { ++m_leases; }
  void dropLease() { --m_leases; }

  // Actions still running, and those of them without an excuse.
  std::vector<std::string> runningActions() const;
  std::vector<std::string> actionsLeftRunning() const;
  void clearExcuses();

protected:
  // Records the call; false when its operation is refused.
  // REQUIRES: m_mutex held.
  bool take(const std::string& in_operation, const std::string& in_call);
  // REQUIRES: m_mutex held.
  void started(const std::string& in_action);
  void ended(const std::string& in_action);
  // The device would not end the action: excused while it runs.
  void wouldNotEnd(const std::string& in_action);
  bool isRunning_i(const std::string& in_action) const { return m_runningActions.count(in_action) != 0; }

  // Guards the record above and the state of the derived fake.
  mutable std::mutex m_mutex;

private:
  std::vector<std::string> m_calls;
  std::set<std::string> m_refused;
  std::atomic<int> m_leases{0};
  std::set<std::string> m_runningActions;
  std::set<std::string> m_excusedActions;
};

// The telephony card's bus device: receives on a fixed timeslot; listen and
// unlisten can be refused, getRxTimeslot can fail.
class FakeCTBusDevice : public Quorvel::CTBusMediaDevice, public FakeDevice {
public:
  explicit FakeCTBusDevice(unsigned in_rxTimeslot = 7) : m_rxTimeslot(in_rxTimeslot) {}
  bool getRxTimeslot(unsigned& out_timeslot) override;
  bool listen(unsigned in_timeslot) override;
  bool unlisten() override;

  // The timeslot listened to and not unlistened; -1 when none. Listening is
  // the action "listening".
  long listeningTo() const;

private:
  const unsigned m_rxTimeslot;
  long m_listeningTo = -1;
};

// The in-memory device. Starts decide by their result: a status callback given
// with an accepted start is answered with success at once, then deleted; with
// a refused one it stays the caller's. An accepted stop is pending until it is
// completed (completeStop, or by itself when auto completion is set), through
// the status callback it was given, which is deleted afterwards; a refused stop
// leaves the callback with the caller. Pending stops still there when the
// device goes are deleted unanswered.
class FakeInMemoryDevice : public Quorvel::InMemoryMediaDevice, public FakeDevice {
public:
  using AudioPtr = Quorvel::CountedObjPtr<Quorvel::InMemoryAudioCallback, Quorvel::TSReferenceCount>;
  enum Stream { PLAYBACK, RECORD };
  enum Where { CALLER_THREAD, DEVICE_THREAD };
  enum AutoCompletion { NONE, SUCCESS, FAILURE };

  ~FakeInMemoryDevice() override;
  static const char* actionOf(Stream in_stream) { return in_stream == PLAYBACK ? "playback" : "record"; }

  bool stopPlayback(Quorvel::OpStatusCallback* in_pStatus) override;
  bool stopRecord(Quorvel::OpStatusCallback* in_pStatus) override;
  bool startPlayback(const AudioPtr& in_pAudio, Quorvel::OpStatusCallback* in_pStatus) override;
  bool startRecord(const AudioPtr& in_pAudio, Quorvel::OpStatusCallback* in_pStatus) override;

  std::size_t pendingStops() const;
  // Answers the oldest pending stop: a success ends its stream, a failure
  // leaves it running. Returns the callback's answer; false when none pending.
  // On the device's thread, it is waited for.
  bool completeStop(bool in_bSuccess, Where in_where = CALLER_THREAD);
  // Accepted stops from now on complete by themselves on the device's thread.
  void setAutoCompletion(AutoCompletion in_mode);
  bool isStreaming(Stream in_stream) const;
  // Hands a buffer of the size to the audio callback of a running stream, on
  // the calling thread; its answer, or false when the stream is not running.
  bool pumpAudio(Stream in_stream, std::size_t in_bytes);
  std::thread::id getDeviceThreadId() const { return m_thread.getId(); }

private:
  struct PendingStop {
    Stream stream;
    Quorvel::OpStatusCallback* pStatus;
  };
  bool start(Stream in_stream, const char* in_operation, const AudioPtr& in_pAudio,
             Quorvel::OpStatusCallback* in_pStatus);
  bool stop(Stream in_stream, const char* in_operation, Quorvel::OpStatusCallback* in_pStatus);
  bool answerOldest(bool in_bSuccess);

  std::map<Stream, AudioPtr> m_running;
  std::deque<PendingStop> m_pending;
  AutoCompletion m_auto = NONE;
  DeviceThread m_thread; // last: ends before the members above go
};

// A tone detector: a start can be refused (the callback then stays the
// caller's); an accepted start takes the callback over until stop, a later
// start or the detector's end. Tones are reported on the detector's thread.
// A running detector is the action "detection".
class FakeToneDetector : public Quorvel::ToneDetector, public FakeDevice {
public:
  ~FakeToneDetector() override;
  bool start(Quorvel::ToneDetectionCallback* in_pCallback) override;
  bool stop() override;

  bool isRunning() const;
  // Reports a tone on the detector's thread and waits for it: the callback's
  // answer, or false when the detector is not running.
  bool reportTone(int32_t in_first, int32_t in_second);
  std::thread::id getDetectorThreadId() const { return m_thread.getId(); }

private:
  Quorvel::ToneDetectionCallback* m_pCallback = nullptr;
  DeviceThread m_thread;
};

// A device's companion: counts its own live instances.
class Companion : public Quorvel::Object {
public:
  Companion() { ++s_live; }
  ~Companion() override { --s_live; }
  static std::atomic<int> s_live;
};

// The gateway's media device factory: answers as told and records each call.
class FakeMediaDeviceFactory : public Quorvel::MediaDeviceFactory {
public:
  bool usesDevice(int in_kind, const Quorvel::ROConfiguration&) override;
  int acquireDevice(int in_kind, const Quorvel::ROConfiguration& in_config,
                    Quorvel::MediaDeviceHandle<Quorvel::Object>& out_hDevice) override;

  // What acquireDevice does for a kind: its result, and the device it makes
  // (called per acquisition; may return null). Without an answer: result 0,
  // no device.
  struct Answer {
    int result = 0;
    std::function<Quorvel::Object*()> makeDevice;
  };
  void setAnswer(int in_kind, Answer in_answer);
  // Acquisitions of the devices' kind get result 0 and a lease on the next
  // device of the list, round the list.
  void handOut(std::vector<std::shared_ptr<FakeCTBusDevice>> in_devices);
  void handOut(std::vector<std::shared_ptr<FakeInMemoryDevice>> in_devices);
  void setUses(int in_kind, bool in_uses);
  std::vector<int> acquiredKinds() const;
  std::vector<const Quorvel::ROConfiguration*> configsSeen() const;

private:
  mutable std::mutex m_mutex;
  std::map<int, Answer> m_answers;
  std::map<int, bool> m_uses;
  std::vector<int> m_acquiredKinds;
  std::vector<const Quorvel::ROConfiguration*> m_configsSeen;
};

// The gateway's tone detector factory: result 1 (error) and no detector until
// told otherwise.
class FakeToneDetectorFactory : public Quorvel::ToneDetectorFactory {
public:
  int acquireToneDetector(const Quorvel::ROConfiguration& in_config, const std::set<int>& in_toneKinds,
                          Quorvel::MediaDeviceHandle<Quorvel::ToneDetector>& out_hDetector) override;
  // Result 0 and a lease on the next detector of the list, round the list.
  void handOut(std::vector<std::shared_ptr<FakeToneDetector>> in_detectors);
  // Result given from now on, with no detector.
  void setResult(int in_result);
  std::vector<std::set<int>> toneKindsSeen() const;

  std::atomic<int> m_calls{0};

private:
  mutable std::mutex m_mutex;
  int m_result = 1;
  std::vector<std::shared_ptr<FakeToneDetector>> m_detectors;
  std::size_t m_next = 0;
  std::vector<std::set<int>> m_toneKindsSeen;
};

} // namespace EngineTest
