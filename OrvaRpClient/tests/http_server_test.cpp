// The agent's HTTP server over real loopback connections, on a sample
// install: what the base unit fetches and posts, and what a misbehaving
// client must not break.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/httpapi/tests/http_test_client.h"
#include "CRpHttpServer.h"
#include "OrvaRpClient.h"
#include "agent_http_server.h"
#include "agent_under_limits.h"
#include "files/files.h"
#include "httpapi/httpapi.h"
#include "sample_install.h"
#include "threads/threads.h"
#include "win32/last_error.h"
#include "win32/text.h"

namespace {

using httptest::Client;
using httptest::Reply;

const char kBase[] = "orvanta-40917";
const char kDdl[] = "<?xml version=\"1.0\"?>\n<ddl><device id=\"under-test\"/></ddl>\n";
const char kPdl[] = "<?xml version=\"1.0\"?>\n<pdl><userAgents><line><aor>201</aor></line></userAgents></pdl>\n";

// The log stores every line end as CR LF.
bool WaitForLogged(const orva_test::SampleInstall& place, std::string text) {
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.insert(at, "\r");
  return place.WaitForLog(text);
}

bool EndsWith(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Records the sizes written to the file that receives a posted body, can
// make its creation, a write, its flush or a read of it fail, and can hold
// the server's thread in an open of the provisioning file.
class WatchedFiles : public files::FilesWrapper {
 public:
  WatchedFiles() : FilesWrapper(files::Current()) {}
  HANDLE OpenForReading(const wchar_t* path) override {
    if (EndsWith(path, L".pdl")) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (hold_pdl_open_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !hold_pdl_open_; });
      }
    }
    return target()->OpenForReading(path);
  }
  HANDLE CreateAlways(const wchar_t* path) override {
    if (refuse_received_file && EndsWith(path, L".pdl.part")) {
      win32::SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE file = target()->CreateAlways(path);
    std::lock_guard<std::mutex> lock(mutex_);
    paths_[file] = path;
    return file;
  }
  bool Write(HANDLE file, const void* data, DWORD size, DWORD* written) override {
    if (!IsReceivedFile(file)) return target()->Write(file, data, size, written);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_writes_.push_back(size);
    }
    if (fail_received_writes) return Fail();
    return target()->Write(file, data, size, written);
  }
  bool Flush(HANDLE file) override {
    if (fail_received_flush && IsReceivedFile(file)) return Fail();
    return target()->Flush(file);
  }
  bool ReadAt(HANDLE file, std::uint64_t offset, void* buffer, DWORD size, DWORD* read) override {
    if (fail_received_reads && IsReceivedFile(file)) return Fail();
    return target()->ReadAt(file, offset, buffer, size, read);
  }
  std::vector<DWORD> received_writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_writes_;
  }

  // The next open of the provisioning file waits until ReleaseHeldOpen().
  void HoldNextPdlOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_pdl_open_ = true;
    held_ = false;
  }
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, httptest::kWait, [this] { return held_; });
  }
  void ReleaseHeldOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_pdl_open_ = false;
    changed_.notify_all();
  }

  std::atomic<bool> refuse_received_file{false};
  std::atomic<bool> fail_received_writes{false};
  std::atomic<bool> fail_received_flush{false};
  std::atomic<bool> fail_received_reads{false};

 private:
  bool IsReceivedFile(HANDLE file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = paths_.find(file);
    return it != paths_.end() && EndsWith(it->second, L".pdl.part");
  }
  // A device error, as a full disk or a file-size limit gives.
  static bool Fail() {
    win32::SetLastError(31);
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_pdl_open_ = false;
  bool held_ = false;
  std::map<HANDLE, std::wstring> paths_;
  std::vector<DWORD> received_writes_;
};

