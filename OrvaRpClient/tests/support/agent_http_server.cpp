/*
 * Tries up to twenty fresh ports, as another process can take one between FreeTcpPort and
 * Initialize, and hands the listening server to the caller.
 */
#include "agent_http_server.h"

#include "sample_install.h"

namespace orva_test {

std::unique_ptr<CRpHttpServer> StartHttpServer(const char* base_name, int* port, int* result) {
  *result = 3;
  for (int attempt = 0; attempt < 20 && *result == 3; ++attempt) {
    *port = FreeTcpPort();
    auto server = std::make_unique<CRpHttpServer>();
    *result = server->Initialize(*port, base_name);
    if (*result == 0) return server;
  }
  return nullptr;
}

}  // namespace orva_test
