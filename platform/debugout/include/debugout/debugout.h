// The debugger output: where the agent's traces go. A sink that is off
// unless the setting ORVA_DEBUG_OUTPUT (read at every call) names
// "stderr" or a file to append to.
#pragma once

#include <string>

namespace debugout {

class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  // Passes one text to the debugger; nothing is given back and nothing fails
  // (a sink that cannot be written drops the text).
  virtual void Write(const wchar_t* text) = 0;
};

// The sink the agent writes to: the setting-driven default unless a test
// installed another; SetCurrent(nullptr) restores the default. The caller
// keeps ownership.
DebugOutput* Current();
void SetCurrent(DebugOutput* output);

// Forwards to a target; tests derive from it to watch or drop traces.
class DebugOutputWrapper : public DebugOutput {
 public:
  explicit DebugOutputWrapper(DebugOutput* target) : target_(target) {}
  void Write(const wchar_t* text) override { target_->Write(text); }

 private:
  DebugOutput* target_;
};

// The Windows-named calls, forwarding to Current().
void OutputDebugStringW(const wchar_t* text);
void OutputDebugStringA(const char* text);

}  // namespace debugout
