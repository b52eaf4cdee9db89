// The agent's HTTP server: serves the device description and provisioning
// files and takes the provisioning file that the base unit posts.
#pragma once

#include <string>

#include "CThread.h"
#include "httpapi/httpapi.h"
#include "win32/types.h"

class CRpHttpServer : public CThread {
 public:
  using USHORT = httpapi::USHORT;

  CRpHttpServer();
  ~CRpHttpServer() override;

  // 0 running; 1 file names, the device description file or the API;
  // 2 request queue; 3 URL registration; 4 receive thread.
  int Initialize(int port, const char* pPdlDdlFileName);
  // Removes the URL, closes the request queue (which ends the receive loop)
  // and shuts the API down; 0.
  int CleanUp();
  // CleanUp, then waits for the receive thread to end. The agent calls it
  // before leaving main; the destructor calls it again for a server that
  // still runs.
  void Stop();

  // 1 for any parameter but 1; for 1 runs the receive loop and gives 0.
  int threadFunction(int parameter) override;

  // 0 or 1 when the URL cannot be added.
  int RegisterUrlToListenOn(const wchar_t* url);
  // Serves requests until the queue ends; the result that ended it (8 when
  // memory ran out).
  DWORD DoReceiveRequests(HANDLE hReqQueue);
  // 200 with the whole file as the body (503 or 500 when the server cannot
  // take the file); 0 in every case.
  DWORD SendHttpResponseFromFile(HANDLE hReqQueue, httpapi::Request* pRequest, USHORT StatusCode,
                                 const char* pReason, HANDLE hFile);
  // The status, reason, "text/html" and the body (or none); the send result.
  DWORD SendHttpResponse(HANDLE hReqQueue, httpapi::Request* pRequest, USHORT StatusCode,
                         const char* pReason, const char* pEntityString);
  // Stores a posted provisioning file and echoes it; 0 or the result of the
  // step that failed.
  DWORD SendHttpPostResponse(HANDLE hReqQueue, httpapi::Request* pRequest);
  // 0 with "<configuration folder>/<name>" in path (260 characters, cut to
  // fit); 1 when the configuration folder is missing.
  int GetConfigFilePath(const wchar_t* file_name, wchar_t* path);

 private:
  DWORD HandleRequest(HANDLE hReqQueue, httpapi::Request* pRequest);
  DWORD SendStatusOnly(HANDLE hReqQueue, httpapi::Request* pRequest, USHORT StatusCode, const char* pReason);
  class ReceivedFile;
  // Re-indents the received file (refusing one past the attribute bound),
  // holds its echo, puts it in place of stored_path and lets the echo go;
  // answers every failure. 0 or the result of the failed step.
  DWORD StoreAndEcho(HANDLE hReqQueue, httpapi::Request* pRequest, ReceivedFile& received,
                     const std::wstring& stored_path);

  HANDLE m_hReqQueue;
  HANDLE m_hThread;
  HANDLE m_hDdlFile;
  HANDLE m_hPdlFile;
  int m_nHttpPort;
  wchar_t m_wcDdlFileName[260];
  wchar_t m_wcDdlFilePath[260];
  wchar_t m_wcPdlFileName[260];
  wchar_t m_wcPdlFilePath[260];
};

extern CRpHttpServer RpHttpServerObj;

// Added to the name of the file that the provisioning path leads to (the
// path itself unless it is a symbolic link), the name of the file beside it
// that receives a posted body until it is put in place.
inline constexpr char kReceivingSuffix[] = ".part";

// Position of the first case-insensitive occurrence of pattern in text, or
// null; null when either is null; text when pattern is empty.
wchar_t* wcsistr(const wchar_t* text, const wchar_t* pattern);
