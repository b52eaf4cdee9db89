#include "CRpHttpServer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <utility>

#include "GwInstallFolder.h"
#include "OrvaRpClient.h"
#include "OrvaRpLog.h"
#include "XmlFileHandler.h"
#include "files/files.h"
#include "threads/threads.h"
#include "win32/last_error.h"
#include "win32/text.h"

namespace {

constexpr ULONG kEntityBufferSize = 2048;
// The fixed part of a request record plus room for its texts.
constexpr ULONG kInitialRequestBufferSize = sizeof(httpapi::Request) + 2048;

const char kHeyBody[] = "Hey! You hit the server \r\n";
const char kNoPdlBody[] = "Error: Failed to open 'pdl' file!!\r\n";

void FormatUrlPrefix(wchar_t* url, int port) { win32::FormatWideTruncated(url, 1024, L"http://+:%d/", port); }

// A response with a status and reason only; texts stay the caller's.
httpapi::Response StatusResponse(httpapi::USHORT status, const char* reason) {
  httpapi::Response response{};
  response.status_code = status;
  response.reason = reason;
  response.reason_length = static_cast<httpapi::USHORT>(std::strlen(reason));
  return response;
}

// Sends the response headers (and what the response holds), logging a
// failure; gives the send's result.
ULONG SendLogged(HANDLE queue, httpapi::RequestId request_id, ULONG flags, const httpapi::Response& response,
                 ULONG* bytes_sent) {
  ULONG result = httpapi::Current()->SendHttpResponse(queue, request_id, flags, &response, bytes_sent);
  if (result != ERROR_SUCCESS)
    log_printf(LOG_ERROR, "HttpSendHttpResponse failed with %lu \n", static_cast<unsigned long>(result));
  return result;
}

// Whether a failed send left the request to be answered here. A gone
// connection or a closing queue cannot be answered; an answer the spool could
// not hold the server has answered itself, with a bare 503 (500 when the
// spool cannot be written at all).
bool StillToBeAnswered(ULONG send_result) {
  return send_result != ERROR_CONNECTION_INVALID && send_result != ERROR_OPERATION_ABORTED &&
         send_result != httpapi::ERROR_NOT_ENOUGH_QUOTA && send_result != ERROR_NOT_ENOUGH_MEMORY;
}

// A body chunk of the whole file, offset 0 to its end.
httpapi::DataChunk WholeFileChunk(HANDLE file) {
  httpapi::DataChunk chunk{};
  chunk.type = httpapi::DataChunkType::FromFileHandle;
  chunk.starting_offset = 0;
  chunk.length = httpapi::kByteRangeToEof;
  chunk.file_handle = file;
  return chunk;
}

// Sends the response with its Content-Length and the whole file as its body
// in one call: the server takes the file's bytes before anything goes out,
// so a file that it cannot take leaves the request to be answered
// otherwise. Gives the send's result.
ULONG SendWithFileBody(HANDLE queue, httpapi::RequestId request_id, httpapi::Response& response,
                       std::uint64_t file_size, HANDLE file, ULONG* bytes_sent) {
  char content_length[24];
  format_to_buffer(content_length, sizeof content_length, "%llu", static_cast<unsigned long long>(file_size));
  response.known_headers[httpapi::kHeaderContentLength] = {static_cast<httpapi::USHORT>(std::strlen(content_length)),
                                                           content_length};
  httpapi::DataChunk chunk = WholeFileChunk(file);
  response.entity_chunk_count = 1;
  response.entity_chunks = &chunk;
  return SendLogged(queue, request_id, 0, response, bytes_sent);
}

}  // namespace

