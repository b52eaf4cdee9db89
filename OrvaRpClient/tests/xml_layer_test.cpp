// The XML layer: the handler's seven operations with their messages, and the
// re-indentation of written files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/msxml/tests/fifo_holding_text.h"
#include "XmlFileHandler.h"
#include "agent_under_limits.h"
#include "sample_install.h"
#include "xml_samples.h"
#include "win32/text.h"

namespace {

using orva_test::ReadFile;
using orva_test::WriteFile;

// The names in folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // directory_iterator lists entries in no fixed order, so two listings of the same folder compare
  // equal only once sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// An element with count attributes a0="v" a1="v" ...
std::string ElementWithAttributes(std::size_t count, const std::string& value = "v") {
  std::string element = "<line";
  // The names must differ (a0, a1, ...), because an element that repeats an attribute name is not
  // well-formed and would be refused for that reason instead of for its count. The value goes in
  // unescaped: count 2 gives <line a0="v" a1="v">.
  for (std::size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "=\"" + value + "\"";
  return element + "><aor>101</aor></line>";
}

// An element with count attributes in UTF-7, whose '=' is "+AD0-".
std::string Utf7ElementWithAttributes(std::size_t count) {
  std::string element = "<line";
  // In UTF-7 "+AD0-" is a base64 run for the 16-bit unit 003D, the equals sign. The element
  // therefore holds no '=' byte, and its attributes can be counted only after decoding.
  for (std::size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "+AD0-\"v\"";
  return element + "><aor>101</aor></line>";
}

// Each test gets a SampleInstall of its own, so files and log start fresh. A test calls Mark just
// before the step it checks, and NewLog and LogHasInOrder then see only what was logged after it.
// Without a Mark they see the whole log.
class XmlLayerTest : public ::testing::Test {
 protected:
  // Path and NarrowPath name the same file under the root: the wide form goes to the handler and
  // the formatter, the narrow one to the test's own file access and to expected log texts.
  std::wstring Path(const std::string& name) const { return win32::Widen(place_.root() + "/" + name); }
  std::string NarrowPath(const std::string& name) const { return place_.root() + "/" + name; }

  // The log's text from the point this test marked, with "\n" line ends.
  std::string NewLog() const {
    // The cut comes before the line ends are converted, because mark_ counts bytes of the raw log,
    // carriage returns included.
    std::string log = place_.ReadLog().substr(mark_);
    std::string lines;
    for (std::size_t i = 0; i < log.size(); ++i) {
      // A carriage return is dropped only directly before a line feed: "a\r\nb\rc" becomes
      // "a\nb\rc", so a stray one inside a message stays visible to the test.
      if (log[i] != '\r' || i + 1 >= log.size() || log[i + 1] != '\n') lines.push_back(log[i]);
    }
    return lines;
  }
  void Mark() { mark_ = place_.ReadLog().size(); }
  // True when the lines appear in the log in this order.
  bool LogHasInOrder(const std::vector<std::string>& texts) const {
    std::string log = NewLog();
    std::size_t at = 0;
    for (const std::string& text : texts) {
      at = log.find(text, at);
      if (at == std::string::npos) return false;
      // The next search starts behind this match, so matches cannot overlap and a text listed
      // twice must have been logged twice.
      at += text.size();
    }
    return true;
  }

  orva_test::SampleInstall place_;
  std::size_t mark_ = 0;
};

TEST_F(XmlLayerTest, BuildsWritesAndReindentsWithTabs) {
  XmlFileHandler handler;
  ASSERT_EQ(handler.CreateNewXmlFile(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><root></root>"), 0);
  com::ComPtr<IXMLDOMNode> first;
  // A null parent puts the node under the document element, as the expected text below shows. The
  // second argument receives the new element, which the following calls use as their parent.
  ASSERT_EQ(handler.AddNode(nullptr, first.put(), L"first", L"", nullptr), 0);
  ASSERT_EQ(handler.AddAttributeToNode(first, L"name", L""), 0);
  ASSERT_EQ(handler.AddAttributeToNode(first, L"expr", L"(?U)(.*)(?:;|\\?|$) & <x>"), 0);
  ASSERT_EQ(handler.AddCommentNode(first, L"RULES\n\tline two \n\t"), 0);
  ASSERT_EQ(handler.AddNode(first, nullptr, L"child", nullptr, L"a < b & c"), 0);
  ASSERT_EQ(handler.AddNode(first, nullptr, L"empty", nullptr, L""), 0);
  ASSERT_EQ(handler.AddCommentNode(nullptr, L" between "), 0);
  // Text is taken literally and not as markup, so the "&amp;" given here is escaped once more and
  // reads "&amp;amp;" in the file.
  ASSERT_EQ(handler.AddNode(nullptr, nullptr, L"second", nullptr, L"<b>&amp;</b>"), 0);

  std::wstring path = Path("built.xml");
  ASSERT_EQ(handler.WriteFile(path.c_str()), 0);
  // The first line feed plus tab in the file must be the one inside the comment's own text, five
  // characters after the start of "RULES". Indentation written by the save would put one earlier.
  EXPECT_EQ(ReadFile(NarrowPath("built.xml")).find("\n\t"), ReadFile(NarrowPath("built.xml")).find("RULES") + 5)
      << "the DOM writes no indentation of its own";
  ASSERT_EQ(handler.FormatFile(path.c_str()), 0);
  // Re-indenting must leave the comment's inner line breaks and tabs alone, which is why its
  // closing mark follows a single tab although the comment sits two levels deep. The element given
  // empty text collapses to one tag.
  EXPECT_EQ(ReadFile(NarrowPath("built.xml")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<root>\n"
            "\t<first name=\"\" expr=\"(?U)(.*)(?:;|\\?|$) &amp; &lt;x&gt;\">\n"
            "\t\t<!--RULES\n\tline two \n\t-->\n"
            "\t\t<child>a &lt; b &amp; c</child>\n"
            "\t\t<empty/>\n"
            "\t</first>\n"
            "\t<!-- between -->\n"
            "\t<second>&lt;b&gt;&amp;amp;&lt;/b&gt;</second>\n"
            "</root>\n");
  EXPECT_TRUE(LogHasInOrder({"XmlFileHandler::WriteFile(): Processing complete...", "FormatFile(): pwchUrl: " +
                                                                                        NarrowPath("built.xml"),
                             "Wrote "}));
}

TEST_F(XmlLayerTest, TextThatDoesNotParseIsRefused) {
  XmlFileHandler handler;
  Mark();
  // The root element is never closed, so the text is not well-formed.
  EXPECT_EQ(handler.CreateNewXmlFile(L"<?xml version=\"1.0\"?><root>"), 1);
  EXPECT_TRUE(LogHasInOrder({":Error:", "XmlFileHandler::CreateNewXmlFile(): (1)Unable to load XML document into the parser\n"}));
}

TEST_F(XmlLayerTest, ReadsFilesAndNamesTheOneItCannotRead) {
  WriteFile(NarrowPath("in.xml"), "<pdl><userAgents><line><aor>101</aor></line><line><aor>102</aor></line>"
                                  "</userAgents></pdl>");
  XmlFileHandler reader;
  ASSERT_EQ(reader.ReadFile(Path("in.xml").c_str()), 0);
  com::ComPtr<IXMLDOMNodeList> list;
  ASSERT_EQ(reader.FindString(L"pdl/userAgents/line/aor", list), 0);
  LONG length = 0;
  list->get_length(&length);
  EXPECT_EQ(length, 2);
  EXPECT_TRUE(LogHasInOrder({"Search String: pdl/userAgents/line/aor",
                             "XmlFileHandler::FindString(): Processing complete... (listLength: 2)"}));

  // A FIFO with no writer would hold a blocking reader for good.
  ASSERT_EQ(::mkfifo(NarrowPath("fifo.xml").c_str(), 0600), 0);
  // The three names fail in different ways: no such file, a document that breaks off, and a pipe
  // nobody writes to. All must give the same result and messages.
  for (const char* name : {"missing.xml", "broken.xml", "fifo.xml"}) {
    WriteFile(NarrowPath("broken.xml"), "<pdl><userAgents>");
    XmlFileHandler handler;
    // Marking in each pass keeps the messages of the previous name from satisfying this one's
    // check.
    Mark();
    EXPECT_EQ(handler.ReadFile(Path(name).c_str()), 1) << name;
    EXPECT_TRUE(LogHasInOrder({"wcFilePath: " + NarrowPath(name),
                               "XmlFileHandler::ReadFile(): Unable to load XML document into the parser\n",
                               "FilePath: " + NarrowPath(name) + "\n"}))
        << NewLog();
  }
}

TEST_F(XmlLayerTest, SearchWithoutHitsAndInvalidSearchGiveTheirOwnMessages) {
  XmlFileHandler handler;
  ASSERT_EQ(handler.CreateNewXmlFile(L"<?xml version=\"1.0\"?><ddl></ddl>"), 0);
  struct Case {
    const wchar_t* expression;
    const char* message;
  };
  // Both searches return 1, so only the logged message tells a valid path that matches nothing
  // from an expression that is not valid XPath.
  for (const Case& c : {Case{L"ddl/none", "Search returned no hits!"},
                        Case{L"ddl/[", "Unable to locate search string in XML file."}}) {
    Mark();
    com::ComPtr<IXMLDOMNodeList> list;
    EXPECT_EQ(handler.FindString(c.expression, list), 1);
    std::string expression = win32::Narrow(c.expression);
    EXPECT_TRUE(LogHasInOrder({"XmlFileHandler::FindString(): " + std::string(c.message) + "\n",
                               "Failed to find Search String: " + expression + "\n"}))
        << NewLog();
  }
}

TEST_F(XmlLayerTest, AttributesOnlyOnElements) {
  XmlFileHandler handler;
  ASSERT_EQ(handler.CreateNewXmlFile(L"<?xml version=\"1.0\"?><r></r>"), 0);
  ASSERT_EQ(handler.AddCommentNode(nullptr, L"note"), 0);
  com::ComPtr<IXMLDOMNodeList> comments;
  // AddCommentNode hands back no node, so the comment is fetched through a search.
  ASSERT_EQ(handler.FindString(L"r/comment()", comments), 0);
  com::ComPtr<IXMLDOMNode> comment;
  ASSERT_EQ(comments->get_item(0, comment.put()), S_OK);
  Mark();
  EXPECT_EQ(handler.AddAttributeToNode(comment, L"id", L"1"), 1);
  EXPECT_EQ(handler.AddAttributeToNode(nullptr, L"id", L"1"), 1);
  // The message is listed twice because both calls, the one on a comment and the one on a null
  // node, must log it.
  EXPECT_TRUE(LogHasInOrder({"XmlFileHandler::AddAttributeToNode(): Unable to add 'xmlchildnode' XML element interface\n",
                             "XmlFileHandler::AddAttributeToNode(): Unable to add 'xmlchildnode' XML element interface\n"}));
  com::ComPtr<IXMLDOMNode> element;
  ASSERT_EQ(handler.AddNode(nullptr, element.put(), L"e", nullptr, nullptr), 0);
  Mark();
  // An XML name cannot contain blanks, so this fails on creating the attribute although the node
  // is a proper element.
  EXPECT_EQ(handler.AddAttributeToNode(element, L"not a name", L"1"), 1);
  EXPECT_TRUE(LogHasInOrder({"XmlFileHandler::AddAttributeToNode(): Unable to insert new attribute\n"}));
}

TEST_F(XmlLayerTest, FailingStepsAndUnknownErrors) {
  XmlFileHandler handler;
  ASSERT_EQ(handler.CreateNewXmlFile(L"<?xml version=\"1.0\"?><r></r>"), 0);
  Mark();
  // The three calls break three different rules: a name may not start with a digit, a comment may
  // not contain two hyphens in a row, and the target folder does not exist. One Mark covers them,
  // so their messages must also come in call order.
  EXPECT_EQ(handler.AddNode(nullptr, nullptr, L"1bad", nullptr, nullptr), 1);
  EXPECT_EQ(handler.AddCommentNode(nullptr, L"a -- b"), 1);
  EXPECT_EQ(handler.WriteFile(Path("no-such-folder/out.xml").c_str()), 1);
  EXPECT_TRUE(LogHasInOrder({"XmlFileHandler::AddNode(): createNode() failed!\n",
                             "XmlFileHandler::AddCommentNode(): put_nodeTypedValue() failed!\n",
                             "XmlFileHandler::WriteFile(): Unable to save updated XML document\n",
                             "FilePath: " + NarrowPath("no-such-folder/out.xml")}));

  // A COM string that cannot be allocated is no message of the layer.
  struct NoStrings : com::RuntimeWrapper {
    using RuntimeWrapper::RuntimeWrapper;
    BSTR AllocString(const OLECHAR*, UINT) override { return nullptr; }
  } no_strings(com::Runtime::Default());
  com::Runtime::SetCurrent(&no_strings);
  Mark();
  int added = handler.AddNode(nullptr, nullptr, L"e", nullptr, L"text");
  // The runtime is reset before the checks, because no_strings is a local object and handler,
  // declared earlier, is destroyed after it.
  com::Runtime::SetCurrent(nullptr);
  // 2 stands for an error the layer has no message of its own for, as against 1 for a step it
  // reports by name.
  EXPECT_EQ(added, 2);
  EXPECT_TRUE(LogHasInOrder({"XmlFileHandler::AddNode(): Unknown error!\n"}));

  struct NoDocuments : com::RuntimeWrapper {
    using RuntimeWrapper::RuntimeWrapper;
    HRESULT CreateInstance(REFCLSID, IUnknown*, DWORD, REFIID, void** object) override {
      *object = nullptr;
      return REGDB_E_CLASSNOTREG;
    }
  } no_documents(com::Runtime::Default());
  com::Runtime::SetCurrent(&no_documents);
  XmlFileHandler unlucky;
  // Marked after the constructor has run, so the message checked below must come from
  // CreateNewXmlFile itself.
  Mark();
  int created = unlucky.CreateNewXmlFile(L"<r/>");
  com::Runtime::SetCurrent(nullptr);
  EXPECT_EQ(created, 1);
  EXPECT_TRUE(LogHasInOrder({"XmlFileHandler::CreateNewXmlFile(): (1)Unable to create XML parser object\n"}));
}

TEST_F(XmlLayerTest, JoinsTheApartmentOncePerHandlerAndLogsARefusal) {
  // COM apartments belong to a thread, so each half of the test runs on a new thread that has
  // joined none. The immediate join() also means mark_ is never used by two threads at once.
  std::thread([this] {
    Mark();
    { XmlFileHandler first; }
    int joins = com::ThreadJoinCount();
    { XmlFileHandler second; }
    // Both handlers are gone when the counts are read, so a join outlives its handler: the second
    // adds one to what the first left behind. The loop below gives all of them back before the
    // thread ends.
    EXPECT_EQ(com::ThreadJoinCount(), joins + 1);
    // Joining again in the same mode is a success too, so nothing about it may be logged.
    EXPECT_EQ(NewLog().find("CoInitialize"), std::string::npos);
    while (com::ThreadJoinCount() > 0) CoUninitialize();
  }).join();

  std::thread([this] {
    // The thread enters a single-threaded apartment first, so the handler's own join asks for a
    // different model and is refused with RPC_E_CHANGED_MODE.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    Mark();
    XmlFileHandler handler;
    EXPECT_TRUE(LogHasInOrder(
        {":Error:", "XmlFileHandler::XmlFileHandler(): CoInitialize(NULL) failed! (hr: RPC_E_CHANGED_MODE )\n"}));
    EXPECT_EQ(handler.CreateNewXmlFile(L"<r/>"), 0);  // works in the thread's own apartment
    CoUninitialize();
  }).join();
}

TEST_F(XmlLayerTest, FormatFileLeavesAFileThatIsNoXmlAsItWas) {
  const std::string text = "this is not XML <<\n";
  WriteFile(NarrowPath("plain.txt"), text);
  XmlFileFormatter formatter;
  Mark();
  EXPECT_EQ(formatter.FormatFile(Path("plain.txt").c_str()), 1);
  EXPECT_EQ(ReadFile(NarrowPath("plain.txt")), text);
  EXPECT_TRUE(LogHasInOrder({"libxml2_format_file(): failed to parse the file (" + NarrowPath("plain.txt") + ")!!\n"}));
  EXPECT_EQ(formatter.FormatFile(Path("missing.xml").c_str()), 1);
}

// The HTTP server re-indents a file whose name is the provisioning file's
// and a suffix: paths from 255 to 259 characters, and past 260 with it. The
// re-indented copy's name adds nothing either: a name as long as a folder
// holds is re-indented too.
TEST_F(XmlLayerTest, FormatFileTakesPathsOfAnyLength) {
  for (std::size_t length :
       {std::size_t{255}, std::size_t{259}, std::size_t{260}, std::size_t{264}, place_.root().size() + 1 + 255}) {
    // length counts the whole path, so the root and one slash are taken off: with a root of 30
    // characters, 255 leaves a name of 224. The last length in the list always gives a name of
    // exactly 255.
    std::string name(length - place_.root().size() - 1, 'p');
    ASSERT_LE(name.size(), 255u) << "no file name that long";
    std::string path = NarrowPath(name);
    ASSERT_EQ(path.size(), length);
    ASSERT_TRUE(WriteFile(path, "<pdl><userAgents/></pdl>"));
    EXPECT_EQ(XmlFileFormatter().FormatFile(win32::Widen(path).c_str()), 0) << length;
    EXPECT_EQ(ReadFile(path), "<?xml version=\"1.0\"?>\n<pdl>\n\t<userAgents/>\n</pdl>\n") << length;
  }
}

// A re-indented copy that cannot be written is told from a file that does
// not parse (2, not 1), and the file stays as it was.
TEST_F(XmlLayerTest, FormatFileReportsAFailedSaveAndKeepsTheFile) {
  std::string original = "<?xml version=\"1.0\"?><root><a>" + std::string(400, 'x') + "</a></root>\n";
  std::string path = NarrowPath("big.xml");
  WriteFile(path, original);
  // Listed before the attempt, so that a leftover copy under whatever name shows up as a
  // difference afterwards.
  const std::vector<std::string> names = Names(place_.root());
  // In a child process whose files may not grow beyond 64 bytes, the
  // formatted copy cannot be written.
  EXPECT_EXIT(orva_test::RunWithFileSizeLimit(64, [&] { return libxml2_format_file(path.c_str()); }),
              ::testing::ExitedWithCode(2), "");
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(Names(place_.root()), names) << "the copy is removed";
  // The same file formats without the limit, which shows that the limit, and not the document,
  // caused the failure above.
  EXPECT_EQ(libxml2_format_file(path.c_str()), 0);
  EXPECT_EQ(ReadFile(path), "<?xml version=\"1.0\"?>\n<root>\n\t<a>" + std::string(400, 'x') + "</a>\n</root>\n");
}

// A save cut off by a full disk or a file-size limit leaves the file as it
// was, whole, and nothing beside it.
TEST_F(XmlLayerTest, SaveThatFailsHalfWayKeepsTheFileAsItWas) {
  const std::string path = NarrowPath("registration.xml");
  const std::string original = "<?xml version=\"1.0\"?>\n<root>\n\t<kept/>\n</root>\n";
  WriteFile(path, original);
  const std::vector<std::string> names = Names(place_.root());
  auto save_large_document = [&] {
    XmlFileHandler handler;
    // 9 marks a failure while building the document. It differs from WriteFile's 1, so the exit
    // code expected below can only come from the save.
    if (handler.CreateNewXmlFile(L"<?xml version=\"1.0\"?><root></root>") != 0) return 9;
    // 200 entries of 100 characters make 20000 characters of text before tags, far beyond the 4096
    // bytes allowed below, so the save is cut off part-way.
    for (int i = 0; i < 200; ++i)
      if (handler.AddNode(nullptr, nullptr, L"entry", nullptr, std::wstring(100, L'e').c_str()) != 0) return 9;
    return handler.WriteFile(win32::Widen(path).c_str());
  };
  // EXPECT_EXIT runs the save in a child process, so the limit does not touch this one, while the
  // folder is shared and can be inspected here afterwards.
  EXPECT_EXIT(orva_test::RunWithFileSizeLimit(4096, save_large_document), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_EQ(Names(place_.root()), names);
  EXPECT_EQ(save_large_document(), 0);  // without the limit
  EXPECT_GT(ReadFile(path).size(), 20000u);
  EXPECT_EQ(Names(place_.root()), names);
}

// The bound is on the attributes of one start tag, counted as libxml2 reads
// the characters, in the encoding it detects or is told; '=' elsewhere
// (comments, CDATA, instructions, text, attribute values) is no attribute.
// A document within it parses as before; one past it, or with a document
// type declaration, does not parse for any reader of the layer and is left
// as it was.
TEST_F(XmlLayerTest, AttributesAreCountedInStartTagsOnly) {
  auto pdl = [](const std::string& lines) { return "<pdl><userAgents>" + lines + "</userAgents></pdl>"; };
  auto line = [](const std::string& content) { return "<line><aor>101</aor>" + content + "</line>"; };
  const std::string utf7 = "<?xml version=\"1.0\" encoding=\"UTF-7\"?>";
  const std::string equals(300, '=');
  using enum MarkupCheck;
  struct Case {
    std::string name;
    std::string document;
    MarkupCheck check;
  };
  std::vector<Case> cases = {
      {"256 attributes", pdl(ElementWithAttributes(256)), kWithinBound},
      {"257 attributes", pdl(ElementWithAttributes(257)), kPastAttributeBound},
      {"257, values holding '>'", pdl(ElementWithAttributes(257, ">")), kPastAttributeBound},
      {"257, values holding '=' and the other quote", pdl(ElementWithAttributes(257, "='=")), kPastAttributeBound},
      {"256, values holding '=' and the other quote", pdl(ElementWithAttributes(256, "='=")), kWithinBound},
      {"256 in single quotes holding '\"='", pdl("<line" + [] {
         std::string attributes;
         for (int i = 0; i < 256; ++i) attributes += " a" + std::to_string(i) + "='\"='";
         return attributes;
       }() + "/>"),
       kWithinBound},
      {"256 on each of two elements", pdl(ElementWithAttributes(256) + ElementWithAttributes(256)), kWithinBound},
      {"'=' in text", pdl(line("<note>" + equals + "</note>")), kWithinBound},
      {"'=' in a comment", pdl("<!--" + equals + "-->" + line("")), kWithinBound},
      {"'=' and markup in a comment", pdl("<!-- <!DOCTYPE x> <a " + equals + "> - > -->" + line("")), kWithinBound},
      {"'=' and markup in CDATA", pdl(line("<n><![CDATA[ ]] ]> <!DOCTYPE x> <a " + equals + "> ]]></n>")),
       kWithinBound},
      {"'=' in an instruction", "<?config " + equals + " ? > <a x=\"?>" + pdl(line("")), kWithinBound},
      {"257 after a comment holding '>'", pdl("<!-- > -> --" + std::string(">") + ElementWithAttributes(257)),
       kPastAttributeBound},
      {"257 after CDATA", pdl(line("<n><![CDATA[ ] ]] > ]]></n>") + ElementWithAttributes(257)), kPastAttributeBound},
      {"257 after an instruction", "<?config ? > ?>" + pdl(ElementWithAttributes(257)), kPastAttributeBound},
      {"257 after end tags", pdl(line("") + line("") + ElementWithAttributes(257)), kPastAttributeBound},
      {"UTF-16, 256", orva_test::Utf16le(pdl(ElementWithAttributes(256))), kWithinBound},
      {"UTF-16, 257", orva_test::Utf16le(pdl(ElementWithAttributes(257))), kPastAttributeBound},
      {"UTF-16, '=' in a comment", orva_test::Utf16le(pdl("<!--" + equals + "-->" + line(""))), kWithinBound},
      {"UTF-7, 256", utf7 + pdl(Utf7ElementWithAttributes(256)), kWithinBound},
      {"UTF-7, 257", utf7 + pdl(Utf7ElementWithAttributes(257)), kPastAttributeBound},
      {"a document type declaration", "<!DOCTYPE pdl>" + pdl(line("")), kDocumentType},
      {"a document type declaration after a comment", "<?xml version=\"1.0\"?><!-- x --><!DOCTYPE pdl [<!ATTLIST "
                                                      "line a CDATA \"v\">]>" + pdl(line("")),
       kDocumentType},
      {"UTF-16, a document type declaration", orva_test::Utf16le("<!DOCTYPE pdl>" + pdl(line(""))), kDocumentType},
  };
  for (const orva_test::NamedXml& sample : orva_test::PdlsWithEqualSignsOutsideAttributes())
    cases.push_back({sample.name, sample.text, kWithinBound});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool parses = c.check == kWithinBound;
    EXPECT_EQ(check_markup(c.document), c.check);
    EXPECT_EQ(document_exceeds_attribute_bound(c.document), c.check == kPastAttributeBound);
    const std::string path = NarrowPath("attributes.pdl");
    ASSERT_TRUE(WriteFile(path, c.document));
    EXPECT_EQ(file_exceeds_attribute_bound(path.c_str()), c.check == kPastAttributeBound);
    XmlFileHandler reader;
    Mark();
    EXPECT_EQ(reader.ReadFile(win32::Widen(path).c_str()), parses ? 0 : 1);
    EXPECT_EQ(NewLog().find("Unable to load XML document into the parser") != std::string::npos, !parses);
    Mark();
    EXPECT_EQ(XmlFileFormatter().FormatFile(win32::Widen(path).c_str()), parses ? 0 : 1);
    EXPECT_EQ(NewLog().find("failed to parse the file") != std::string::npos, !parses);
    if (!parses) {
      EXPECT_EQ(ReadFile(path), c.document);
    }
  }
  // Text that looks like UCS-4 to the encoding detection, whose switch then
  // fails, parses for no reader; it is counted as it stands.
  const std::string undecodable = "<" + std::string(135, '\0');
  EXPECT_EQ(check_markup(undecodable + ElementWithAttributes(256)), kWithinBound);
  EXPECT_EQ(check_markup(undecodable + ElementWithAttributes(257)), kPastAttributeBound);
}

// A compressed file is read as the bytes it holds, which do not parse: it is
// never inflated, and stays as it was.
TEST_F(XmlLayerTest, CompressedFilesAreNotInflated) {
  const std::string pdl = "<?xml version=\"1.0\"?>\n<pdl><userAgents><line><aor>101</aor></line></userAgents></pdl>\n";
  const std::string path = NarrowPath("compressed.pdl");
  for (const std::string& compressed : {orva_test::Gzipped(pdl), orva_test::XzCompressed(pdl)}) {
    SCOPED_TRACE(compressed.substr(0, 2) == "\x1f\x8b" ? "gzip" : "xz");
    ASSERT_TRUE(WriteFile(path, compressed));
    Mark();
    EXPECT_EQ(XmlFileFormatter().FormatFile(win32::Widen(path).c_str()), 1);
    EXPECT_TRUE(LogHasInOrder({"libxml2_format_file(): failed to parse the file (" + path + ")!!\n"}));
    EXPECT_EQ(ReadFile(path), compressed);
    XmlFileHandler reader;
    EXPECT_EQ(reader.ReadFile(win32::Widen(path).c_str()), 1);
  }
  // The same file as plain text is re-indented, and written as plain text.
  ASSERT_TRUE(WriteFile(path, pdl));
  EXPECT_EQ(XmlFileFormatter().FormatFile(win32::Widen(path).c_str()), 0);
  EXPECT_EQ(ReadFile(path), "<?xml version=\"1.0\"?>\n<pdl>\n\t<userAgents>\n\t\t<line>\n\t\t\t<aor>101</aor>\n"
                            "\t\t</line>\n\t</userAgents>\n</pdl>\n");
}

// Only a regular file is read: a FIFO holding a document, whether its
// writer stays (a read to its end would wait for it) or has gone (a read
// gives the document and its end), a folder or a device does not parse for
// any reader, and is refused at once.
TEST_F(XmlLayerTest, WhatIsNoRegularFileIsNotRead) {
  const std::string pdl = "<pdl><userAgents><line><aor>101</aor></line></userAgents></pdl>";
  const std::string fifo_path = NarrowPath("fifo.pdl");
  for (const std::string& path : {fifo_path, place_.root(), std::string("/dev/null")}) {
    for (auto writer : {FifoHoldingText::kWriterStays, FifoHoldingText::kWriterGone}) {
      SCOPED_TRACE(path + (writer == FifoHoldingText::kWriterStays ? ", writer stays" : ", writer gone"));
      // A FIFO of its own for each reader, each holding the document.
      auto refused = [&](const std::function<int()>& read) {
        FifoHoldingText fifo(fifo_path, pdl, writer);
        EXPECT_TRUE(fifo.ready());
        bool waited = false;
        int result = fifo.Bounded(read, &waited);
        EXPECT_FALSE(waited) << "a reader waited for the FIFO's writer";
        fifo.Close();
        std::filesystem::remove(fifo_path);
        return result != 0;
      };
      EXPECT_TRUE(refused([&] { return libxml2_format_file(path.c_str()); }));
      EXPECT_TRUE(refused([&] { return XmlFileHandler().ReadFile(win32::Widen(path).c_str()); }));
    }
  }
}

}  // namespace
