// What a POST leaves on the disk and what it is answered, over real
// loopback connections and files: 5xx (or no answer) means the stored
// provisioning file and the flag are as they were, 200 means the file is
// stored and on the disk.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../platform/httpapi/tests/http_test_client.h"
#include "CRpHttpServer.h"
#include "OrvaRpClient.h"
#include "XmlFileHandler.h"
#include "agent_http_server.h"
#include "agent_under_limits.h"
#include "files/files.h"
#include "httpapi/httpapi.h"
#include "sample_install.h"
#include "win32/last_error.h"
#include "win32/text.h"
#include "xml_samples.h"

namespace {

using httptest::Client;

const char kBase[] = "orvanta-40917";
const char kPdl[] = "<?xml version=\"1.0\"?>\n<pdl><userAgents><line><aor>201</aor></line></userAgents></pdl>\n";
const char kOtherPdl[] = "<pdl><userAgents><line><aor>999</aor></line></userAgents></pdl>";

// A file's name, with the random part of a re-indented copy's name left out.
std::string NameOf(const std::wstring& path) {
  std::string name = std::filesystem::path(win32::Narrow(path)).filename();
  return name.rfind(".new-", 0) == 0 ? ".new-*" : name;
}

const char kNoStep[] = "none";

// Records the flushes, replacements and folder flushes of the configuration
// folder's files in order, and can make one of them, or the reads of one
// file, fail.
class DiskSteps : public files::FilesWrapper {
 public:
  DiskSteps() : FilesWrapper(files::Current()) {}

  HANDLE OpenForReading(const wchar_t* path) override { return Named(target()->OpenForReading(path), path); }
  HANDLE CreateAlways(const wchar_t* path) override { return Named(target()->CreateAlways(path), path); }
  bool Flush(HANDLE file) override {
    return Step("flush " + NameOfHandle(file)) && target()->Flush(file);
  }
  bool ReadAt(HANDLE file, std::uint64_t offset, void* buffer, DWORD size, DWORD* read) override {
    if (Fails("read " + NameOfHandle(file))) return false;
    return target()->ReadAt(file, offset, buffer, size, read);
  }
  bool Replace(const wchar_t* from, const wchar_t* to) override {
    return Step("replace " + NameOf(from) + " " + NameOf(to)) && target()->Replace(from, to);
  }
  bool FlushFolderOf(const wchar_t* path) override {
    return Step("flush-folder " + NameOf(path)) && target()->FlushFolderOf(path);
  }

  // The step (as recorded, or "read <name>") that fails from now on.
  void FailAt(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = step;
  }
  std::vector<std::string> TakeSteps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(steps_, {});
  }

 private:
  HANDLE Named(HANDLE file, const wchar_t* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file != INVALID_HANDLE_VALUE) names_[file] = NameOf(path);
    return file;
  }
  std::string NameOfHandle(HANDLE file) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = names_.find(file);
    return it == names_.end() ? "" : it->second;
  }
  // Records the step; false when it is to fail.
  bool Step(const std::string& step) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      steps_.push_back(step);
    }
    return !Fails(step);
  }
  // A device error, as a full disk gives.
  bool Fails(const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (step != failing_) return false;
    win32::SetLastError(31);
    return true;
  }

  std::mutex mutex_;
  std::map<HANDLE, std::string> names_;
  std::vector<std::string> steps_;
  std::string failing_ = kNoStep;
};

// Can find the spool at its bound when a response carries a body, and then
// does what the server does: answers a bare 503 in its place.
class FullSpool : public httpapi::HttpApiWrapper {
 public:
  FullSpool() : HttpApiWrapper(httpapi::Current()) {}
  ULONG SendHttpResponse(HANDLE queue, httpapi::RequestId id, ULONG flags, const httpapi::Response* response,
                         ULONG* bytes_sent) override {
    if (full && response->entity_chunk_count > 0) {
      static constexpr char kReason[] = "Service Unavailable";
      httpapi::Response bare{};
      bare.status_code = 503;
      bare.reason = kReason;
      bare.reason_length = sizeof kReason - 1;
      target()->SendHttpResponse(queue, id, 0, &bare, bytes_sent);
      return httpapi::ERROR_NOT_ENOUGH_QUOTA;
    }
    return target()->SendHttpResponse(queue, id, flags, response, bytes_sent);
  }
  std::atomic<bool> full{false};
};

class PostStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    g_newPdlReceived = 0;
    ASSERT_TRUE(orva_test::WriteFile(ConfigFile(".ddl"), "<ddl/>"));
    files::SetCurrent(&disk_);
    httpapi::SetCurrent(&spool_);
    int result = 0;
    server_ = orva_test::StartHttpServer(kBase, &port_, &result);
    ASSERT_TRUE(server_) << result;
  }
  void TearDown() override {
    server_.reset();
    httpapi::SetCurrent(nullptr);
    files::SetCurrent(nullptr);
  }

  std::string ConfigFile(const std::string& suffix) const { return place_.config_dir() + "/" + kBase + suffix; }
  std::vector<std::string> ConfigNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(place_.config_dir()))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Posts kPdl and gives the file as stored, with the flag lowered again.
  std::string PostAndStore() {
    auto reply = Client(port_).Request(httptest::Post("/p", kPdl));
    EXPECT_TRUE(reply && reply->status == 200);
    g_newPdlReceived = 0;
    disk_.TakeSteps();
    return orva_test::ReadFile(ConfigFile(".pdl"));
  }
  // The stored file as it was, no flag, and no file left beside it. An
  // answer the server gives in place of a send that failed can reach the
  // client before the agent has removed the received file, so that file's
  // going is awaited.
  void ExpectNothingChanged(const std::string& stored, const std::vector<std::string>& names) {
    EXPECT_EQ(orva_test::ReadFile(ConfigFile(".pdl")), stored);
    EXPECT_EQ(g_newPdlReceived, 0);
    httptest::WaitUntil([&] { return ConfigNames() == names; });
    EXPECT_EQ(ConfigNames(), names);
  }

  orva_test::SampleInstall place_;
  DiskSteps disk_;
  FullSpool spool_;
  std::unique_ptr<CRpHttpServer> server_;
  int port_ = 0;
};

// Whatever fails before the answer, the answer is 5xx and nothing changed;
// the next POST is stored.
TEST_F(PostStorage, StepThatFailsBeforeTheAnswerGets5xxAndChangesNothing) {
  const std::string stored = PostAndStore();
  const std::vector<std::string> names = ConfigNames();
  struct Case {
    const char* name;
    std::string failing;  // "": the spool is at its bound
    int status;
    std::string body = kOtherPdl;
  } cases[] = {
      {"the re-indented copy cannot be flushed", "flush .new-*", 500},
      {"the re-indented copy cannot take its name", "replace .new-* orvanta-40917.pdl.part", 500},
      {"a body that does not parse cannot be flushed", "flush orvanta-40917.pdl.part", 500, "plain text"},
      {"the echo cannot be read", "read orvanta-40917.pdl.part", 500},
      {"the echo finds the spool at its bound", "", 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.FailAt(c.failing.empty() ? kNoStep : c.failing);
    spool_.full = c.failing.empty();
    auto reply = Client(port_).Request(httptest::Post("/p", c.body));
    disk_.FailAt(kNoStep);
    spool_.full = false;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, "");
    ExpectNothingChanged(stored, names);
  }
  auto reply = Client(port_).Request(httptest::Post("/p", kOtherPdl));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(orva_test::ReadFile(ConfigFile(".pdl")).find("<aor>999</aor>"), std::string::npos);
}

