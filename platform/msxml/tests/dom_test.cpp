#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fifo_holding_text.h"
#include "msxml/dom.h"
#include "win32/text.h"

namespace {

using com::ComBSTR;
using com::ComPtr;
using com::ComVariant;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    std::string pattern = (std::filesystem::temp_directory_path() / "dom-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    ASSERT_EQ(com::CreateInstance(CLSID_DOMDocument, &doc_), S_OK);
  }
  void TearDown() override {
    doc_.Reset();
    std::filesystem::remove_all(folder_);
    CoUninitialize();
  }

  void Load(const wchar_t* text) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(doc_->loadXML(ComBSTR(text), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
  }
  ComPtr<IXMLDOMElement> Root() {
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(doc_->get_documentElement(root.put()), S_OK);
    return root;
  }
  ComPtr<IXMLDOMNode> Create(DOMNodeType type, const wchar_t* name = nullptr) {
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(doc_->createNode(ComVariant(LONG{type}), ComBSTR(name), nullptr, node.put()), S_OK);
    return node;
  }
  std::string Save() {
    std::string path = folder_ + "/saved.xml";
    EXPECT_EQ(doc_->save(ComVariant(win32::Widen(path))), S_OK);
    return ReadAll(path);
  }
  static std::wstring Text(IXMLDOMNode* node) {
    ComBSTR text;
    EXPECT_EQ(node->get_text(text.put()), S_OK);
    return text.str();
  }

  std::string folder_;
  ComPtr<IXMLDOMDocument> doc_;
};

TEST_F(DomTest, SavesTheTreeAsBuiltWithTheSourceDeclaration) {
  Load(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><ddl></ddl>");
  ComPtr<IXMLDOMElement> root = Root();
  ASSERT_EQ(root->setAttribute(ComBSTR(L"xmlns"), ComVariant(L"http://example.test/ns")), S_OK);
  ASSERT_EQ(root->setAttribute(ComBSTR(L"b"), ComVariant(L"1")), S_OK);
  ASSERT_EQ(root->setAttribute(ComBSTR(L"a"), ComVariant(L"\"2\" & <3>")), S_OK);

  ComPtr<IXMLDOMNode> element = Create(NODE_ELEMENT, L"item");
  ASSERT_EQ(element->put_nodeTypedValue(ComVariant(L"x &amp; <y/> \u00e9")), S_OK);
  ComPtr<IXMLDOMNode> appended;
  ASSERT_EQ(root->appendChild(element, appended.put()), S_OK);
  EXPECT_EQ(appended.get(), element.get());
  ComPtr<IXMLDOMNode> comment = Create(NODE_COMMENT);
  ASSERT_EQ(comment->put_nodeTypedValue(ComVariant(L"line\n\ttab &lt;")), S_OK);
  ASSERT_EQ(root->appendChild(comment, nullptr), S_OK);
  ComPtr<IXMLDOMNode> empty = Create(NODE_ELEMENT, L"empty");
  ASSERT_EQ(root->appendChild(empty, nullptr), S_OK);

  EXPECT_EQ(Save(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<ddl xmlns=\"http://example.test/ns\" b=\"1\" a=\"&quot;2&quot; &amp; &lt;3&gt;\">"
            "<item>x &amp;amp; &lt;y/&gt; \xC3\xA9</item><!--line\n\ttab &lt;--><empty/></ddl>\n");
  EXPECT_EQ(Text(element), L"x &amp; <y/> \u00e9");
}

TEST_F(DomTest, DeclarationIsSavedAsTheSourceTextHadIt) {
  Load(L"<root/>");
  EXPECT_EQ(Save(), "<root/>\n");
  Load(L"<?xml version=\"1.0\"?><root/>");
  EXPECT_EQ(Save(), "<?xml version=\"1.0\"?>\n<root/>\n");
  Load(L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root>\u00e9</root>");
  EXPECT_EQ(Save(), "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<root>\xE9</root>\n");
}

TEST_F(DomTest, TextThatDoesNotParseLeavesAnEmptyDocument) {
  Load(L"<a/>");
  for (const wchar_t* bad : {L"<a><b></a>", L"", L"plain text", L"<?xml version=\"1.0\"?>"}) {
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(doc_->loadXML(ComBSTR(bad), &ok), S_FALSE) << win32::Narrow(bad);
    EXPECT_EQ(ok, VARIANT_FALSE);
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(doc_->get_documentElement(root.put()), S_FALSE);
    EXPECT_FALSE(root);
  }
}

TEST_F(DomTest, LoadsFilesAndRefusesMissingOnes) {
  std::string path = folder_ + "/in.xml";
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<pdl><userAgents><line><aor>101</aor></line></userAgents></pdl>";
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(doc_->load(ComVariant(win32::Widen(path)), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(Text(Root()), L"101");
  ASSERT_EQ(doc_->load(ComVariant(win32::Widen(folder_ + "/missing.xml")), &ok), S_FALSE);
  EXPECT_EQ(ok, VARIANT_FALSE);
  EXPECT_EQ(doc_->load(ComVariant(LONG{1}), &ok), E_INVALIDARG);
}

// Only regular files are read or written, and a FIFO with no other end is
// refused at once rather than waited on (the test would hang otherwise).
TEST_F(DomTest, LoadAndSaveRefuseWhatIsNoRegularFileWithoutWaiting) {
  std::string fifo = folder_ + "/fifo.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = folder_ + "/folder.xml";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  Load(L"<pdl/>");
  for (const std::string& path : {fifo, folder}) {
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(doc_->load(ComVariant(win32::Widen(path)), &ok), S_FALSE) << path;
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_TRUE(FAILED(doc_->save(ComVariant(win32::Widen(path))))) << path;
  }
  EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
}

// What is no regular file is refused even when reading or writing it would
// succeed: a FIFO with a document waiting in it and a writer (opened without
// O_NONBLOCK, a read to the end would wait for that writer), a device that
// takes every byte written to it.
TEST_F(DomTest, LoadAndSaveRefuseAFifoWithAWriterAndADevice) {
  FifoHoldingText fifo(folder_ + "/waiting.xml", "<pdl><userAgents/></pdl>", FifoHoldingText::kWriterStays);
  ASSERT_TRUE(fifo.ready());
  bool waited = false;
  HRESULT loaded = fifo.Bounded(
      [&] {
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return E_UNEXPECTED;
        HRESULT hr = E_UNEXPECTED;
        {
          ComPtr<IXMLDOMDocument> doc;
          VARIANT_BOOL ok = VARIANT_FALSE;
          if (com::CreateInstance(CLSID_DOMDocument, &doc) == S_OK)
            hr = doc->load(ComVariant(win32::Widen(fifo.path())), &ok);
        }
        CoUninitialize();
        return hr;
      },
      &waited);
  EXPECT_FALSE(waited) << "the load waited for the FIFO's writer";
  EXPECT_EQ(loaded, S_FALSE);

  Load(L"<pdl/>");
  EXPECT_TRUE(FAILED(doc_->save(ComVariant(L"/dev/null"))));
}

// A compressed file is the bytes it holds: it does not load, and is never
// inflated.
TEST_F(DomTest, CompressedFilesDoNotLoad) {
  std::string path = folder_ + "/in.xml.gz";
  gzFile out = gzopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  const std::string text = "<?xml version=\"1.0\"?>\n<pdl><userAgents><line><aor>101</aor></line></userAgents></pdl>";
  ASSERT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  ASSERT_EQ(gzclose(out), Z_OK);
  Load(L"<before/>");
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(doc_->load(ComVariant(win32::Widen(path)), &ok), S_FALSE);
  EXPECT_EQ(ok, VARIANT_FALSE);
}

// No document type declaration of any kind loads, from text or from a file:
// no external entity is read, and no internal one can expand.
TEST_F(DomTest, DocumentTypeDeclarationsAreRefused) {
  std::string secret = folder_ + "/secret.txt";
  std::ofstream(secret) << "SECRET-CONTENT";
  std::string dtd = folder_ + "/evil.dtd";
  std::ofstream(dtd) << "<!ENTITY fromdtd \"DTD-CONTENT\">";
  const std::wstring texts[] = {
      L"<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"file://" + win32::Widen(dtd) + L"\" [<!ENTITY e SYSTEM \"file://" +
          win32::Widen(secret) + L"\">]><x>&e;</x>",
      L"<!DOCTYPE x SYSTEM \"file://" + win32::Widen(dtd) + L"\"><x>&fromdtd;</x>",
      L"<!DOCTYPE x [<!ENTITY e \"" + std::wstring(1000, L'e') + L"\">]><x>&e;&e;</x>",
      L"<!DOCTYPE x><x>plain</x>",
  };
  for (const std::wstring& text : texts) {
    Load(L"<before/>");
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(doc_->loadXML(ComBSTR(text), &ok), S_FALSE) << win32::Narrow(text.substr(0, 60));
    EXPECT_EQ(ok, VARIANT_FALSE);
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(doc_->get_documentElement(root.put()), S_FALSE) << "the document is left empty";

    std::string path = folder_ + "/with-doctype.xml";
    std::ofstream(path, std::ios::trunc) << win32::Narrow(text);
    ok = VARIANT_TRUE;
    EXPECT_EQ(doc_->load(ComVariant(win32::Widen(path)), &ok), S_FALSE) << win32::Narrow(text.substr(0, 60));
    EXPECT_EQ(ok, VARIANT_FALSE);
  }
}

TEST_F(DomTest, SelectsNodesFromTheDocumentNode) {
  Load(L"<pstnConfig><callControl><isdn><groups><group/><group/><other/></groups></isdn></callControl></pstnConfig>");
  ComPtr<IXMLDOMNodeList> list;
  ASSERT_EQ(doc_->selectNodes(ComBSTR(L"pstnConfig/callControl/isdn/groups/group"), list.put()), S_OK);
  LONG length = 0;
  ASSERT_EQ(list->get_length(&length), S_OK);
  EXPECT_EQ(length, 2);
  ComPtr<IXMLDOMNode> node;
  int walked = 0;
  while (list->nextNode(node.put()) == S_OK) ++walked;
  EXPECT_EQ(walked, 2);
  EXPECT_FALSE(node);
  EXPECT_EQ(list->get_item(2, node.put()), S_FALSE);
  ASSERT_EQ(list->get_item(1, node.put()), S_OK);
  ComBSTR name;
  node->get_nodeName(name.put());
  EXPECT_EQ(name.str(), L"group");

  ASSERT_EQ(doc_->selectNodes(ComBSTR(L"groups/group"), list.put()), S_OK);  // not from the root element
  list->get_length(&length);
  EXPECT_EQ(length, 0);
  for (const wchar_t* invalid : {L"pstnConfig/[", L"count(//group)", L"", L"bad:prefix"}) {
    EXPECT_EQ(doc_->selectNodes(ComBSTR(invalid), list.put()), E_FAIL) << win32::Narrow(invalid);
    EXPECT_FALSE(list);
  }
}

TEST_F(DomTest, TypedValuesFollowTheDeclaredDataType) {
  Load(L"<r xmlns:dt=\"urn:schemas-microsoft-com:datatypes\"><a dt:dt=\"int\"> 42 </a><b dt:dt=\"string\">7</b>"
       L"<c>text</c><d dt:dt=\"boolean\">1</d><e dt:dt=\"int\">x</e><f dt:dt=\"date\">2020-01-01</f>"
       L"<g dt=\"int\">5</g></r>");
  struct Case {
    const wchar_t* path;
    HRESULT result;
    VARTYPE type;
  };
  for (const Case& c : {Case{L"r/a", S_OK, VT_I4}, Case{L"r/b", S_OK, VT_BSTR}, Case{L"r/c", S_OK, VT_BSTR},
                        Case{L"r/d", S_OK, VT_BOOL}, Case{L"r/e", DISP_E_TYPEMISMATCH, VT_EMPTY},
                        Case{L"r/f", E_NOTIMPL, VT_EMPTY}, Case{L"r/g", S_OK, VT_BSTR}}) {
    ComPtr<IXMLDOMNodeList> list;
    ComPtr<IXMLDOMNode> node;
    ASSERT_EQ(doc_->selectNodes(ComBSTR(c.path), list.put()), S_OK);
    ASSERT_EQ(list->get_item(0, node.put()), S_OK);
    ComVariant value(LONG{0});
    value.Clear();
    EXPECT_EQ(node->get_nodeTypedValue(&value), c.result) << win32::Narrow(c.path);
    EXPECT_EQ(value.vt, c.type) << win32::Narrow(c.path);
    if (c.type == VT_I4) {
      EXPECT_EQ(value.lVal, 42);
    }
  }
}

TEST_F(DomTest, AppendRefusesWhatWouldBreakTheTree) {
  Load(L"<root/>");
  ComPtr<IXMLDOMElement> root = Root();
  ComPtr<IXMLDOMNode> outer = Create(NODE_ELEMENT, L"outer");
  ComPtr<IXMLDOMNode> inner = Create(NODE_ELEMENT, L"inner");
  ASSERT_EQ(outer->appendChild(inner, nullptr), S_OK);
  EXPECT_EQ(inner->appendChild(outer, nullptr), E_FAIL);  // its own ancestor
  EXPECT_EQ(outer->appendChild(outer, nullptr), E_FAIL);
  ComPtr<IXMLDOMNode> comment = Create(NODE_COMMENT);
  EXPECT_EQ(comment->appendChild(inner, nullptr), E_FAIL);
  EXPECT_EQ(doc_->appendChild(outer, nullptr), E_FAIL);  // a second root element
  EXPECT_EQ(root->appendChild(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(comment->put_nodeTypedValue(ComVariant(L"a -- b")), E_INVALIDARG);
  EXPECT_EQ(comment->put_nodeTypedValue(ComVariant(L"ends-")), E_INVALIDARG);

  ComPtr<IXMLDOMDocument> other;
  ASSERT_EQ(com::CreateInstance(CLSID_DOMDocument, &other), S_OK);
  ComPtr<IXMLDOMNode> foreign;
  ASSERT_EQ(other->createNode(ComVariant(L"element"), ComBSTR(L"x"), nullptr, foreign.put()), S_OK);
  EXPECT_EQ(root->appendChild(foreign, nullptr), E_INVALIDARG);

  ComPtr<IXMLDOMNode> bad;
  EXPECT_EQ(doc_->createNode(ComVariant(LONG{NODE_ELEMENT}), ComBSTR(L"1bad"), nullptr, bad.put()), E_INVALIDARG);
  EXPECT_EQ(doc_->createNode(ComVariant(LONG{NODE_ATTRIBUTE}), ComBSTR(L"a"), nullptr, bad.put()), E_INVALIDARG);
  EXPECT_EQ(root->setAttribute(ComBSTR(L"has space"), ComVariant(L"v")), E_INVALIDARG);

  // Moving a node and replacing text keep every held node usable.
  ASSERT_EQ(root->appendChild(inner, nullptr), S_OK);
  ASSERT_EQ(root->put_nodeTypedValue(ComVariant(L"plain")), S_OK);
  EXPECT_EQ(Save(), "<root>plain</root>\n");
  ComPtr<IXMLDOMNode> parent;
  EXPECT_EQ(inner->get_parentNode(parent.put()), S_FALSE);
}

TEST_F(DomTest, ElementInterfaceOnlyForElements) {
  Load(L"<root/>");
  ComPtr<IXMLDOMNode> comment = Create(NODE_COMMENT);
  ComPtr<IXMLDOMElement> element;
  EXPECT_EQ(comment.As(&element), E_NOINTERFACE);
  ComPtr<IXMLDOMNode> node = Create(NODE_ELEMENT, L"e");
  EXPECT_EQ(node.As(&element), S_OK);
  VARIANT missing;
  EXPECT_EQ(element->getAttribute(ComBSTR(L"none"), &missing), S_FALSE);
  EXPECT_EQ(missing.vt, VT_NULL);
}

TEST_F(DomTest, NodesOutliveTheirDocumentObject) {
  Load(L"<root><child>kept</child></root>");
  ComPtr<IXMLDOMNodeList> list;
  ASSERT_EQ(doc_->selectNodes(ComBSTR(L"root/child"), list.put()), S_OK);
  ComPtr<IXMLDOMNode> loose = Create(NODE_ELEMENT, L"never-attached");
  doc_.Reset();
  ComPtr<IXMLDOMNode> child;
  ASSERT_EQ(list->get_item(0, child.put()), S_OK);
  EXPECT_EQ(Text(child), L"kept");
}

TEST_F(DomTest, DetachedSubtreesAreFreedOnce) {
  Load(L"<root/>");
  ComPtr<IXMLDOMElement> root = Root();
  // Chains of created nodes that never reach the tree, and one that leaves
  // it again when the root's text replaces its children.
  for (int i = 0; i < 32; ++i) {
    ComPtr<IXMLDOMNode> top = Create(NODE_ELEMENT, L"top");
    ComPtr<IXMLDOMNode> middle = Create(NODE_ELEMENT, L"middle");
    ASSERT_EQ(top->appendChild(middle, nullptr), S_OK);
    ASSERT_EQ(middle->appendChild(Create(NODE_COMMENT), nullptr), S_OK);
    if (i == 0) {
      ASSERT_EQ(root->appendChild(top, nullptr), S_OK);
    }
  }
  ASSERT_EQ(root->put_nodeTypedValue(ComVariant(L"plain")), S_OK);
  root.Reset();
  doc_.Reset();  // the tree goes with the last reference; ASan sees a double free or a use after free
}

TEST_F(DomTest, AttributesAreNoChildrenAndNamespaceNodesAreNotHandedOut) {
  Load(L"<r xmlns:p=\"urn:p\" id=\"1\"><e/></r>");
  ComPtr<IXMLDOMNodeList> selected;
  ASSERT_EQ(doc_->selectNodes(ComBSTR(L"r/@id"), selected.put()), S_OK);
  ComPtr<IXMLDOMNode> attribute;
  ASSERT_EQ(selected->get_item(0, attribute.put()), S_OK);
  ComPtr<IXMLDOMNodeList> children;
  ASSERT_EQ(doc_->selectNodes(ComBSTR(L"r/e"), children.put()), S_OK);
  ComPtr<IXMLDOMNode> element;
  ASSERT_EQ(children->get_item(0, element.put()), S_OK);
  EXPECT_EQ(element->appendChild(attribute, nullptr), E_FAIL);
  ASSERT_EQ(doc_->selectNodes(ComBSTR(L"r/namespace::*"), selected.put()), S_OK);
  LONG length = -1;
  EXPECT_EQ(selected->get_length(&length), S_OK);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(Save(), "<r xmlns:p=\"urn:p\" id=\"1\"><e/></r>\n");
}

TEST(DomClass, CreationNeedsAnApartment) {
  ComPtr<IXMLDOMDocument> doc;
  EXPECT_EQ(com::CreateInstance(CLSID_DOMDocument, &doc), CO_E_NOTINITIALIZED);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* raw = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, reinterpret_cast<IUnknown*>(&raw), CLSCTX_ALL,
                             IXMLDOMDocument::kIid, &raw),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(com::CreateInstance(CLSID_DOMDocument, &doc), S_OK);
  doc.Reset();
  CoUninitialize();
}

}  // namespace
