#pragma once

#include "kestralon/infra/Logger.h"

namespace Quorvel {

// A copy of a logger that keeps the effective level the original had when
// the copy was made, so that an object living on another thread than its
// maker can open trace scopes without walking the logger hierarchy. The copy
// shares nothing it writes with the original.
class CachedLLLogger : public Logger {
public:
  explicit CachedLLLogger(const Logger& in_base) : Logger(in_base), m_cachedLevel(in_base.getLevelForTrace()) {}
  CachedLLLogger(const CachedLLLogger&) = default;
  CachedLLLogger& operator=(const CachedLLLogger&) = default;
  ~CachedLLLogger() override {}

  int getCachedLogLevel() const { return m_cachedLevel; }
  void refreshCachedLogLevel() { m_cachedLevel = getChainedLogLevel(); }
  int getLevelForTrace() const override { return m_cachedLevel; }

private:
  int m_cachedLevel;
};

} // namespace Quorvel