wchar_t* wcsistr(const wchar_t* text, const wchar_t* pattern) {
  if (!text || !pattern) return nullptr;
  if (!*pattern) return const_cast<wchar_t*>(text);
  std::wstring folded_text(text), folded_pattern(pattern);
  for (wchar_t& c : folded_text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  for (wchar_t& c : folded_pattern) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  std::size_t at = folded_text.find(folded_pattern);
  return at == std::wstring::npos ? nullptr : const_cast<wchar_t*>(text + at);
}

CRpHttpServer::CRpHttpServer()
    : m_hReqQueue(nullptr),
      m_hThread(nullptr),
      m_hDdlFile(INVALID_HANDLE_VALUE),
      m_hPdlFile(INVALID_HANDLE_VALUE),
      m_nHttpPort(0),
      m_wcDdlFileName(),
      m_wcDdlFilePath(),
      m_wcPdlFileName(),
      m_wcPdlFilePath() {
  console_printf("%s(): Line: %d\n", "CRpHttpServer::CRpHttpServer", __LINE__);
}

CRpHttpServer::~CRpHttpServer() {
  console_printf("%s(): Line: %d\n", "CRpHttpServer::~CRpHttpServer", __LINE__);
  Stop();
  if (m_hDdlFile != INVALID_HANDLE_VALUE) files::Current()->Close(m_hDdlFile);
}

void CRpHttpServer::Stop() {
  CleanUp();
  if (m_hThread) {
    threads::ThreadApi* thread_api = threads::Current();
    bool ended = thread_api->WaitForThread(m_hThread, INFINITE) == WAIT_OBJECT_0;
    console_printf("%s(): Terminate HTTP Server Thread rc: %s\n", "CRpHttpServer::~CRpHttpServer",
                   ended ? "OK" : "Failed!!");
    thread_api->CloseThread(m_hThread);
    m_hThread = nullptr;
  }
}

int CRpHttpServer::Initialize(int port, const char* pPdlDdlFileName) {
  m_hReqQueue = nullptr;
  console_printf("%s(): Line: %d\n", "CRpHttpServer::Initialize", __LINE__);
  m_nHttpPort = port;
  log_printf(LOG_DEBUG, "pPdlDdlFileName: %s\n", pPdlDdlFileName);

  char name[260];
  if (format_to_buffer(name, sizeof name, "%s.ddl", pPdlDdlFileName) < 0 || ansi_to_wide(name, m_wcDdlFileName) == 0)
    return 1;
  log_wprintf(LOG_DEBUG, L"m_wcDdlFileName: %s\n", m_wcDdlFileName);
  if (GetConfigFilePath(m_wcDdlFileName, m_wcDdlFilePath) != 0) return 1;

  if (format_to_buffer(name, sizeof name, "%s.pdl", pPdlDdlFileName) < 0 || ansi_to_wide(name, m_wcPdlFileName) == 0)
    return 1;
  log_wprintf(LOG_DEBUG, L"m_wcPdlFileName: %s\n", m_wcPdlFileName);
  if (GetConfigFilePath(m_wcPdlFileName, m_wcPdlFilePath) != 0) return 1;

  m_hDdlFile = files::Current()->OpenForReading(m_wcDdlFilePath);
  if (m_hDdlFile == INVALID_HANDLE_VALUE) {
    log_wprintf(LOG_ERROR, L"Cannot open 'ddl' file!(%s)\n", m_wcDdlFilePath);
    return 1;
  }

  httpapi::HttpApi* http = httpapi::Current();
  ULONG result = http->Initialize();
  if (result != ERROR_SUCCESS) {
    log_printf(LOG_ERROR, "HttpInitialize failed with %lu \n", static_cast<unsigned long>(result));
    return 1;
  }
  result = http->CreateRequestQueue(&m_hReqQueue);
  if (result != ERROR_SUCCESS) {
    log_printf(LOG_ERROR, "HttpCreateHttpHandle failed with %lu \n", static_cast<unsigned long>(result));
    return 2;
  }

  wchar_t url[1024];
  FormatUrlPrefix(url, m_nHttpPort);
  if (RegisterUrlToListenOn(url) != 0) return 3;

  if (!Start(1, &m_hThread)) {
    log_printf(LOG_ERROR, "Failed to create Rx thread!!\n");
    return 4;
  }
  return 0;
}

int CRpHttpServer::RegisterUrlToListenOn(const wchar_t* url) {
  console_printf("%s(): Line: %d\n", "CRpHttpServer::RegisterUrlToListenOn", __LINE__);
  console_wprintf(L"listening for requests on the following url: %s\n", url);
  ULONG result = httpapi::Current()->AddUrl(m_hReqQueue, url);
  if (result != ERROR_SUCCESS) {
    log_printf(LOG_ERROR, "HttpAddUrl failed with return code %lu \n", static_cast<unsigned long>(result));
    return 1;
  }
  return 0;
}

int CRpHttpServer::threadFunction(int parameter) {
  console_printf("%s(): thread id: %d, parameter: %d\n", "CRpHttpServer::threadFunction",
                 static_cast<int>(win32::GetCurrentThreadId()), parameter);
  if (parameter != 1) return 1;
  DoReceiveRequests(m_hReqQueue);
  return 0;
}

DWORD CRpHttpServer::DoReceiveRequests(HANDLE hReqQueue) {
  ULONG buffer_size = kInitialRequestBufferSize;
  auto* pRequest = static_cast<httpapi::Request*>(std::malloc(buffer_size));
  if (!pRequest) return ERROR_NOT_ENOUGH_MEMORY;
  console_printf("%s(): start\n", "CRpHttpServer::DoReceiveRequests");

  httpapi::HttpApi* http = httpapi::Current();
  httpapi::RequestId request_id = httpapi::kNullRequestId;
  DWORD result;
  for (;;) {
    std::memset(pRequest, 0, buffer_size);
    ULONG bytes_read = 0;
    result = http->ReceiveRequest(hReqQueue, request_id, 0, pRequest, buffer_size, &bytes_read);
    if (result == ERROR_SUCCESS) {
      // A failure concerns this request only: the handler has logged it and
      // answered where the connection allowed; the next request is served.
      HandleRequest(hReqQueue, pRequest);
      request_id = httpapi::kNullRequestId;
    } else if (result == ERROR_MORE_DATA) {
      request_id = pRequest->request_id;
      buffer_size = bytes_read;
      std::free(pRequest);
      pRequest = static_cast<httpapi::Request*>(std::malloc(buffer_size));
      if (!pRequest) {
        result = ERROR_NOT_ENOUGH_MEMORY;
        break;
      }
    } else if (result == ERROR_CONNECTION_INVALID && request_id != httpapi::kNullRequestId) {
      request_id = httpapi::kNullRequestId;
    } else {
      break;  // the queue has ended
    }
  }
  std::free(pRequest);
  console_printf("%s(): end\n", "CRpHttpServer::DoReceiveRequests");
  return result;
}

DWORD CRpHttpServer::HandleRequest(HANDLE hReqQueue, httpapi::Request* pRequest) {
  const wchar_t* url = pRequest->cooked_url.full_url;
  switch (pRequest->verb) {
    case httpapi::Verb::Get: {
      log_wprintf(LOG_DEBUG, L"Got a GET request for %ws \n", url);
      if (wcsistr(url, L"ddl")) return SendHttpResponseFromFile(hReqQueue, pRequest, 200, "OK", m_hDdlFile);
      if (!wcsistr(url, L"pdl")) return SendHttpResponse(hReqQueue, pRequest, 200, "OK", kHeyBody);
      files::FileApi* file_api = files::Current();
      m_hPdlFile = file_api->OpenForReading(m_wcPdlFilePath);
      if (m_hPdlFile == INVALID_HANDLE_VALUE) {
        log_wprintf(LOG_ERROR, L"Cannot open 'pdl' file!(%s)\n", m_wcPdlFilePath);
        return SendHttpResponse(hReqQueue, pRequest, 404, "Not Found", kNoPdlBody);
      }
      DWORD result = SendHttpResponseFromFile(hReqQueue, pRequest, 200, "OK", m_hPdlFile);
      file_api->Close(m_hPdlFile);
      m_hPdlFile = INVALID_HANDLE_VALUE;
      return result;
    }
    case httpapi::Verb::Post: {
      log_wprintf(LOG_DEBUG, L"Got a POST request for %ws\n", url);
      const httpapi::CookedUrl& cooked = pRequest->cooked_url;
      if (cooked.query_string && cooked.query_string_length)
        console_wprintf(L"Got a POST request for QueryString: %ws, QueryStringLength Len: %d \n", cooked.query_string,
                        static_cast<int>(cooked.query_string_length));
      console_wprintf(L"BytesReceived %d, EntityChunkCount: %d\n", static_cast<int>(pRequest->bytes_received),
                      static_cast<int>(pRequest->entity_chunk_count));
      return SendHttpPostResponse(hReqQueue, pRequest);
    }
    default:
      log_wprintf(LOG_WARNING, L"Got a unknown request for %ws \n", url);
      return SendHttpResponse(hReqQueue, pRequest, 503, "Not Implemented", nullptr);
  }
}

DWORD CRpHttpServer::SendHttpResponseFromFile(HANDLE hReqQueue, httpapi::Request* pRequest, USHORT StatusCode,
                                              const char* pReason, HANDLE hFile) {
  console_printf("%s()\n", "CRpHttpServer::SendHttpResponseFromFile");
  std::uint64_t file_size = 0;
  files::Current()->GetSize(hFile, &file_size);
  httpapi::Response response = StatusResponse(StatusCode, pReason);
  ULONG bytes_sent = 0;
  ULONG result = SendWithFileBody(hReqQueue, pRequest->request_id, response, file_size, hFile, &bytes_sent);
  if (result == ERROR_SUCCESS)
    log_printf(LOG_DEBUG, "HttpSendHttpResponse OK (bytesSent: %d)\n", static_cast<int>(bytes_sent));
  else if (StillToBeAnswered(result))
    SendStatusOnly(hReqQueue, pRequest, 500, "Internal Server Error");
  return 0;
}

DWORD CRpHttpServer::SendHttpResponse(HANDLE hReqQueue, httpapi::Request* pRequest, USHORT StatusCode,
                                      const char* pReason, const char* pEntityString) {
  console_printf("%s(): Line: %d\n", "CRpHttpServer::SendHttpResponse", __LINE__);
  static const char kContentType[] = "text/html";
  httpapi::Response response = StatusResponse(StatusCode, pReason);
  response.known_headers[httpapi::kHeaderContentType] = {static_cast<USHORT>(sizeof kContentType - 1), kContentType};
  httpapi::DataChunk chunk{};
  if (pEntityString) {
    chunk.type = httpapi::DataChunkType::FromMemory;
    chunk.buffer = pEntityString;
    chunk.buffer_length = static_cast<ULONG>(std::strlen(pEntityString));
    response.entity_chunk_count = 1;
    response.entity_chunks = &chunk;
  }
  ULONG bytes_sent = 0;
  return SendLogged(hReqQueue, pRequest->request_id, 0, response, &bytes_sent);
}

// A status line and no body, for a request that cannot be served.
DWORD CRpHttpServer::SendStatusOnly(HANDLE hReqQueue, httpapi::Request* pRequest, USHORT StatusCode,
                                    const char* pReason) {
  httpapi::Response response = StatusResponse(StatusCode, pReason);
  ULONG bytes_sent = 0;
  return SendLogged(hReqQueue, pRequest->request_id, 0, response, &bytes_sent);
}

// The file that receives a posted body: closed, and removed unless it was
// committed (put in place), on every way out.
class CRpHttpServer::ReceivedFile {
 public:
  explicit ReceivedFile(std::wstring path) : path_(std::move(path)) {
    handle_ = files::Current()->CreateAlways(path_.c_str());
  }
  ~ReceivedFile() { Discard(); }

  // Closes the file at once, and removes it unless it was committed.
  void Discard() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    files::Current()->Close(handle_);
    if (!committed_) files::Current()->Delete(path_.c_str());
    handle_ = INVALID_HANDLE_VALUE;
  }
  ReceivedFile(const ReceivedFile&) = delete;
  ReceivedFile& operator=(const ReceivedFile&) = delete;

  bool created() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  const wchar_t* path() const { return path_.c_str(); }
  void Commit() { committed_ = true; }

 private:
  std::wstring path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool committed_ = false;
};

