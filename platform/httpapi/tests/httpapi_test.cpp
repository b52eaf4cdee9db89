// The request queue: prefixes, the request record, responses from memory
// and from files, bodies in chunks, and what the caller may and may not
// send.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "files/files.h"
#include "http_queue_fixture.h"
#include "win32/text.h"

namespace {

using namespace httpapi_test;

TEST_F(HttpQueue, PrefixFormsPortsAndClashes) {
  // Each entry breaks one rule: port 0 and 65536 lie outside 1 to 65535, "8x8" is not a number,
  // then come a missing final slash, the https scheme, a named host in place of "+", and an empty
  // string.
  for (const wchar_t* bad : {L"http://+:0/", L"http://+:65536/", L"http://+:8x8/", L"http://+:8080",
                             L"https://+:8080/", L"http://example.com:8080/", L""}) {
    EXPECT_EQ(api()->AddUrl(queue_, bad), ERROR_INVALID_PARAMETER) << win32::Narrow(bad);
  }
  // The fixture has already put this prefix on queue_, so even the queue that holds it is refused
  // a second time.
  EXPECT_EQ(api()->AddUrl(queue_, Prefix(port_).c_str()), ERROR_ALREADY_EXISTS);

  HANDLE other = nullptr;
  ASSERT_EQ(api()->CreateRequestQueue(&other), 0u);
  EXPECT_EQ(api()->AddUrl(other, Prefix(port_).c_str()), ERROR_ALREADY_EXISTS);  // port in use
  // Removal gives the port up at once. The repeated call finds nothing, and the other queue can
  // then take the same prefix, which it was refused three lines earlier.
  ASSERT_EQ(api()->RemoveUrl(queue_, Prefix(port_).c_str()), 0u);
  EXPECT_EQ(api()->RemoveUrl(queue_, Prefix(port_).c_str()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(api()->AddUrl(other, Prefix(port_).c_str()), 0u);  // free again
  EXPECT_EQ(api()->CloseRequestQueue(other), 0u);
  EXPECT_EQ(api()->AddUrl(other, Prefix(port_).c_str()), ERROR_INVALID_HANDLE);
}

TEST_F(HttpQueue, RequestRecordAndKeepAliveResponses) {
  Client client(port_);
  // The target carries an escape on both sides of the question mark, and the Host header names a
  // port other than the one listened on, so the checks below can tell which source each field is
  // built from.
  client.Send("GET /dir/a%20b.DDL?x=1&y=%41 HTTP/1.1\r\nHost: gw.local:1234\r\nX-Probe: yes\r\n\r\n");
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.verb, httpapi::Verb::Get);
  std::wstring port = std::to_wstring(port_);
  // The host name comes from the Host header but the port from the listener, so 1234 is gone. In
  // the path %20 becomes a space, while %41 in the query stays escaped.
  EXPECT_EQ(got.full_url, L"http://gw.local:" + port + L"/dir/a b.DDL?x=1&y=%41");
  EXPECT_EQ(got.host, L"gw.local");
  EXPECT_EQ(got.path, L"/dir/a b.DDL");
  EXPECT_EQ(got.query, L"?x=1&y=%41");
  // The raw form is the request target exactly as sent, in narrow characters and with both escapes
  // kept.
  EXPECT_EQ(got.raw_url, "/dir/a%20b.DDL?x=1&y=%41");
  EXPECT_EQ(got.headers["X-Probe"], "yes");
  EXPECT_EQ(got.remote, "127.0.0.1");
  EXPECT_FALSE(got.more_body);
  EXPECT_GT(got.bytes_received, 60u);
  ASSERT_EQ(Answer(got.id, 200, "Fine As Given", "hello", "text/html"), 0u);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->reason, "Fine As Given");
  EXPECT_EQ(reply->Header("content-type"), "text/html");
  EXPECT_EQ(reply->Header("content-length"), "5");
  EXPECT_EQ(reply->body, "hello");
  EXPECT_TRUE(reply->keep_alive);

  // The same connection carries the next request; no body still has a length.
  client.Send(httptest::Get("/second"));
  got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/second");
  EXPECT_TRUE(got.query.empty());
  ASSERT_EQ(Answer(got.id, 503, "Not Implemented", ""), 0u);
  reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  // On a connection that stays open, the explicit zero tells the client that the response is
  // complete; without it the client could not know where the next one begins.
  EXPECT_EQ(reply->Header("content-length"), "0");
}

// Requests sent in one write arrive together: each is handed to the caller
// and answered, in the order sent, the connection left open after them.
TEST_F(HttpQueue, SmallPipelinedRequestsInOneWriteAreEachAnsweredInOrder) {
  struct Case {
    const char* name;
    std::string requests;
    std::vector<std::wstring> paths;
  } cases[] = {
      {"two GETs", httptest::Get("/one") + httptest::Get("/two"), {L"/one", L"/two"}},
      {"a POST, then a GET", httptest::Post("/one", "body") + httptest::Get("/two"), {L"/one", L"/two"}},
      {"three GETs", httptest::Get("/one") + httptest::Get("/two") + httptest::Get("/three"),
       {L"/one", L"/two", L"/three"}},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.Send(c.requests);
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      Received got = Receive();
      ASSERT_EQ(got.result, 0u) << c.name << ", request " << i;
      EXPECT_EQ(got.path, c.paths[i]) << c.name;
      std::string body;
      // The POST body has to be read past before the answer, and must not swallow the GET that
      // follows it in the same write. The plain GETs have no body and skip this.
      if (got.more_body) ReceiveBody(got.id, &body);
      // The index in the answer ties each reply to its request, so swapped replies would show:
      // "answer 0" has to belong to /one.
      ASSERT_EQ(Answer(got.id, 200, "OK", "answer " + std::to_string(i)), 0u) << c.name;
      auto reply = client.Read();
      ASSERT_TRUE(reply) << c.name << ", request " << i;
      EXPECT_EQ(reply->body, "answer " + std::to_string(i)) << c.name;
    }
  }
}