// The 200 goes out once the file that becomes the stored one and then its
// folder have been flushed, each once: the re-indented copy, or the body as
// it came when it does not parse; the one folder flush follows both moves. A
// stored file that cannot be put in place gets 500; one in place whose
// folder cannot be flushed is stored all the same (200).
TEST_F(PostStorage, StoredFileAndItsFolderReachTheDiskBeforeThe200) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> steps;
  } cases[] = {
      {"XML, re-indented", kPdl,
       {"flush .new-*", "replace .new-* orvanta-40917.pdl.part", "replace orvanta-40917.pdl.part orvanta-40917.pdl",
        "flush-folder orvanta-40917.pdl"}},
      {"not XML, stored as sent", "plain text",
       {"flush orvanta-40917.pdl.part", "replace orvanta-40917.pdl.part orvanta-40917.pdl",
        "flush-folder orvanta-40917.pdl"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk_.TakeSteps();
    auto reply = Client(port_).Request(httptest::Post("/p", c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(disk_.TakeSteps(), c.steps);
  }

  const std::string stored = PostAndStore();
  const std::vector<std::string> names = ConfigNames();
  disk_.FailAt("replace orvanta-40917.pdl.part orvanta-40917.pdl");
  auto refused = Client(port_).Request(httptest::Post("/p", kOtherPdl));
  disk_.FailAt(kNoStep);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500) << "not stored";
  ExpectNothingChanged(stored, names);

  // In place, its content on the disk, its name perhaps not yet: stored.
  disk_.FailAt("flush-folder orvanta-40917.pdl");
  auto stored_anyway = Client(port_).Request(httptest::Post("/p", kOtherPdl));
  disk_.FailAt(kNoStep);
  ASSERT_TRUE(stored_anyway);
  EXPECT_EQ(stored_anyway->status, 200);
  EXPECT_NE(orva_test::ReadFile(ConfigFile(".pdl")).find("<aor>999</aor>"), std::string::npos);
  EXPECT_EQ(g_newPdlReceived, 1);
  auto reply = Client(port_).Request(httptest::Get("/x.ddl"));  // the server goes on
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// An empty body is a POST without a body, in either framing.
TEST_F(PostStorage, EmptyBodyInEitherFramingKeepsTheStoredFile) {
  const std::string stored = PostAndStore();
  const std::vector<std::string> names = ConfigNames();
  const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\n";
  for (const std::string& request : {head + "Content-Length: 0\r\n\r\n",
                                     head + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                                     head + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: t\r\n\r\n"}) {
    SCOPED_TRACE(request);
    Client client(port_);
    auto reply = client.Request(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "");
    ExpectNothingChanged(stored, names);
    reply = client.Request(httptest::Get("/" + std::string(kBase) + ".pdl"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, stored);
  }
}

std::string PdlWithAttributes(std::size_t count) {
  std::string line = "<line";
  for (std::size_t i = 0; i < count; ++i) line += " a" + std::to_string(i) + "=\"\"";
  return "<pdl><userAgents>" + line + "><aor>777</aor></line></userAgents></pdl>";
}

// A document with more attributes on one element than the bound is taken as
// not parsing, counted before any parse, then refused (400) and nothing is
// written or stored; one at the bound is stored as any provisioning file.
TEST_F(PostStorage, ElementWithMoreAttributesThanTheBoundIsRefusedUnparsed) {
  const std::string stored = PostAndStore();
  const std::vector<std::string> names = ConfigNames();
  std::size_t mark = place_.ReadLog().size();
  auto reply = Client(port_).Request(httptest::Post("/p", PdlWithAttributes(kMostAttributesPerElement + 1)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  ExpectNothingChanged(stored, names);
  std::string log = place_.ReadLog().substr(mark);
  EXPECT_NE(log.find("Refused a 'pdl' file with more than " + std::to_string(kMostAttributesPerElement) +
                     " attributes on one element"),
            std::string::npos);
  EXPECT_NE(log.find("libxml2_format_file(): failed to parse the file"), std::string::npos) << log;
  EXPECT_EQ(disk_.TakeSteps(), std::vector<std::string>{}) << "written";

  reply = Client(port_).Request(httptest::Post("/p", PdlWithAttributes(kMostAttributesPerElement)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(orva_test::ReadFile(ConfigFile(".pdl")).find("<aor>777</aor>"), std::string::npos);
  EXPECT_EQ(g_newPdlReceived, 1);
}

// Files as people write them hold '=' in comments, text, CDATA and
// attribute values, which are no attributes: each is stored re-indented and
// raises the flag.
TEST_F(PostStorage, EqualSignsOutsideAttributesAreTaken) {
  for (const orva_test::NamedXml& sample : orva_test::PdlsWithEqualSignsOutsideAttributes()) {
    SCOPED_TRACE(sample.name);
    g_newPdlReceived = 0;
    auto reply = Client(port_).Request(httptest::Post("/p", sample.text));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, sample.text);
    const std::string stored = orva_test::ReadFile(ConfigFile(".pdl"));
    EXPECT_NE(stored.find("\t\t\t<aor>305</aor>\n"), std::string::npos) << "stored re-indented";
    EXPECT_EQ(g_newPdlReceived, 1);
  }
}

// A compressed body is the bytes it holds, which do not parse: as any body
// that is no XML, it is stored as sent, never inflated, and raises no flag.
TEST_F(PostStorage, CompressedBodyIsStoredAsSentAndRaisesNoFlag) {
  for (const std::string& body : {orva_test::Gzipped(kPdl), orva_test::XzCompressed(kPdl)}) {
    SCOPED_TRACE(body.substr(0, 2) == "\x1f\x8b" ? "gzip" : "xz");
    std::size_t mark = place_.ReadLog().size();
    auto reply = Client(port_).Request(httptest::Post("/p", body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body);
    EXPECT_EQ(orva_test::ReadFile(ConfigFile(".pdl")), body);
    EXPECT_EQ(g_newPdlReceived, 0);
    EXPECT_NE(place_.ReadLog().find("libxml2_format_file(): failed to parse the file", mark), std::string::npos);
  }
}

// A symbolic link at the provisioning path stays a link: the body is
// received beside the file it leads to and moved over that file, whose
// folder is then flushed; the GET serves that file. A POST that fails
// leaves the link and its file as they were.
TEST_F(PostStorage, SymbolicLinkAtTheProvisioningPathStays) {
  const std::string elsewhere = place_.root() + "/elsewhere";
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  struct Case {
    const char* name;
    std::string link;    // what the link at the provisioning path holds
    std::string stored;  // the file it leads to
    std::string second;  // a link of the chain, with what it holds; "" for none
    std::string second_holds = "";
  } cases[] = {
      {"absolute, in the folder", place_.config_dir() + "/stored.xml", place_.config_dir() + "/stored.xml", ""},
      {"relative, in the folder", "stored.xml", place_.config_dir() + "/stored.xml", ""},
      {"absolute, into another folder", elsewhere + "/kept.pdl", elsewhere + "/kept.pdl", ""},
      {"relative, into another folder", "../../elsewhere/kept.pdl", elsewhere + "/kept.pdl", ""},
      {"a chain of two", "hop", elsewhere + "/kept.pdl", place_.config_dir() + "/hop", "../../elsewhere/kept.pdl"},
  };
  const std::string link = ConfigFile(".pdl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(link);
    ASSERT_TRUE(orva_test::WriteFile(c.stored, "old"));
    ASSERT_EQ(::symlink(c.link.c_str(), link.c_str()), 0);
    if (!c.second.empty()) {
      ASSERT_EQ(::symlink(c.second_holds.c_str(), c.second.c_str()), 0);
    }
    const std::vector<std::string> names = ConfigNames();
    const std::string stored_name = std::filesystem::path(c.stored).filename();
    g_newPdlReceived = 0;
    disk_.TakeSteps();

    disk_.FailAt("replace " + stored_name + ".part " + stored_name);
    auto refused = Client(port_).Request(httptest::Post("/p", kPdl));
    disk_.FailAt(kNoStep);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500);
    ExpectNothingChanged("old", names);
    EXPECT_EQ(orva_test::ReadFile(c.stored), "old");

    disk_.TakeSteps();
    auto reply = Client(port_).Request(httptest::Post("/p", kPdl));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, kPdl);
    EXPECT_EQ(disk_.TakeSteps(), (std::vector<std::string>{"flush .new-*", "replace .new-* " + stored_name + ".part",
                                                           "replace " + stored_name + ".part " + stored_name,
                                                           "flush-folder " + stored_name}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), c.link);
    if (!c.second.empty()) {
      EXPECT_TRUE(std::filesystem::is_symlink(c.second));
    }
    const std::string stored = orva_test::ReadFile(c.stored);
    EXPECT_NE(stored.find("\t\t\t<aor>201</aor>\n"), std::string::npos) << "re-indented: " << stored;
    EXPECT_EQ(g_newPdlReceived, 1);
    EXPECT_EQ(ConfigNames(), names);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(c.stored).parent_path()))
      EXPECT_TRUE(entry.path().filename().string().find(".part") == std::string::npos &&
                  !replace_steps::IsBesideName(entry.path().filename()))
          << entry.path() << " left beside the stored file";
    auto served = Client(port_).Request(httptest::Get("/" + std::string(kBase) + ".pdl"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->body, stored);
    std::filesystem::remove(c.stored);
    if (!c.second.empty()) std::filesystem::remove(c.second);
  }
}

// A chain of links at the provisioning path that never ends: the POST gets
// 500 and nothing is written anywhere.
TEST_F(PostStorage, LoopingChainOfLinksAtTheProvisioningPathGets500) {
  const std::string link = ConfigFile(".pdl");
  const std::string other = place_.config_dir() + "/other.pdl";
  ASSERT_EQ(::symlink("other.pdl", link.c_str()), 0);
  ASSERT_EQ(::symlink(link.c_str(), other.c_str()), 0);
  const std::vector<std::string> names = ConfigNames();
  auto reply = Client(port_).Request(httptest::Post("/p", kPdl));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(g_newPdlReceived, 0);
  EXPECT_EQ(ConfigNames(), names);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(std::filesystem::is_symlink(other));
  EXPECT_EQ(disk_.TakeSteps(), std::vector<std::string>{}) << "written";
  reply = Client(port_).Request(httptest::Get("/x.ddl"));  // the server goes on
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// The stored file as the stand-in DOM reads it: the aor values found.
int AorsReadByTheDom(const std::string& path) {
  XmlFileHandler reader;
  if (reader.ReadFile(win32::Widen(path).c_str()) != 0) return -1;
  com::ComPtr<IXMLDOMNodeList> list;
  if (reader.FindString(L"pdl/userAgents/line/aor", list) != 0) return 0;
  LONG length = 0;
  list->get_length(&length);
  return static_cast<int>(length);
}

// A re-indented file always reads back, and the flag is raised. One
// declared in an encoding whose written form no parser can start on (UTF-7
// encodes the declaration's '<' and '"' too) is stored in UTF-8, declared
// so; UTF-16 and an ASCII compatible encoding stay as they were declared. A
// namespace name keeps the references of its '<' and white space.
TEST_F(PostStorage, ReindentedFileAlwaysReadsBack) {
  const std::string lines = "<pdl><userAgents><line><aor>305</aor><name>Caf";
  struct Case {
    const char* name;
    std::string body;
    std::string stored_start;  // how the stored file begins
    std::string stored_holds;  // bytes the stored file holds
  } cases[] = {
      {"UTF-7", "<?xml version=\"1.0\" encoding=\"UTF-7\"?>\n" + lines + "+AOk-</name></line></userAgents></pdl>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "<name>Caf\xc3\xa9</name>"},
      {"UTF-16",
       orva_test::Utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + lines +
                          "e</name></line></userAgents></pdl>"),
       orva_test::Utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"),
       orva_test::Utf16le("\t\t\t<aor>305</aor>\n").substr(2)},
      {"ISO-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + lines + "\xe9</name></line></userAgents></pdl>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n", "<name>Caf\xe9</name>"},
      {"a namespace name holding '<' and a line feed",
       "<pdl xmlns:x=\"urn:a&lt;b&#10;c\"><userAgents><line><aor x:t=\"1\">305</aor></line></userAgents></pdl>",
       "<?xml version=\"1.0\"?>\n<pdl xmlns:x=\"urn:a&lt;b&#10;c\">\n", "\t\t\t<aor x:t=\"1\">305</aor>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_newPdlReceived = 0;
    auto reply = Client(port_).Request(httptest::Post("/p", c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(g_newPdlReceived, 1);
    const std::string stored = orva_test::ReadFile(ConfigFile(".pdl"));
    EXPECT_EQ(stored.substr(0, c.stored_start.size()), c.stored_start);
    EXPECT_NE(stored.find(c.stored_holds), std::string::npos) << stored;
    xmlDocPtr doc = xmlReadMemory(stored.data(), static_cast<int>(stored.size()), nullptr, nullptr, XML_PARSE_NONET);
    EXPECT_TRUE(doc) << "libxml2 cannot read the stored file";
    xmlFreeDoc(doc);
    EXPECT_EQ(AorsReadByTheDom(ConfigFile(".pdl")), 1) << "the DOM cannot read the stored file";
  }
}

// One aor per line, no white space: re-indented, the file grows by a third.
std::string PdlOfAbout(std::size_t bytes) {
  std::string lines;
  while (lines.size() < bytes) lines += "<line><aor>1</aor></line>";
  return "<pdl><userAgents>" + lines + "</userAgents></pdl>";
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// The agent program under a file-size limit of 120 KiB: a body of 100 KB is
// received whole, but its re-indented copy cannot be written. That is no
// file that does not parse: the answer is 500, the stored file and the flag
// stay; a body whose copy fits is stored and raises the flag.
TEST(PostUnderFileSizeLimit, ReindentThatCannotBeWrittenGets500AndKeepsTheFile) {
  orva_test::SampleInstall place;
  auto agent = orva_test::AgentUnderFileSizeLimit::Start(ORVA_AGENT_EXE, place.ChildEnvironment(), 120 * 1024);
  ASSERT_TRUE(agent) << "no free port";
  const std::string stored_path = place.config_dir() + "/" + kBase + ".pdl";
  Client client(agent->port());
  auto reply = client.Request(httptest::Post("/p", kPdl));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  const std::string stored = orva_test::ReadFile(stored_path);
  const std::string flag_raised = "New PDL file recieved from BU.";
  ASSERT_TRUE(place.WaitForLog(flag_raised));

  reply = client.Request(httptest::Post("/p", PdlOfAbout(100 * 1000)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(orva_test::ReadFile(stored_path), stored);
  EXPECT_TRUE(place.WaitForLog("libxml2_format_file(): failed to write the file"));
  EXPECT_EQ(Count(place.ReadLog(), flag_raised), 1u);
  EXPECT_EQ(place.ReadLog().find("failed to parse"), std::string::npos);

  const std::string fits = PdlOfAbout(80 * 1000);
  reply = client.Request(httptest::Post("/p", fits));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, fits);
  EXPECT_GT(orva_test::ReadFile(stored_path).size(), fits.size()) << "re-indented";
  EXPECT_TRUE(orva_test::WaitFor([&] { return Count(place.ReadLog(), flag_raised) == 2; }));

  agent->PressKey();
  auto status = agent->Ended(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
}

}  // namespace