class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_newPdlReceived = 0;
    ASSERT_TRUE(orva_test::WriteFile(ConfigFile(".ddl"), kDdl));
    files::SetCurrent(&files_);
    int result = 0;
    server_ = orva_test::StartHttpServer(kBase, &port_, &result);
    ASSERT_TRUE(server_) << result;
  }
  void TearDown() override {
    server_.reset();
    files::SetCurrent(nullptr);
  }

  std::string ConfigFile(const std::string& suffix) const { return place_.config_dir() + "/" + kBase + suffix; }

  std::optional<Reply> Ask(const std::string& raw, bool head = false) {
    Client client(port_);
    return client.Request(raw, head);
  }

  // A request refused by the HTTP service's I/O thread, answered: what that
  // thread had to do for events that came before it is done by then.
  void LetTheIoThreadCatchUp() {
    auto reply = Ask("\x01 refused\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
  }

  // The stored provisioning file is as it was, no flag is raised and no
  // partial file is left.
  void ExpectTheStoredFileKept(const std::string& stored) {
    EXPECT_EQ(orva_test::ReadFile(ConfigFile(".pdl")), stored);
    EXPECT_EQ(g_newPdlReceived, 0);
    EXPECT_FALSE(std::filesystem::exists(ConfigFile(".pdl.part")));
  }

  // Posts kPdl and gives the file as stored, with the flag lowered again.
  std::string PostAndStore() {
    auto reply = Ask(httptest::Post("/p", kPdl));
    EXPECT_TRUE(reply && reply->status == 200);
    g_newPdlReceived = 0;
    return orva_test::ReadFile(ConfigFile(".pdl"));
  }

  orva_test::SampleInstall place_;
  WatchedFiles files_;
  std::unique_ptr<CRpHttpServer> server_;
  int port_ = 0;
};

TEST_F(HttpServer, GetIsRoutedByDdlThenPdlAnywhereInTheUrl) {
  ASSERT_TRUE(orva_test::WriteFile(ConfigFile(".pdl"), kPdl));
  struct Case {
    std::string request;
    std::string body;
  } cases[] = {
      {httptest::Get("/x.DDL"), kDdl},
      {httptest::Get("/?file=dDl"), kDdl},
      {"GET / HTTP/1.1\r\nHost: myDdlHost\r\n\r\n", kDdl},
      {httptest::Get("/device.ddl?then=pdl"), kDdl},
      {httptest::Get("/" + std::string(kBase) + ".PDL"), kPdl},
      {httptest::Get("/index.html"), "Hey! You hit the server \r\n"},
      {httptest::Get("/" + std::string(3000, 'a') + ".ddl"), kDdl},  // beyond the first buffer
  };
  for (const Case& c : cases) {
    auto reply = Ask(c.request);
    ASSERT_TRUE(reply) << c.request.substr(0, 60);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->reason, "OK");
    EXPECT_EQ(reply->body, c.body) << c.request.substr(0, 60);
    EXPECT_EQ(reply->Header("content-length"), std::to_string(c.body.size()));
    if (c.body.rfind("Hey!", 0) == 0) {
      EXPECT_EQ(reply->Header("content-type"), "text/html");
    }
  }
  EXPECT_TRUE(WaitForLogged(place_, "Got a GET request for http://myDdlHost:" + std::to_string(port_) + "/ \n"));
}

