#pragma once

namespace Quorvel {

class Logger;

// The RTP library's tone relay; the engine only logs to its logger.
class RFC2833CustomToneRelay {
public:
  static const Logger& getLogger();
};

} // namespace Quorvel