namespace {

DWORD LastErrorOr(DWORD fallback) {
  DWORD error = win32::GetLastError();
  return error ? error : fallback;
}

// What became of a request's entity body.
struct BodyReceipt {
  enum class Outcome { Stored, ClientGone, Failed } outcome;
  DWORD result;       // 0, or the system result of the step that failed
  ULONG total_bytes;  // bytes received
};

// Receives the whole entity body into the file, 2048 bytes at a time.
BodyReceipt ReceiveBody(HANDLE queue, httpapi::RequestId request_id, HANDLE file) {
  auto* entity_buffer = static_cast<char*>(std::malloc(kEntityBufferSize));
  if (!entity_buffer) {
    log_printf(LOG_ERROR, "Insufficient resources \n");
    return {BodyReceipt::Outcome::Failed, ERROR_NOT_ENOUGH_MEMORY, 0};
  }
  files::FileApi* file_api = files::Current();
  BodyReceipt receipt{BodyReceipt::Outcome::Stored, ERROR_SUCCESS, 0};
  for (;;) {
    ULONG bytes_read = 0;
    ULONG result = httpapi::Current()->ReceiveRequestEntityBody(queue, request_id, 0, entity_buffer,
                                                                kEntityBufferSize, &bytes_read);
    if (result != ERROR_SUCCESS && result != ERROR_HANDLE_EOF) {
      log_printf(LOG_ERROR, "HttpReceiveRequestEntityBody failed with %lu \n", static_cast<unsigned long>(result));
      // A client that is gone, or a queue that has ended, takes no answer.
      bool gone = result == ERROR_CONNECTION_INVALID || result == ERROR_OPERATION_ABORTED;
      receipt = {gone ? BodyReceipt::Outcome::ClientGone : BodyReceipt::Outcome::Failed, result, receipt.total_bytes};
      break;
    }
    DWORD written = 0;
    if (bytes_read > 0 && !file_api->Write(file, entity_buffer, bytes_read, &written)) {
      receipt = {BodyReceipt::Outcome::Failed, LastErrorOr(ERROR_CANTWRITE), receipt.total_bytes};
      log_printf(LOG_ERROR, "Cannot write temporary file. Error %lu \n", static_cast<unsigned long>(receipt.result));
      break;
    }
    receipt.total_bytes += bytes_read;
    if (result == ERROR_HANDLE_EOF) break;
  }
  std::free(entity_buffer);
  return receipt;
}

// Hands the echo (status 200, the file from its start as the body) to the
// server without letting it go out: without a Content-Length the response
// is held until its last send. The server takes the file's bytes now, so
// an echo that cannot be spooled fails here, before anything is stored.
ULONG PrepareEcho(HANDLE queue, httpapi::RequestId request_id, HANDLE file) {
  httpapi::Response response = StatusResponse(200, "OK");
  httpapi::DataChunk chunk = WholeFileChunk(file);
  response.entity_chunk_count = 1;
  response.entity_chunks = &chunk;
  ULONG bytes_sent = 0;
  return SendLogged(queue, request_id, httpapi::kSendFlagMoreData, response, &bytes_sent);
}

// Lets the held echo go out.
ULONG ReleaseEcho(HANDLE queue, httpapi::RequestId request_id) {
  ULONG bytes_sent = 0;
  ULONG result = httpapi::Current()->SendResponseEntityBody(queue, request_id, 0, 0, nullptr, &bytes_sent);
  if (result != ERROR_SUCCESS)
    log_printf(LOG_ERROR, "HttpSendResponseEntityBody failed %lu\n", static_cast<unsigned long>(result));
  return result;
}

// Gives the held echo up, so that no 200 goes out: on a body chunk that
// cannot be read while the head is held, the server answers 500 in its place.
void GiveUpEcho(HANDLE queue, httpapi::RequestId request_id) {
  httpapi::DataChunk unreadable = WholeFileChunk(INVALID_HANDLE_VALUE);
  ULONG bytes_sent = 0;
  httpapi::Current()->SendResponseEntityBody(queue, request_id, 0, 1, &unreadable, &bytes_sent);
}

}  // namespace

