// The agent's HTTP server started in a test's process on a free port.
#pragma once

#include <memory>

#include "CRpHttpServer.h"

namespace orva_test {

// Initializes a server for the device file base name on free ports until
// one is taken (3: a port taken in between); *port is the one it listens
// on. Null, with *result the failure, when Initialize fails otherwise or no
// port could be had.
std::unique_ptr<CRpHttpServer> StartHttpServer(const char* base_name, int* port, int* result);

}  // namespace orva_test
