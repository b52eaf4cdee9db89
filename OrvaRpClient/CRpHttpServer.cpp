#include "CRpHttpServer.h"

// Placeholder until the HTTP server lands.
CRpHttpServer::CRpHttpServer() = default;
CRpHttpServer::~CRpHttpServer() = default;
int CRpHttpServer::Initialize(int, const char*) { return 0; }
int CRpHttpServer::CleanUp() { return 0; }
int CRpHttpServer::threadFunction(int parameter) { return parameter == 1 ? 0 : 1; }
std::mutex& PdlFileLock() {
  static std::mutex lock;
  return lock;
}
std::wstring ReadPdlFileSender(const wchar_t*) { return {}; }