// The body is received into "<stored file>.part" beside the stored file
// (the one the provisioning path leads to) and put in its place only once it
// has arrived whole, been re-indented and reached the disk, and once its
// echo is held by the server; then their folder is forced to the disk, once
// for both moves. A POST answered
// 5xx leaves the stored file and the flag as they were, a 200 means the file
// is stored and the flag raised if it parses. An empty body, whatever its
// framing, is a POST without one.
DWORD CRpHttpServer::SendHttpPostResponse(HANDLE hReqQueue, httpapi::Request* pRequest) {
  console_printf("%s(): Line: %d\n", "CRpHttpServer::SendHttpPostResponse", __LINE__);
  auto answer_without_body = [&] {
    console_printf("%s(): This request does not have an entity body.\n", "CRpHttpServer::SendHttpPostResponse");
    ULONG bytes_sent = 0;
    return SendLogged(hReqQueue, pRequest->request_id, 0, StatusResponse(200, "OK"), &bytes_sent);
  };
  if (!(pRequest->flags & httpapi::kRequestFlagMoreEntityBodyExists)) return answer_without_body();
  console_printf("%s(): This request DOES have an entity body!\n", "CRpHttpServer::SendHttpPostResponse");
  // A symbolic link at the provisioning path stays: the file it leads to is
  // the one replaced, and the body is received beside that file.
  const std::string stored = replace_steps::FinalTarget(win32::Narrow(m_wcPdlFilePath));
  if (stored.empty()) {
    log_wprintf(LOG_ERROR, L"Cannot follow the links at 'pdl' file!(%s)\n", m_wcPdlFilePath);
    SendStatusOnly(hReqQueue, pRequest, 500, "Internal Server Error");
    return ERROR_CANTOPEN;
  }
  const std::wstring stored_path = win32::Widen(stored);
  ReceivedFile received(stored_path + win32::Widen(kReceivingSuffix));
  if (!received.created()) {
    DWORD result = win32::GetLastError();
    log_printf(LOG_ERROR, "Cannot create temporary file. Error %lu \n", static_cast<unsigned long>(result));
    SendStatusOnly(hReqQueue, pRequest, 500, "Internal Server Error");
    return result;
  }
  // A failed POST's partial file is gone before the answer goes out.
  BodyReceipt receipt = ReceiveBody(hReqQueue, pRequest->request_id, received.handle());
  if (receipt.outcome != BodyReceipt::Outcome::Stored) received.Discard();
  if (receipt.outcome == BodyReceipt::Outcome::Failed) SendStatusOnly(hReqQueue, pRequest, 500, "Internal Server Error");
  if (receipt.outcome != BodyReceipt::Outcome::Stored) return receipt.result;
  if (receipt.total_bytes == 0) {
    received.Discard();
    return answer_without_body();
  }
  return StoreAndEcho(hReqQueue, pRequest, received, stored_path);
}

