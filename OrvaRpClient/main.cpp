#include <csignal>

#include "OrvaRpClient.h"

int main(int argc, char* argv[]) {
  // A write past the file-size limit fails (EFBIG) as any failed write does,
  // from the first log line on, instead of ending the agent.
  std::signal(SIGXFSZ, SIG_IGN);
  return OrvaRpMain(argc, argv);
}