TEST_F(HttpQueue, HeadGetsHeadersOnlyAndFileBodiesAreSentWhole) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  fs::path file = fs::temp_directory_path() / ("httpapi-body-" + std::to_string(::getpid()));
  std::string content(40000, 'z');
  // The different tail makes a body cut short or padded with more of the same letter visible; the
  // full size is 40003 bytes.
  content += "end";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading below.
  std::ofstream(file, std::ios::binary) << content;
  HANDLE handle = files::Current()->OpenForReading(win32::Widen(file.string()).c_str());
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);

  Client client(port_);
  for (const char* verb : {"HEAD", "GET"}) {
    client.Send(std::string(verb) + " /file HTTP/1.1\r\nHost: h\r\n\r\n");
    Received got = Receive();
    ASSERT_EQ(got.result, 0u);
    httpapi::Response response{};
    response.status_code = 200;
    response.reason = "OK";
    response.reason_length = 2;
    ULONG sent = 0;
    // No Content-Length is given here, yet the reply must carry 40003. The headers therefore
    // cannot go out until the final body call, the one without the more-data flag, has made the
    // size known.
    ASSERT_EQ(api()->SendHttpResponse(queue_, got.id, httpapi::kSendFlagMoreData, &response, &sent), 0u);
    httpapi::DataChunk chunk{};
    chunk.type = httpapi::DataChunkType::FromFileHandle;
    chunk.starting_offset = 0;
    // The length means from the starting offset to the end of the file, so the sender has to take
    // the real size from the file itself.
    chunk.length = httpapi::kByteRangeToEof;
    chunk.file_handle = handle;
    ASSERT_EQ(api()->SendResponseEntityBody(queue_, got.id, 0, 1, &chunk, &sent), 0u);
    // A HEAD reply announces 40003 bytes and carries none, so the reader must be told not to wait
    // for a body.
    auto reply = client.Read(std::string(verb) == "HEAD");
    ASSERT_TRUE(reply) << verb;
    EXPECT_EQ(reply->Header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(reply->body, std::string(verb) == "HEAD" ? "" : content);
  }
  // The test keeps ownership of the handle: sending does not close it, which lets one handle serve
  // both verbs. It is closed once both replies have been read.
  files::Current()->Close(handle);
  fs::remove(file);
}

TEST_F(HttpQueue, SmallBufferGives234ThenTheSameRequestById) {
  Client client(port_);
  std::string long_header(3000, 'h');
  client.Send(httptest::Get("/big", "X-Long: " + long_header + "\r\n"));
  // The buffer holds the fixed record and 100 bytes more, which is too little for the 3000-byte
  // header. The call must still report the id, since that is the key for asking again.
  Received first = Receive(sizeof(Request) + 100);
  ASSERT_EQ(first.result, ERROR_MORE_DATA);
  EXPECT_NE(first.id, 0u);
  EXPECT_GT(first.bytes_received, 3000u);
  // A buffer smaller than the fixed record is a caller's error, not a case of more data. It must
  // leave the request waiting, because the next call fetches it by the same id.
  EXPECT_EQ(Receive(static_cast<ULONG>(sizeof(Request)) - 1, first.id).result, ERROR_INVALID_PARAMETER);
  // The byte count from the failed call is the size needed, so a buffer of exactly that size must
  // be enough.
  Received again = Receive(static_cast<ULONG>(first.bytes_received), first.id);
  ASSERT_EQ(again.result, 0u);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.headers["X-Long"], long_header);
  ASSERT_EQ(Answer(again.id, 200, "OK", "x"), 0u);
  EXPECT_TRUE(client.Read());
}