DWORD CRpHttpServer::StoreAndEcho(HANDLE hReqQueue, httpapi::Request* pRequest, ReceivedFile& received,
                                  const std::wstring& stored_path) {
  // Re-indented through a copy that reaches the disk before it takes the
  // received file's name; the handle still reads the body as it arrived.
  // Only the file that becomes the stored one is forced to the disk: the
  // copy, or the body as it arrived when it does not parse.
  int formatted = XmlFileFormatter().FormatFile(received.path(), FolderFlush::kByCaller);
  // The re-indentation counts the attributes before it parses, and a body
  // past the bound does not parse: only such a body is counted again, to
  // tell it from one that is no XML and is stored as it came.
  if (formatted == 1 && file_exceeds_attribute_bound(win32::Narrow(received.path()).c_str())) {
    received.Discard();
    log_printf(LOG_ERROR, "Refused a 'pdl' file with more than %u attributes on one element\n",
               static_cast<unsigned>(kMostAttributesPerElement));
    SendStatusOnly(hReqQueue, pRequest, 400, "Bad Request");
    return ERROR_INVALID_DATA;
  }
  if (formatted == 1 && !files::Current()->Flush(received.handle())) {
    log_printf(LOG_ERROR, "Cannot write temporary file. Error %lu \n",
               static_cast<unsigned long>(LastErrorOr(ERROR_CANTWRITE)));
    formatted = 2;
  }
  if (formatted == 2) {
    received.Discard();
    SendStatusOnly(hReqQueue, pRequest, 500, "Internal Server Error");
    return ERROR_CANTWRITE;
  }
  ULONG result = PrepareEcho(hReqQueue, pRequest->request_id, received.handle());
  if (result != ERROR_SUCCESS) {
    received.Discard();
    if (StillToBeAnswered(result)) SendStatusOnly(hReqQueue, pRequest, 500, "Internal Server Error");
    return result;
  }
  files::FileApi* file_api = files::Current();
  if (!file_api->Replace(received.path(), stored_path.c_str())) {
    result = LastErrorOr(ERROR_CANTWRITE);
    log_wprintf(LOG_ERROR, L"Cannot replace 'pdl' file!(%s)\n", stored_path.c_str());
    received.Discard();
    GiveUpEcho(hReqQueue, pRequest->request_id);
    return result;
  }
  received.Commit();
  // The flag tells of the file in place, whatever the answer.
  if (formatted == 0) {
    g_newPdlReceived = 1;
    log_printf(LOG_INFO, "New PDL file recieved from BU.\n");
  }
  // The file is in place and its content on the disk: a crash can bring
  // back the old file, never a broken one. The 200 tells the truth of the
  // running agent, which goes on with the new file. This one flush makes
  // both moves (the copy over the received file, that over the stored one)
  // last.
  if (!file_api->FlushFolderOf(stored_path.c_str()))
    log_wprintf(LOG_ERROR, L"Cannot flush the folder of 'pdl' file!(%s)\n", stored_path.c_str());
  return ReleaseEcho(hReqQueue, pRequest->request_id);
}

int CRpHttpServer::CleanUp() {
  console_printf("%s(): Start\n", "CRpHttpServer::CleanUp");
  httpapi::HttpApi* http = httpapi::Current();
  wchar_t url[1024];
  FormatUrlPrefix(url, m_nHttpPort);
  http->RemoveUrl(m_hReqQueue, url);
  if (m_hReqQueue) http->CloseRequestQueue(m_hReqQueue);
  http->Terminate();
  console_printf("%s(): End\n", "CRpHttpServer::CleanUp");
  return 0;
}

int CRpHttpServer::GetConfigFilePath(const wchar_t* file_name, wchar_t* path) {
  wchar_t folder[260];
  GwInstallFolder install_folder;
  if (install_folder.GetConfigDir(folder, 260) != 0) return 1;
  win32::FormatWideTruncated(path, 260, L"%s/%s", folder, file_name);
  return 0;
}
