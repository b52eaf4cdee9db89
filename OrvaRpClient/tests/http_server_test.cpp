// The agent's HTTP server over real loopback connections, on a sample
// install: what the base unit fetches and posts, and what a misbehaving
// client must not break.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// Records the sizes written to the file that receives a posted body, and
// can refuse to create it.
class WatchedFiles : public files::FilesWrapper {
 public:
  WatchedFiles() : FilesWrapper(files::Current()) {}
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (EndsWith(paths_[file], L".pdl.part")) received_writes_.push_back(size);
    }
    return target()->Write(file, data, size, written);
  }
  std::vector<DWORD> received_writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_writes_;
  }
  std::atomic<bool> refuse_received_file{false};

 private:
  std::mutex mutex_;
  std::map<HANDLE, std::wstring> paths_;
  std::vector<DWORD> received_writes_;
};

class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    g_newPdlReceived = 0;
    ASSERT_TRUE(orva_test::WriteFile(ConfigFile(".ddl"), kDdl));
    files::SetCurrent(&files_);
    for (int attempt = 0; attempt < 20 && !server_; ++attempt) {
      port_ = orva_test::FreeTcpPort();
      server_ = std::make_unique<CRpHttpServer>();
      int result = server_->Initialize(port_, kBase);
      if (result != 0) server_.reset();
      ASSERT_TRUE(result == 0 || result == 3) << result;
    }
    ASSERT_TRUE(server_);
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
    Client client(port_);
    auto reply = client.Request(c.request);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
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

TEST_F(HttpServer, OversizedHeadersGet431WithoutReachingTheServer) {
  auto reply = Ask(httptest::Get("/x.ddl", "X-Fill: " + std::string(17 * 1024, 'f') + "\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_EQ(place_.ReadLog().find("X-Fill"), std::string::npos);
  reply = Ask(httptest::Get("/x.ddl"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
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
  ExpectInitializeGives(place, orva_test::FreeTcpPort(), 4, "Failed to create Rx thread!!\n");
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