TEST_F(HttpQueue, ChunkedBodyAfter100ContinueArrivesWholeBeforeTheRequest) {
  Client client(port_);
  client.Send(
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer has to be read before the body is sent: it shows that the server invites
  // the body by itself, before any call to Receive.
  auto interim = client.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  client.Send("5\r\nhello\r\n");
  client.Send("6\r\n world\r\n0\r\n\r\n");
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_TRUE(got.more_body);
  std::string body;
  // Reading with a size of 4 needs at least three calls for the 11 bytes, and the pieces do not
  // line up with the chunks of 5 and 6 on the wire. End of file is the normal end of the loop.
  EXPECT_EQ(ReceiveBody(got.id, &body, 4), ERROR_HANDLE_EOF);
  EXPECT_EQ(body, "hello world");
  ULONG none = 0;
  char byte;
  // Once the body is used up, a further read reports the end again, and the request can still be
  // answered.
  EXPECT_EQ(api()->ReceiveRequestEntityBody(queue_, got.id, 0, &byte, 1, &none), ERROR_HANDLE_EOF);
  ASSERT_EQ(Answer(got.id, 200, "OK", body), 0u);
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello world");
}

// "100 Continue" goes only to an HTTP/1.1 request that asks for it: HTTP/1.0
// has no interim answers, and its clients take the first answer as the
// final one.
TEST_F(HttpQueue, OnlyHttp11RequestsGet100Continue) {
  struct Case {
    const char* name;
    std::string head;
    bool continue_owed;
  } cases[] = {
      {"HTTP/1.1", "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", true},
      {"HTTP/1.0", "POST /up HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false},
      {"HTTP/1.0 keep-alive",
       "POST /up HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\nExpect: 100-Continue\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    Client client(port_);
    // The body follows the head at once, without waiting for an invitation, so the HTTP/1.1 case
    // also shows that the interim answer is sent when the body is already on its way.
    client.Send(c.head + "hello");
    Received got = Receive();
    ASSERT_EQ(got.result, 0u) << c.name;
    std::string body;
    EXPECT_EQ(ReceiveBody(got.id, &body), ERROR_HANDLE_EOF) << c.name;
    EXPECT_EQ(body, "hello") << c.name;
    ASSERT_EQ(Answer(got.id, 200, "OK", "done"), 0u) << c.name;
    auto reply = client.Read();
    ASSERT_TRUE(reply) << c.name;
    // When owed, the interim answer comes first and a second read gets the final one. In the
    // HTTP/1.0 cases the first read must already give 200, so a stray 100 fails the status check
    // below.
    if (c.continue_owed) {
      EXPECT_EQ(reply->status, 100) << c.name;
      reply = client.Read();
      ASSERT_TRUE(reply) << c.name;
    }
    EXPECT_EQ(reply->status, 200) << c.name;
    EXPECT_EQ(reply->body, "done") << c.name;
  }
}

// A body larger than the memory bound goes through the temporary file.
TEST_F(HttpQueue, LargeBodyIsReceivedWholeInChunks) {
  std::string sent;
  // Counting numbers make the content differ from place to place, so a lost, repeated or swapped
  // piece shows up in the comparison.
  for (int i = 0; sent.size() < 300000; ++i) sent += std::to_string(i) + ",";
  Client client(port_);
  client.Send(httptest::Post("/big", sent));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  std::string body;
  EXPECT_EQ(ReceiveBody(got.id, &body, 7000), ERROR_HANDLE_EOF);
  EXPECT_EQ(body, sent);
  Answer(got.id, 200, "OK", "");
  EXPECT_TRUE(client.Read());
}

// A response the caller gives is written out by the I/O side: a client that
// reads nothing holds up neither the caller nor other clients.
TEST_F(HttpQueue, ClientThatDoesNotReadALargeResponseHoldsUpNobody) {
  Client sleeper(port_);
  sleeper.Send(httptest::Get("/large"));
  Received large = Receive();
  ASSERT_EQ(large.result, 0u);
  // The body is 32 MiB, far more than socket buffers usually take, so a call that waited for the
  // client would not return. It runs on a thread of its own so that the wait for it can be
  // bounded.
  auto answered = std::async(std::launch::async, [&] { return Answer(large.id, 200, "OK", std::string(32 << 20, 'L')); });
  ASSERT_EQ(answered.wait_for(httptest::kWait), std::future_status::ready);
  EXPECT_EQ(answered.get(), 0u);

  // This has to come before the sleeper reads, while its response is still stuck, or it would
  // prove nothing about other clients.
  ServeQuickGet();
  auto late = sleeper.Read();  // the sleeper wakes up and still gets it whole
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body.size(), 32u << 20);
}

// The Content-Length the caller gives is what the peer waits for: a body of
// another size is refused, as the system's API refuses it.
TEST_F(HttpQueue, ContentLengthMustMatchTheBodySent) {
  struct Case {
    const char* name;
    const char* length;
    // An empty first entry stands for a call with headers and no chunk. Results run parallel to
    // the sends, and a case stops at its first refusal.
    std::vector<std::string> sends;  // the last one ends the response
    std::vector<ULONG> results;
    bool refused_before_sending = false;  // the request can still be answered
  } cases[] = {
      {"one send, body shorter", "10", {"hello"}, {ERROR_INVALID_PARAMETER}},
      {"one send, body longer", "3", {"hello"}, {ERROR_INVALID_PARAMETER}},
      {"not a number", "1x", {"hello"}, {ERROR_INVALID_PARAMETER}, true},
      {"more data goes past it", "4", {"", "hello"}, {0, ERROR_INVALID_PARAMETER}},
      {"last send ends short", "10", {"", "hello", "!"}, {0, 0, ERROR_INVALID_PARAMETER}},
      {"adds up", "6", {"", "hello", "!"}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.Send(httptest::Get("/x"));
    Received got = Receive();
    ASSERT_EQ(got.result, 0u) << c.name;
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      httpapi::DataChunk chunk{};
      chunk.type = httpapi::DataChunkType::FromMemory;
      chunk.buffer = c.sends[i].data();
      chunk.buffer_length = static_cast<ULONG>(c.sends[i].size());
      USHORT chunks = c.sends[i].empty() ? 0 : 1;
      ULONG flags = i + 1 < c.sends.size() ? httpapi::kSendFlagMoreData : 0;
      ULONG sent = 0, result;
      if (i == 0) {
        httpapi::Response response{};
        response.status_code = 200;
        response.reason = "OK";
        response.reason_length = 2;
        // The value is passed as a pointer with its length, so the case's text must stay alive
        // during the call. It is sent as text, which is how "1x" can get this far.
        response.known_headers[httpapi::kHeaderContentLength] = {static_cast<USHORT>(std::strlen(c.length)), c.length};
        response.entity_chunk_count = chunks;
        response.entity_chunks = &chunk;
        result = api()->SendHttpResponse(queue_, got.id, flags, &response, &sent);
      } else {
        result = api()->SendResponseEntityBody(queue_, got.id, flags, chunks, &chunk, &sent);
      }
      EXPECT_EQ(result, c.results[i]) << c.name << ", send " << i;
      if (result != 0) break;
    }
    if (c.results.back() == 0) {
      auto reply = client.Read();
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->body, "hello!");
    } else if (c.refused_before_sending) {
      EXPECT_EQ(Answer(got.id, 200, "OK", "late"), 0u) << c.name;
      EXPECT_TRUE(client.Read()) << c.name;
    } else {
      // A wrong body size gives up the connection, even when headers and body came in one call; a
      // later answer to that id is refused. Only the malformed number above leaves the request
      // open.
      EXPECT_EQ(Answer(got.id, 200, "OK", "late"), ERROR_CONNECTION_INVALID) << c.name;
      EXPECT_FALSE(client.Read()) << c.name;  // no whole response, and the connection ends
    }
  }
}

// A response body that cannot be taken (a file that cannot be read here)
// leaves a request that has sent nothing to be answered otherwise; once the
// headers are out, the response is given up with its connection, so the
// client is not left waiting for the rest. Nothing stays open after either.
TEST_F(HttpQueue, BodyThatCannotBeTakenLeavesTheRequestAnswerableOrEndsItsConnection) {
  // The count is taken before any client connects, so that everything opened by the two parts
  // below must be closed again to reach it.
  const std::size_t descriptors = OpenDescriptors();
  httpapi::DataChunk unreadable{};
  unreadable.type = httpapi::DataChunkType::FromFileHandle;
  unreadable.length = httpapi::kByteRangeToEof;
  unreadable.file_handle = reinterpret_cast<HANDLE>(std::intptr_t{987654});
  httpapi::Response response{};
  response.status_code = 200;
  response.reason = "OK";
  response.reason_length = 2;
  // The length is stated up front so that in the second part the headers can go out before the
  // body is known.
  response.known_headers[httpapi::kHeaderContentLength] = {2, "10"};
  ULONG sent = 0;
  {
    Client client(port_);
    client.Send(httptest::Get("/whole"));
    Received got = Receive();
    ASSERT_EQ(got.result, 0u);
    response.entity_chunk_count = 1;
    response.entity_chunks = &unreadable;
    // The test asks for some error and does not fix the code. What matters is that nothing was
    // sent, so the 500 below can still take its place.
    EXPECT_NE(api()->SendHttpResponse(queue_, got.id, 0, &response, &sent), 0u);
    ASSERT_EQ(Answer(got.id, 500, "Internal Server Error", ""), 0u);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
  }
  {
    Client client(port_);
    client.Send(httptest::Get("/in-parts"));
    Received got = Receive();
    ASSERT_EQ(got.result, 0u);
    // With a count of zero the chunk pointer left over from the first part is not used.
    response.entity_chunk_count = 0;
    ASSERT_EQ(api()->SendHttpResponse(queue_, got.id, httpapi::kSendFlagMoreData, &response, &sent), 0u);
    EXPECT_NE(api()->SendResponseEntityBody(queue_, got.id, 0, 1, &unreadable, &sent), 0u);
    EXPECT_FALSE(client.Read());  // the headers, then the end
    EXPECT_EQ(Answer(got.id, 500, "Internal Server Error", ""), ERROR_CONNECTION_INVALID);
  }
  // The server's side of a connection is closed on another thread, some time after the client
  // leaves, so the count is polled and not compared once.
  EXPECT_TRUE(httptest::WaitUntil([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

TEST_F(HttpQueue, ClosingTheQueueEndsAPendingReceive) {
  std::thread closer([&] {
    // The pause lets the main thread get into Receive first. A receive begun after the close would
    // find an invalid handle instead of being aborted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    api()->CloseRequestQueue(queue_);
  });
  EXPECT_EQ(Receive().result, ERROR_OPERATION_ABORTED);
  // Joining first makes sure that the close has returned, so the next receive meets a closed queue
  // and not one that is still closing.
  closer.join();
  EXPECT_EQ(Receive().result, ERROR_INVALID_HANDLE);
  queue_ = nullptr;
}

// With no descriptor left, a waiting connection cannot be accepted: the
// server pauses between attempts instead of spinning, and takes the
// connection once descriptors are free again.
TEST_F(HttpQueue, AcceptWithoutDescriptorsBacksOffAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made before the table is full
  ASSERT_GE(client, 0);
  FullDescriptorTable table;
  ASSERT_TRUE(table.full());
  // The kernel completes the handshake from the listen backlog, so connecting works although the
  // server cannot accept yet. The connection then stays pending, which is what would set a
  // careless accept loop spinning.
  bool connected = Connect(client, port_);

  // Over a stretch of wall time, a spinning accept would take a whole core.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::getrusage(RUSAGE_SELF, &after);
  auto wall = std::chrono::steady_clock::now() - start;
  // Descriptors are given back before any further check, so that the server can accept and a
  // failing assertion does not have to report with a full table.
  table.Release();
  ASSERT_TRUE(connected);
  // User and system time are added, since a loop of failing accept calls spends much of its time
  // in the kernel. The usage covers all threads of the process.
  auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  // With about 500 ms of wall time the limit is about 250 ms of processor time; one spinning
  // thread would use close to the whole 500.
  EXPECT_LT(cpu(after) - cpu(before), wall / 2);

  const std::string request = httptest::Get("/after");
  // MSG_NOSIGNAL turns a connection already closed by the peer into a failed send, where SIGPIPE
  // would end the whole test process.
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  Received got = Receive();
  ASSERT_EQ(got.result, 0u);
  EXPECT_EQ(got.path, L"/after");
  ASSERT_EQ(Answer(got.id, 200, "OK", "a"), 0u);
  std::string reply = ReadHead(client);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  ::close(client);
}

}  // namespace
