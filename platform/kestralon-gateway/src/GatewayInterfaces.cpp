/*
 * Gives the gateway's interface classes their destructors, all defaulted, in one translation unit,
 * so that users of the header link against these definitions and need none of their own.
 */
#include "kestralon/gateway/GatewayInterfaces.h"

namespace Quorvel {

MediaDeviceFactory::~MediaDeviceFactory() = default;
ToneDetectionCallback::~ToneDetectionCallback() = default;
ToneDetector::~ToneDetector() = default;
ToneDetectorFactory::~ToneDetectorFactory() = default;
CTBusMediaDevice::~CTBusMediaDevice() = default;
InMemoryAudioCallback::~InMemoryAudioCallback() = default;
MediaDeviceStopIf::~MediaDeviceStopIf() = default;
InMemoryMediaDevice::~InMemoryMediaDevice() = default;
MediaEndpointCallback::~MediaEndpointCallback() = default;
MediaEndpointSpec::~MediaEndpointSpec() = default;

} // namespace Quorvel
