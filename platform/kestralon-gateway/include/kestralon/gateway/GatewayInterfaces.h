#pragma once

// The gateway's side of the media engine: factories, devices, tone detectors,
// the endpoint callback, call data and the description of a requested endpoint. The gateway
// implements them; the engine calls them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <quorvel/CountedObjPtr.h>

#include "kestralon/infra/Configuration.h"
#include "kestralon/infra/Object.h"
#include "kestralon/media/MediaEndpoint.h"

namespace Quorvel {

class MediaNotificationEvent;
class OpStatusCallback;

enum MediaDeviceKind { IN_MEMORY_MEDIA_DEVICE = 0, CTBUS_MEDIA_DEVICE = 1 };

class MediaDeviceFactory : public virtual Object {
public:
  ~MediaDeviceFactory() override;
  // Whether a device of the kind applies to an endpoint's configuration.
  virtual bool usesDevice(int in_kind, const ROConfiguration& in_config) = 0;
  // Fills the handle with a device of the kind, seen as an Object, and its
  // companion. 0 means acquired; the meaning of other results is the
  // gateway's.
  virtual int acquireDevice(int in_kind, const ROConfiguration& in_config, MediaDeviceHandle<Object>& out_hDevice) = 0;
};

class ToneDetectionCallback : public virtual Object {
public:
  ~ToneDetectionCallback() override;
  virtual bool toneDetected(int32_t in_first, int32_t in_second) = 0;
};

class ToneDetector : public virtual Object {
public:
  ~ToneDetector() override;
  // True when it will report tones to the callback, which it then owns.
  virtual bool start(ToneDetectionCallback* in_pCallback) = 0;
  virtual bool stop() = 0;
};

class ToneDetectorFactory : public virtual Object {
public:
  ~ToneDetectorFactory() override;
  // 1: error; 2: no resource left; any other result: acquired.
  virtual int acquireToneDetector(const ROConfiguration& in_config, const std::set<int>& in_toneKinds,
                                  MediaDeviceHandle<ToneDetector>& out_hDetector) = 0;
};

// The telephony card's bus device of an endpoint.
class CTBusMediaDevice : public virtual Object {
public:
  ~CTBusMediaDevice() override;
  virtual bool getRxTimeslot(unsigned& out_timeslot) = 0;
  virtual bool listen(unsigned in_timeslot) = 0;
  virtual bool unlisten() = 0;
};

// Supplies or takes the audio of an in-memory stream.
class InMemoryAudioCallback : public virtual Object {
public:
  ~InMemoryAudioCallback() override;
  virtual bool processAudio(void* io_buffer, std::size_t in_bytes) = 0;
};

// Every device call that carries a status callback follows one rule: true
// takes the callback over; false leaves it with the caller, who deletes it.
class MediaDeviceStopIf : public virtual Object {
public:
  ~MediaDeviceStopIf() override;
  // True when the device took the stop; the outcome comes later through the
  // status callback, which the device then owns. False: refused, the
  // callback is still the caller's.
  virtual bool stopPlayback(OpStatusCallback* in_pStatus) = 0;
  virtual bool stopRecord(OpStatusCallback* in_pStatus) = 0;
};

template <class Callback>
class AudioCallbackMediaDevice : public virtual MediaDeviceStopIf {
public:
  ~AudioCallbackMediaDevice() override {}
  // True when the stream starts; a status callback given goes with it. False:
  // refused, a status callback given is still the caller's.
  virtual bool startPlayback(const CountedObjPtr<Callback, TSReferenceCount>& in_pAudio, OpStatusCallback* in_pStatus) = 0;
  virtual bool startRecord(const CountedObjPtr<Callback, TSReferenceCount>& in_pAudio, OpStatusCallback* in_pStatus) = 0;
};

class InMemoryMediaDevice : public virtual AudioCallbackMediaDevice<InMemoryAudioCallback>,
                            public virtual MediaDeviceStopIf,
                            public virtual Object {
public:
  ~InMemoryMediaDevice() override;
};

// The gateway's callback of one endpoint. Status 0 success, 1 failure.
class MediaEndpointCallback : public virtual Object {
public:
  ~MediaEndpointCallback() override;
  // The two operations that the engine does not call.
  virtual bool capacityChanged(MediaEndpoint::Direction in_direction, int in_capacity) = 0;
  virtual bool endpointError(MediaEndpoint::Direction in_direction, int in_error) = 0;

  virtual bool configureCompleted(MediaEndpoint::Direction in_direction, int in_status) = 0;
  virtual bool startCompleted(MediaEndpoint::Direction in_direction, int in_status) = 0;
  virtual bool stopCompleted(MediaEndpoint::Direction in_direction, int in_status) = 0;
  // The event is new and passes to the callback.
  virtual bool notifyEvent(MediaNotificationEvent* in_pEvent) = 0;
  // The peer data is new and passes to the callback.
  virtual bool sendPeerData(MediaEndpoint::Direction in_direction, MediaPeerData* in_pPeerData) = 0;
};

// What the gateway knows of a call when it starts an endpoint. The bus
// timeslots are kept per endpoint index: the receive timeslot that the peer of
// that endpoint has started.
class MediaCallData {
public:
  void setStartedRxPeerTimeslot(unsigned in_endpointIndex, unsigned long in_timeslot) {
    m_startedRxPeerTimeslots[in_endpointIndex] = in_timeslot;
  }
  bool getStartedRxPeerTimeslot(unsigned in_endpointIndex, unsigned long& out_timeslot) const {
    auto it = m_startedRxPeerTimeslots.find(in_endpointIndex);
    if (it == m_startedRxPeerTimeslots.end())
      return false;
    out_timeslot = it->second;
    return true;
  }

private:
  std::map<unsigned, unsigned long> m_startedRxPeerTimeslots;
};

// The gateway's description of a requested endpoint; the endpoint proxy owns
// it.
class MediaEndpointSpec : public virtual Object {
public:
  explicit MediaEndpointSpec(std::string in_description = std::string()) : m_description(std::move(in_description)) {}
  ~MediaEndpointSpec() override;
  const std::string& getDescription() const { return m_description; }

private:
  std::string m_description;
};

} // namespace Quorvel
