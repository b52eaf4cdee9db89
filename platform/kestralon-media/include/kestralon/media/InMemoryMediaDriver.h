#pragma once

namespace Quorvel {

class InMemoryMediaDevice;

// Reaches an endpoint's in-memory media device from the peer endpoint.
class InMemoryMediaDriver {
public:
  virtual ~InMemoryMediaDriver() {}
  // A new device, owned by the caller, or null.
  virtual InMemoryMediaDevice* getDevice() = 0;
};

} // namespace Quorvel
