// The console's keyboard: an unechoed single-key read. On a terminal the
// read switches it to raw mode for the one key; from a pipe or a file one
// byte, or the end of input, ends the wait, so that scripts and tests can end
// a console program.
#pragma once

namespace console {

class Console {
 public:
  virtual ~Console() = default;
  // Waits for one key; gives its byte (0-255), or -1 at the end of input or
  // on a read error.
  virtual int ReadKey() = 0;
};

// The console the agent reads: standard input unless a test installed
// another; SetCurrent(nullptr) restores it. The caller keeps ownership.
Console* Current();
void SetCurrent(Console* console);

class ConsoleWrapper : public Console {
 public:
  explicit ConsoleWrapper(Console* target) : target_(target) {}
  int ReadKey() override { return target_->ReadKey(); }

 private:
  Console* target_;
};

// The Windows-named call, forwarding to Current().
int _getch();

}  // namespace console
