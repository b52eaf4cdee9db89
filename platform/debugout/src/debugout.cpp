/*
 * Sends trace text to standard error or appends it to a file, as a setting read on each write
 * decides. Both output calls end in Current()->Write, the char one after widening its text. The
 * installed sink is an atomic pointer whose null value stands for the built-in one.
 */
#include "debugout/debugout.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "win32/settings.h"
#include "win32/text.h"

namespace debugout {
namespace {

class SettingSink : public DebugOutput {
 public:
  void Write(const wchar_t* text) override {
    if (!text) return;
    std::string where = win32::SettingOr("ORVA_DEBUG_OUTPUT", "");
    if (where.empty()) return;
    std::string narrow = win32::Narrow(text);
    // Held over open, write and close, so that threads write their texts one after the other.
    std::lock_guard<std::mutex> guard(lock_);
    if (where == "stderr") {
      std::fputs(narrow.c_str(), stderr);
      std::fflush(stderr);
      return;
    }
    if (std::FILE* file = std::fopen(where.c_str(), "a")) {
      std::fputs(narrow.c_str(), file);
      std::fclose(file);
    }
  }

 private:
  std::mutex lock_;
};

std::atomic<DebugOutput*> g_current{nullptr};

}  // namespace

DebugOutput* Current() {
  static SettingSink* default_sink = new SettingSink;  // never destroyed: used until exit
  DebugOutput* current = g_current.load();
  return current ? current : default_sink;
}

void SetCurrent(DebugOutput* output) { g_current.store(output); }

void OutputDebugStringW(const wchar_t* text) { Current()->Write(text); }

void OutputDebugStringA(const char* text) {
  if (text) Current()->Write(win32::Widen(text).c_str());
}

}  // namespace debugout
