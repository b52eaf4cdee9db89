/*
 * Reads one key from standard input: _getch asks Current(), which gives the installed console or,
 * when none is set, a reader that saves the terminal mode, changes it for one read and restores
 * it.
 */
#include "console/console.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace console {
namespace {

class StandardInput : public Console {
 public:
  int ReadKey() override {
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
      termios raw = saved;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    // Unsigned, so that byte 0xFF comes back as 255 and not as -1.
    unsigned char byte = 0;
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return n == 1 ? byte : -1;
  }
};

std::atomic<Console*> g_current{nullptr};

}  // namespace

Console* Current() {
  static StandardInput* standard_input = new StandardInput;  // never destroyed: used until exit
  Console* current = g_current.load();
  return current ? current : standard_input;
}

void SetCurrent(Console* console) { g_current.store(console); }

int _getch() { return Current()->ReadKey(); }

}  // namespace console