TEST_F(HttpServer, ProvisioningFileBeforeAnyPostIs404ThenServedAfterEachPost) {
  auto reply = Ask(httptest::Get("/" + std::string(kBase) + ".pdl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "Error: Failed to open 'pdl' file!!\r\n");
  EXPECT_TRUE(WaitForLogged(place_, "Cannot open 'pdl' file!(" + ConfigFile(".pdl") + ")"));

  reply = Ask(httptest::Post("/" + std::string(kBase) + ".pdl", kPdl));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kPdl);  // echoed as received, then stored
  EXPECT_TRUE(WaitForLogged(place_, "New PDL file recieved from BU.\n"));
  EXPECT_EQ(g_newPdlReceived, 1);
  std::string stored = orva_test::ReadFile(ConfigFile(".pdl"));
  EXPECT_NE(stored.find("\t<userAgents>"), std::string::npos) << stored;  // re-indented with tabs

  // Two GETs in a row, then a POST: the file is closed after each GET.
  Client client(port_);
  for (int i = 0; i < 2; ++i) {
    reply = client.Request(httptest::Get("/" + std::string(kBase) + ".pdl"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, stored);
  }
  reply = client.Request(httptest::Post("/again", kPdl));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kPdl);
}

TEST_F(HttpServer, PostIsStoredIn2048ByteChunksAndEchoed) {
  std::string body = "<pdl><!--" + std::string(5000 - 19, 'c') + "--></pdl>\n";
  ASSERT_EQ(body.size(), 5000u);
  auto reply = Ask(httptest::Post("/any/path", body));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("content-length"), "5000");
  EXPECT_EQ(reply->body, body);
  EXPECT_EQ(files_.received_writes(), (std::vector<DWORD>{2048, 2048, 904}));
  EXPECT_TRUE(orva_test::WaitFor([] { return g_newPdlReceived == 1; }));
}

TEST_F(HttpServer, PostWithoutBodyOrNotXml) {
  ASSERT_TRUE(orva_test::WriteFile(ConfigFile(".pdl"), kPdl));
  auto reply = Ask("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(orva_test::ReadFile(ConfigFile(".pdl")), kPdl);
  EXPECT_EQ(g_newPdlReceived, 0);

  const std::string not_xml = "this is <not xml";
  reply = Ask(httptest::Post("/x?kind=text", not_xml));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, not_xml);
  EXPECT_TRUE(orva_test::WaitFor([&] { return orva_test::ReadFile(ConfigFile(".pdl")) == not_xml; }));
  EXPECT_EQ(g_newPdlReceived, 0);
  EXPECT_TRUE(WaitForLogged(place_, "libxml2_format_file"));
  EXPECT_EQ(place_.ReadLog().find("New PDL file recieved from BU."), std::string::npos);
}

TEST_F(HttpServer, OtherVerbsGet503AndTheServerGoesOn) {
  Client client(port_);
  for (const char* verb : {"PUT", "HEAD", "DELETE"}) {
    client.Send(std::string(verb) + " /x.ddl HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    auto reply = client.Read(std::string(verb) == "HEAD");
    ASSERT_TRUE(reply) << verb;
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->reason, "Not Implemented");
    EXPECT_EQ(reply->Header("content-type"), "text/html");
    EXPECT_EQ(reply->body, "");
  }
  EXPECT_TRUE(WaitForLogged(place_, "Got a unknown request for http://h:" + std::to_string(port_) + "/x.ddl \n"));
  auto reply = client.Request(httptest::Get("/x.ddl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kDdl);
}

TEST_F(HttpServer, HalfSentRequestDoesNotHoldUpAnotherClient) {
  Client slow(port_);
  slow.Send("GET /x.ddl HTTP/1.1\r\nHost: h\r\nX-Half: ");
  auto reply = Ask(httptest::Get("/x.ddl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kDdl);
}

TEST_F(HttpServer, ClientLeavingOrStallingMidPostKeepsThePreviousFileAndDelaysNobody) {
  ASSERT_TRUE(Ask(httptest::Post("/p", kPdl)));
  std::string before = orva_test::ReadFile(ConfigFile(".pdl"));
  g_newPdlReceived = 0;
  const std::string half_post = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n<pdl><userAgents>";
  Client stalled(port_);
  stalled.Send(half_post);
  {
    Client leaving(port_);
    leaving.Send(half_post);
  }
  // Leaving in the middle of a response does not stop the server either.
  for (int i = 0; i < 3; ++i) {
    Client impatient(port_);
    impatient.Send(httptest::Get("/x.ddl"));
  }
  auto reply = Ask(httptest::Get("/" + std::string(kBase) + ".pdl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, before);
  reply = Ask(httptest::Get("/x.ddl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kDdl);
  // A body that never arrived whole never reached the server.
  EXPECT_EQ(orva_test::ReadFile(ConfigFile(".pdl")), before);
  EXPECT_TRUE(files_.received_writes().size() <= 1u);  // the first POST's only
  EXPECT_EQ(g_newPdlReceived, 0);
  EXPECT_FALSE(std::filesystem::exists(ConfigFile(".pdl.part")));
}

// Whoever has the echo of a POST finds the new file in place and the flag
// raised: a report right after it runs on the new file.
TEST_F(HttpServer, ThePostedFileIsInPlaceWhenTheEchoArrives) {
  Client client(port_);
  for (const char* aor : {"301", "302", "303"}) {
    std::string body = std::string("<pdl><userAgents><line><aor>") + aor + "</aor></line></userAgents></pdl>";
    g_newPdlReceived = 0;
    auto reply = client.Request(httptest::Post("/p", body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, body);
    EXPECT_NE(orva_test::ReadFile(ConfigFile(".pdl")).find(std::string("<aor>") + aor), std::string::npos);
    EXPECT_EQ(g_newPdlReceived, 1);
  }
}

// A client that reads nothing of a large answer holds up no other client.
TEST_F(HttpServer, ClientThatDoesNotReadALargeFileHoldsUpNobody) {
  const std::string large(24 << 20, 'L');  // not XML: stored as sent
  ASSERT_TRUE(orva_test::WriteFile(ConfigFile(".pdl"), large));
  Client sleepers[] = {Client(port_), Client(port_)};
  for (Client& sleeper : sleepers) sleeper.Send(httptest::Get("/" + std::string(kBase) + ".pdl"));
  Client sleeping_poster(port_);
  sleeping_poster.Send(httptest::Post("/p", large.substr(0, 1 << 20)));
  auto reply = Ask(httptest::Get("/x.ddl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kDdl);
  auto late = sleepers[0].Read();
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->body.size() == large.size() || late->body.size() == 1u << 20);  // before or after the POST
}

// Small limits, so that the cases are quick.
class HttpServerLimits : public HttpServer {
 protected:
  void SetUp() override {
    ::setenv("ORVA_HTTP_MAX_BODY_BYTES", "4096", 1);
    ::setenv("ORVA_HTTP_BODY_TIMEOUT_MS", "300", 1);
    HttpServer::SetUp();
    ::unsetenv("ORVA_HTTP_MAX_BODY_BYTES");
    ::unsetenv("ORVA_HTTP_BODY_TIMEOUT_MS");
  }
};

TEST_F(HttpServerLimits, RefusedBodiesKeepTheStoredFileAndLeaveNoPartialFile) {
  ASSERT_TRUE(Ask(httptest::Post("/p", kPdl)));
  const std::string stored = orva_test::ReadFile(ConfigFile(".pdl"));
  g_newPdlReceived = 0;
  const std::string chunked = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"past the limit", httptest::Post("/p", "<pdl>" + std::string(4096, ' ') + "</pdl>"), 413},
      {"chunks past the limit", chunked + "1001\r\n" + std::string(4097, ' ') + "\r\n0\r\n\r\n", 413},
      {"chunked garbage", chunked + "5\r\n<pdl>\r\nnot-a-size\r\n", 400},
      {"body never ends", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n<pdl>", 408},
  };
  for (const Case& c : cases) {
    httptest::Ending got = httptest::AnswerAndEnd(port_, c.request);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_TRUE(got.closed) << c.name;
  }
  EXPECT_EQ(orva_test::ReadFile(ConfigFile(".pdl")), stored);
  EXPECT_EQ(g_newPdlReceived, 0);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(place_.config_dir()))
    names.push_back(entry.path().filename().string());
  for (const std::string& name : names) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  auto reply = Ask(httptest::Post("/p", std::string(4096, 'x')));  // at the limit
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body.size(), 4096u);
}

TEST_F(HttpServer, UnstorableBodyIsAnswered500AndTheFileKept) {
  ASSERT_TRUE(orva_test::WriteFile(ConfigFile(".pdl"), kPdl));
  files_.refuse_received_file = true;
  auto reply = Ask(httptest::Post("/p", "<pdl/>"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_TRUE(WaitForLogged(place_, "Cannot create temporary file. Error 5 \n"));
  files_.refuse_received_file = false;
  EXPECT_EQ(orva_test::ReadFile(ConfigFile(".pdl")), kPdl);
  EXPECT_EQ(g_newPdlReceived, 0);
  reply = Ask(httptest::Post("/p", "<pdl/>"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The request head (request line, header fields and the blank line after
// them) may have 16384 bytes, as the README says; one more gets 431 without
// reaching the server.
TEST_F(HttpServer, RequestHeadOf16384BytesIsServedAndOneMoreGets431) {
  const std::string start = "GET /x.ddl HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  for (std::size_t size : {16384u, 16385u}) {
    std::string head = start + std::string(size - start.size() - 4, size > 16384 ? 'o' : 'f') + "\r\n\r\n";
    ASSERT_EQ(head.size(), size);
    auto reply = Ask(head);
    ASSERT_TRUE(reply) << size;
    EXPECT_EQ(reply->status, size > 16384 ? 431 : 200) << size;
  }
  EXPECT_TRUE(WaitForLogged(place_, "Got a GET request for http://h:" + std::to_string(port_) + "/x.ddl \n"));
  EXPECT_EQ(place_.ReadLog().find("ooo"), std::string::npos);
}

// A client that shuts down its sending side after its request (an HTTP/1.0
// client, `nc -N`) gets its answer, and the POST is stored.
TEST_F(HttpServer, HalfClosedClientsAreAnsweredAndTheirPostIsStored) {
  Client getter(port_);
  getter.Send("GET /x.ddl HTTP/1.0\r\n\r\n");
  getter.HalfClose();
  auto reply = getter.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kDdl);
  EXPECT_TRUE(getter.ClosedByServer());

  Client poster(port_);
  poster.Send(httptest::Post("/p", kPdl));
  poster.HalfClose();
  reply = poster.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, kPdl);
  EXPECT_TRUE(poster.ClosedByServer());
  EXPECT_NE(orva_test::ReadFile(ConfigFile(".pdl")).find("<aor>201</aor>"), std::string::npos);
  EXPECT_EQ(g_newPdlReceived, 1);
}

// While the server works on one request, another client sends its request;
// then both clients reset their connections. The answer to the first fails
// at once, the second request is never handled, and the next client's is
// served.
TEST_F(HttpServer, RequestsWhoseClientsResetAreDroppedAndTheNextIsServed) {
  files_.HoldNextPdlOpen();
  Client busy(port_);
  busy.Send(httptest::Get("/" + std::string(kBase) + ".pdl"));
  ASSERT_TRUE(files_.WaitUntilHeld());
  Client leaving(port_);
  leaving.Send(httptest::Get("/left-while-waiting.ddl"));
  LetTheIoThreadCatchUp();  // its request is queued
  leaving.Reset();
  busy.Reset();
  LetTheIoThreadCatchUp();  // the resets are seen
  files_.ReleaseHeldOpen();
  EXPECT_TRUE(WaitForLogged(place_, "HttpSendHttpResponse failed with 1229 \n"));
  auto reply = Ask(httptest::Get("/next.ddl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kDdl);
  EXPECT_TRUE(WaitForLogged(place_, "/next.ddl"));
  EXPECT_EQ(place_.ReadLog().find("left-while-waiting"), std::string::npos);
}

// A body in a transfer coding the server does not decode is refused with
// 400 and the connection closed; the stored file stays.
TEST_F(HttpServer, PostInAnUnknownTransferCodingGets400AndTheFileStays) {
  const std::string stored = PostAndStore();
  for (const char* coding : {"gzip", "chunked, gzip"}) {
    httptest::Ending got = httptest::AnswerAndEnd(
        port_, "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " + std::string(coding) +
                   "\r\n\r\n6\r\n<pdl/>\r\n0\r\n\r\n");
    EXPECT_EQ(got.status, 400) << coding;
    EXPECT_TRUE(got.closed) << coding;
  }
  ExpectTheStoredFileKept(stored);
}

// A body that cannot be written, or flushed to the disk where it is the file
// to be stored (one that does not parse is stored as it came), is answered
// 500, and the file stored before stays.
TEST_F(HttpServer, PostWhoseBodyCannotBeWrittenGets500AndTheFileStays) {
  const std::string stored = PostAndStore();
  struct Case {
    std::atomic<bool>* failing;
    std::string body;
  } cases[] = {
      {&files_.fail_received_writes, "<pdl><userAgents><line><aor>999</aor></line></userAgents></pdl>"},
      {&files_.fail_received_flush, "no XML: 999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    *c.failing = true;
    auto reply = Ask(httptest::Post("/p", c.body));
    *c.failing = false;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "");
    ExpectTheStoredFileKept(stored);
  }
  EXPECT_TRUE(WaitForLogged(place_, "Cannot write temporary file. Error 31 \n"));
  auto reply = Ask(httptest::Post("/p", kPdl));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// An echo that the HTTP service cannot take is answered 500 before any
// header of a 200 goes out; the connection is not held.
TEST_F(HttpServer, EchoThatCannotBeTakenIsAnswered500) {
  files_.fail_received_reads = true;
  Client client(port_);
  auto reply = client.Request(httptest::Post("/p", kPdl));
  files_.fail_received_reads = false;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "");
  reply = client.Request(httptest::Get("/x.ddl"));  // the same connection goes on
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kDdl);
}

// Readers see one whole file while posts replace it.
TEST_F(HttpServer, ReadersSeeWholeFilesWhilePostsReplaceThem) {
  const std::string first(30000, 'A'), second(50000, 'B');  // not XML: stored as sent
  ASSERT_TRUE(Ask(httptest::Post("/p", first)));
  ASSERT_TRUE(orva_test::WaitFor([&] { return orva_test::ReadFile(ConfigFile(".pdl")) == first; }));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string content = orva_test::ReadFile(ConfigFile(".pdl"));
      if (content != first && content != second) ++torn;
      ++reads;
    }
  });
  Client client(port_);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(client.Request(httptest::Post("/p", i % 2 ? first : second)));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_GT(reads, 0);
}

// The HTTP service's spool bounded to 100000 bytes: a provisioning file
// larger than that is answered 503, as the service is too busy to hold it;
// small answers go on.
class HttpServerSmallSpool : public HttpServer {
 protected:
  void SetUp() override {
    ::setenv("ORVA_HTTP_MAX_SPOOL_BYTES", "100000", 1);
    HttpServer::SetUp();
    ::unsetenv("ORVA_HTTP_MAX_SPOOL_BYTES");
  }
};

TEST_F(HttpServerSmallSpool, FileLargerThanTheSpoolGets503) {
  ASSERT_TRUE(orva_test::WriteFile(ConfigFile(".pdl"), std::string(100001, 'P')));
  Client client(port_);
  auto reply = client.Request(httptest::Get("/" + std::string(kBase) + ".pdl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "");
  reply = client.Request(httptest::Get("/x.ddl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kDdl);
}

// Under a file-size limit of 1 MiB, with a log already past it, the agent
// starts; a POST of 2 MiB cannot be held: it is answered 500, the stored
// file stays, and the agent goes on serving.
TEST(HttpAgentUnderLimits, PostPastTheFileSizeLimitGets500AndTheAgentGoesOn) {
  orva_test::SampleInstall place;
  ASSERT_TRUE(orva_test::WriteFile(place.log_file(), std::string((1 << 20) + 1, '.')));
  // The body limit above the file-size limit, so that the file system refuses the body.
  std::vector<std::string> environment = place.ChildEnvironment();
  environment.push_back("ORVA_HTTP_MAX_BODY_BYTES=" + std::to_string(4 << 20));
  auto agent = orva_test::AgentUnderFileSizeLimit::Start(ORVA_AGENT_EXE, environment, 1 << 20);
  ASSERT_TRUE(agent) << "no free port";
  Client client(agent->port());
  auto reply = client.Request(httptest::Post("/p", kPdl));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  const std::string stored = orva_test::ReadFile(place.config_dir() + "/" + kBase + ".pdl");

  Client large(agent->port());
  reply = large.Request(httptest::Post("/p", std::string(2 << 20, 'L')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_FALSE(agent->Ended()) << "the agent ended with wait status " << *agent->Ended();

  reply = client.Request(httptest::Get("/" + std::string(kBase) + ".pdl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, stored);
  agent->PressKey();
  auto status = agent->Ended(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
}

TEST(HttpServerSetUp, InitializeResults) {
  orva_test::SampleInstall place;
  CRpHttpServer server;
  EXPECT_EQ(server.threadFunction(2), 1);
  // No device description file yet.
  EXPECT_EQ(server.Initialize(orva_test::FreeTcpPort(), kBase), 1);
  EXPECT_TRUE(WaitForLogged(place, "Cannot open 'ddl' file!(" + place.config_dir() + "/" + kBase + ".ddl)\n"));
}

class RefusingQueue : public httpapi::HttpApiWrapper {
 public:
  RefusingQueue() : HttpApiWrapper(httpapi::Current()) {}
  ULONG CreateRequestQueue(HANDLE*) override { return ERROR_NOT_ENOUGH_MEMORY; }
};

class RefusingThreads : public threads::ThreadsWrapper {
 public:
  RefusingThreads() : ThreadsWrapper(threads::Current()) {}
  HANDLE CreateThread(threads::ThreadEntry, void*) override { return nullptr; }
};

void ExpectInitializeGives(const orva_test::SampleInstall& place, int port, int result, const std::string& logged) {
  CRpHttpServer server;
  EXPECT_EQ(server.Initialize(port, kBase), result);
  EXPECT_TRUE(WaitForLogged(place, logged));
}

TEST(HttpServerSetUp, QueuePortAndThreadFailures) {
  orva_test::SampleInstall place;
  ASSERT_TRUE(orva_test::WriteFile(place.config_dir() + "/" + kBase + ".ddl", kDdl));
  RefusingQueue refusing_queue;
  httpapi::SetCurrent(&refusing_queue);
  ExpectInitializeGives(place, orva_test::FreeTcpPort(), 2, "HttpCreateHttpHandle failed with 8 \n");
  httpapi::SetCurrent(nullptr);

  httptest::asio::io_context io;
  httptest::asio::ip::tcp::acceptor holder(io, {httptest::asio::ip::make_address("127.0.0.1"), 0});
  ExpectInitializeGives(place, holder.local_endpoint().port(), 3, "HttpAddUrl failed with return code 183 \n");

  RefusingThreads refusing_threads;
  threads::SetCurrent(&refusing_threads);
  int result = 3;  // a free port taken by another program in between gives 3: another one is tried
  for (int attempt = 0; attempt < 20 && result == 3; ++attempt) {
    CRpHttpServer server;
    result = server.Initialize(orva_test::FreeTcpPort(), kBase);
  }
  EXPECT_EQ(result, 4);
  EXPECT_TRUE(WaitForLogged(place, "Failed to create Rx thread!!\n"));
  threads::SetCurrent(nullptr);
}

TEST(WideSearch, CaseInsensitiveOccurrence) {
  const wchar_t* text = L"http://host:8888/Orvanta.DDL";
  EXPECT_EQ(wcsistr(text, L"ddl"), text + 25);
  EXPECT_EQ(wcsistr(text, L"HOST"), text + 7);
  EXPECT_EQ(wcsistr(text, L""), text);
  EXPECT_EQ(wcsistr(text, L"pdl"), nullptr);
  EXPECT_EQ(wcsistr(nullptr, L"x"), nullptr);
  EXPECT_EQ(wcsistr(text, nullptr), nullptr);
}

}  // namespace
