/*
 * Wraps libxml2 trees in reference-counted COM objects. The document, its nodes and its node lists
 * share one Tree through a shared pointer, and the last holder to go frees it. Wrappers are made
 * anew for each request, so two interface pointers can stand for one node; the code compares the
 * libxml2 pointers it gets through INodeAccess. Loading puts a whole new Tree into the document,
 * while nodes taken earlier keep the old one. No lock guards a tree, so threads that share one
 * must take turns.
 */
#include "msxml/dom.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "win32/text.h"

extern const CLSID CLSID_DOMDocument = {
    0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

namespace {

// Parse options for every document: no network, no external entities or
// DTDs (no XML_PARSE_NOENT, no XML_PARSE_DTDLOAD), no messages on stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Parses text, refusing any document type declaration: the parse stops
// where one begins, so that no entity it declares can make a small text
// expand into a large one. Null when the text does not parse or has one.
xmlDocPtr ReadWithoutDoctype(const std::string& content, const char* url, const char* encoding) {
  xmlParserCtxtPtr context = xmlNewParserCtxt();
  if (!context) return nullptr;
  // The parser calls this when it meets a document type declaration. It replaces the default
  // handler, so no DTD is built, and stopping the parser records the error number tested below.
  context->sax->internalSubset = [](void* parser, const xmlChar*, const xmlChar*, const xmlChar*) {
    xmlStopParser(static_cast<xmlParserCtxtPtr>(parser));
  };
  xmlDocPtr doc =
      xmlCtxtReadMemory(context, content.data(), static_cast<int>(content.size()), url, encoding, kParseOptions);
  // A stopped parse can still hand back a partial tree, so the error number has to be checked as
  // well as the pointer.
  if (doc && context->errNo == XML_ERR_USER_STOP) {
    xmlFreeDoc(doc);  // what came before the declaration
    doc = nullptr;
  }
  xmlFreeParserCtxt(context);
  return doc;
}
// Opening never waits (a FIFO at the path would wait for its other end) and
// only a regular file is taken: a FIFO, folder or device is as good as missing.
int OpenRegular(const std::string& path, int flags) {
  // The mode counts only when O_CREAT makes a new file, and the umask narrows it further.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat opened;
  // The opened descriptor is examined, not the path, so the file checked is the one used even if
  // the path changes meanwhile.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Non-blocking mode was wanted for the open alone. It has been cleared, so later reads and
  // writes behave in the ordinary way.
  return fd;
}

// The whole content of the regular file at path; false when it cannot be
// opened or read.
bool ReadRegularFile(const std::string& path, std::string* content) {
  int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0) return false;
  char buffer[65536];
  ssize_t got;
  // An interrupted read is tried again and appends nothing. Any other error leaves the loop with
  // got at -1, so the function answers false although content may already hold part of the file.
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0) content->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return got == 0;
}

// A descriptor on the regular file at path, created or emptied; -1 when the
// path holds anything else or cannot be written.
int OpenRegularFileForWriting(const std::string& path) {
  return OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC);
}

constexpr const char* kDataTypesNamespace = "urn:schemas-microsoft-com:datatypes";

// The result points into the string's buffer. A temporary lasts until the end of the full
// expression, so X(Utf8(name)) may be passed to a call but must not be stored.
const xmlChar* X(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// The length comes from the BSTR and not from a terminator, so embedded null characters count. A
// null BSTR is the empty string.
std::string Utf8(BSTR text) { return text ? win32::Narrow(std::wstring(text, SysStringLen(text))) : std::string(); }

// Hands out text as a new BSTR; E_OUTOFMEMORY when it cannot be allocated.
HRESULT GiveString(const std::string& utf8, BSTR* out) {
  std::wstring wide = win32::Widen(utf8);
  *out = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT GiveStringVariant(const std::string& utf8, VARIANT* out) {
  BSTR text = nullptr;
  HRESULT hr = GiveString(utf8, &text);
  if (FAILED(hr)) return hr;
  // Ownership of the string passes to the variant. What the variant held before is overwritten and
  // not released, and on failure it is left untouched.
  VariantInit(out);
  out->vt = VT_BSTR;
  out->bstrVal = text;
  return S_OK;
}

std::string NodeContent(xmlNodePtr node) {
  // libxml2 returns a copy that has to be freed here. A null result becomes the empty string.
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// The text a variant stands for when it becomes node or attribute text.
bool VariantText(const VARIANT& value, std::string* text) {
  char number[64];
  switch (value.vt) {
    case VT_BSTR: *text = Utf8(value.bstrVal); return true;
    case VT_EMPTY: case VT_NULL: text->clear(); return true;
    case VT_BOOL: *text = value.boolVal ? "1" : "0"; return true;
    // The byte is stored unsigned in bVal, so it is turned back into a signed value: 0xFF gives
    // "-1" here and "255" for VT_UI1.
    case VT_I1: std::snprintf(number, sizeof number, "%d", static_cast<signed char>(value.bVal)); break;
    case VT_UI1: std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(value.bVal)); break;
    case VT_I2: std::snprintf(number, sizeof number, "%d", value.iVal); break;
    case VT_UI2: std::snprintf(number, sizeof number, "%u", static_cast<unsigned short>(value.iVal)); break;
    case VT_I4: case VT_INT: std::snprintf(number, sizeof number, "%d", static_cast<int>(value.lVal)); break;
    case VT_UI4: case VT_UINT: std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(value.lVal)); break;
    case VT_I8: std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value.llVal)); break;
    // 17 significant digits are enough to read any double back unchanged, as 9 are for a float.
    // The price is longer text: 0.1 becomes "0.10000000000000001".
    case VT_R8: std::snprintf(number, sizeof number, "%.17g", value.dblVal); break;
    case VT_R4: std::snprintf(number, sizeof number, "%.9g", static_cast<double>(value.fltVal)); break;
    default: return false;
  }
  *text = number;
  return true;
}

bool VariantInteger(const VARIANT& value, LONG* number) {
  switch (value.vt) {
    case VT_I4: case VT_INT: *number = value.lVal; return true;
    case VT_I2: *number = value.iVal; return true;
    case VT_UI1: *number = value.bVal; return true;
    default: return false;
  }
}

std::string Trimmed(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but blanks gives an empty string. For two blanks, "12" and a newline, first is
  // 2 and last is 3, so two characters are kept.
  if (first == std::string::npos) return std::string();
  std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// One parsed or built tree, shared by the document and every node object
// taken from it, so that nodes stay valid while anyone holds them. Nodes
// that were created but never attached, or were detached, are freed with
// the tree.
struct Tree {
  xmlDocPtr doc = nullptr;
  bool declaration = false;  // the source text had an XML declaration
  // Nodes that were created or replaced through this code. An entry stays when its node is
  // attached later, so being listed does not mean being detached; the destructor looks at the
  // parent for that. A node taken out of the tree must be entered here, or nothing would free it.
  std::unordered_set<xmlNodePtr> loose;

  explicit Tree(xmlDocPtr d, bool has_declaration) : doc(d), declaration(has_declaration) {}
  ~Tree() {
    // Only the tops of detached subtrees are freed, each with its subtree.
    // They are gathered first: freeing one also frees the loose nodes below
    // it, which must not be looked at afterwards.
    std::vector<xmlNodePtr> tops;
    for (xmlNodePtr node : loose) {
      if (!node->parent) tops.push_back(node);
    }
    for (xmlNodePtr node : tops) xmlFreeNode(node);  // the names may live in the tree's dictionary
    xmlFreeDoc(doc);
  }
  // A copy would free the same libxml2 document twice.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
};
using TreePtr = std::shared_ptr<Tree>;

TreePtr EmptyTree() {
  xmlDocPtr doc = xmlNewDoc(X("1.0"));
  return doc ? std::make_shared<Tree>(doc, false) : nullptr;
}

// How the implementation finds the tree node behind an interface pointer.
struct INodeAccess : IUnknown {
  static constexpr IID kIid = {0x6E0D7A51, 0x3C2B, 0x4F8A, {0x9D, 0x11, 0x5B, 0x7E, 0x20, 0x41, 0xC3, 0x9A}};
  // Returned by value, so the caller holds a share of the tree for as long as it works on it.
  virtual TreePtr NodeTree() = 0;
  virtual xmlNodePtr NodePointer() = 0;
};

HRESULT WrapNode(const TreePtr& tree, xmlNodePtr node, IXMLDOMNode** out);

DOMNodeType TypeOf(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE: return NODE_ELEMENT;
    case XML_ATTRIBUTE_NODE: return NODE_ATTRIBUTE;
    case XML_TEXT_NODE: return NODE_TEXT;
    case XML_CDATA_SECTION_NODE: return NODE_CDATA_SECTION;
    case XML_ENTITY_REF_NODE: return NODE_ENTITY_REFERENCE;
    case XML_PI_NODE: return NODE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE: return NODE_COMMENT;
    case XML_DOCUMENT_NODE: return NODE_DOCUMENT;
    case XML_DTD_NODE: return NODE_DOCUMENT_TYPE;
    default: return NODE_INVALID;
  }
}

// Keeps libxml2 from printing the error; the caller learns of it from the missing result.
void SilentXPathError(void*, xmlErrorPtr) {}
void SilentGenericError(void*, const char*, ...) {}

// Holds raw node pointers taken at the time of the query. They stay valid because the list shares
// the tree and because replaced nodes are unlinked and kept, not freed. Later changes to the tree
// do not add or remove entries.
class NodeList final : public IXMLDOMNodeList {
 public:
  NodeList(TreePtr tree, std::vector<xmlNodePtr> nodes) : tree_(std::move(tree)), nodes_(std::move(nodes)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IXMLDOMNodeList::kIid) return E_NOINTERFACE;
    *object = static_cast<IXMLDOMNodeList*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }
  HRESULT get_item(LONG index, IXMLDOMNode** node) override {
    if (!node) return E_POINTER;
    *node = nullptr;
    if (index < 0 || static_cast<std::size_t>(index) >= nodes_.size()) return S_FALSE;
    return WrapNode(tree_, nodes_[static_cast<std::size_t>(index)], node);
  }
  HRESULT get_length(LONG* length) override {
    if (!length) return E_POINTER;
    *length = static_cast<LONG>(nodes_.size());
    return S_OK;
  }
  HRESULT nextNode(IXMLDOMNode** node) override {
    if (!node) return E_POINTER;
    *node = nullptr;
    if (cursor_ >= nodes_.size()) return S_FALSE;
    return WrapNode(tree_, nodes_[cursor_++], node);
  }
  HRESULT reset() override {
    cursor_ = 0;
    return S_OK;
  }

 private:
  com::RefCount refs_;
  TreePtr tree_;
  std::vector<xmlNodePtr> nodes_;
  std::size_t cursor_ = 0;
};

// The node operations shared by documents and nodes. Derived classes say
// which tree and which libxml2 node they stand for.
template <class Interface>
class NodeBase : public Interface, public INodeAccess {
 public:
  // One override serves the IUnknown of both bases, so references taken through the DOM interface
  // and through INodeAccess count together.
  ULONG AddRef() override { return refs_.Add(); }
  ULONG Release() override {
    // Kept in a local variable because refs_ no longer exists once the object is deleted.
    ULONG left = refs_.Drop();
    if (left == 0) delete this;
    return left;
  }

  HRESULT get_nodeName(BSTR* name) override {
    if (!name) return E_POINTER;
    xmlNodePtr node = NodePointer();
    switch (node->type) {
      case XML_ELEMENT_NODE: {
        std::string qualified = reinterpret_cast<const char*>(node->name);
        // An element "a" with prefix "p" gives "p:a". A default namespace has no prefix, so the
        // name stays bare.
        if (node->ns && node->ns->prefix) {
          qualified = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + qualified;
        }
        return GiveString(qualified, name);
      }
      case XML_COMMENT_NODE: return GiveString("#comment", name);
      case XML_TEXT_NODE: return GiveString("#text", name);
      case XML_DOCUMENT_NODE: return GiveString("#document", name);
      default: return GiveString(node->name ? reinterpret_cast<const char*>(node->name) : "", name);
    }
  }

  HRESULT get_nodeType(DOMNodeType* type) override {
    if (!type) return E_POINTER;
    *type = TypeOf(NodePointer());
    return S_OK;
  }

  HRESULT get_parentNode(IXMLDOMNode** parent) override {
    if (!parent) return E_POINTER;
    *parent = nullptr;
    xmlNodePtr node = NodePointer();
    // The parent of the root element is the document node. It is wrapped as a plain node object,
    // which does not answer for IXMLDOMDocument.
    if (!node->parent) return S_FALSE;
    return WrapNode(NodeTree(), node->parent, parent);
  }

  HRESULT appendChild(IXMLDOMNode* child, IXMLDOMNode** appended) override {
    if (appended) *appended = nullptr;
    if (!child) return E_INVALIDARG;
    com::ComPtr<INodeAccess> access;
    // An IXMLDOMNode from another implementation does not know this private interface and is
    // refused here.
    if (FAILED(child->QueryInterface(INodeAccess::kIid, access.put_void()))) return E_INVALIDARG;
    TreePtr tree = NodeTree();
    if (access->NodeTree() != tree) return E_INVALIDARG;
    xmlNodePtr parent = NodePointer();
    xmlNodePtr node = access->NodePointer();
    // Attributes (and the document) are no children: linking one into a
    // child list would break the tree.
    if (node->type != XML_ELEMENT_NODE && node->type != XML_TEXT_NODE && node->type != XML_CDATA_SECTION_NODE &&
        node->type != XML_COMMENT_NODE && node->type != XML_PI_NODE && node->type != XML_ENTITY_REF_NODE) {
      return E_FAIL;
    }
    if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE) return E_FAIL;
    // The walk starts at the parent itself, so it catches a node appended to itself as well as one
    // appended below its own descendant. Either would close the tree into a ring.
    for (xmlNodePtr up = parent; up; up = up->parent) {
      if (up == node) return E_FAIL;
    }
    if (parent->type == XML_DOCUMENT_NODE) {
      if (node->type == XML_TEXT_NODE) return E_FAIL;
      xmlNodePtr root = xmlDocGetRootElement(tree->doc);
      // The present root may be given again, which moves it behind its siblings, such as a comment
      // that follows it. All refusals come before the unlinking, so a refused child keeps its
      // place.
      if (node->type == XML_ELEMENT_NODE && root && root != node) return E_FAIL;
    }
    // Linked by hand: xmlAddChild merges neighbouring text nodes and would
    // free a node that a caller still holds.
    xmlUnlinkNode(node);
    node->parent = parent;
    node->next = nullptr;
    // Read after the unlinking: if the node was itself the last child, parent->last is now the
    // node that stood before it.
    node->prev = parent->last;
    if (parent->last) {
      parent->last->next = node;
    } else {
      parent->children = node;
    }
    parent->last = node;
    if (appended) {
      *appended = child;
      // The caller gets back the pointer it passed in, not a new wrapper, with a reference of its
      // own to release.
      child->AddRef();
    }
    return S_OK;
  }

  HRESULT get_nodeTypedValue(VARIANT* value) override {
    if (!value) return E_POINTER;
    xmlNodePtr node = NodePointer();
    if (node->type == XML_DOCUMENT_NODE) {
      VariantInit(value);
      value->vt = VT_NULL;
      return S_FALSE;
    }
    std::string text = NodeContent(node);
    std::string type;
    if (node->type == XML_ELEMENT_NODE) {
      // Looked up by namespace and local name, so the document may use any prefix for it. The
      // returned copy is freed below.
      xmlChar* declared = xmlGetNsProp(node, X("dt"), X(kDataTypesNamespace));
      if (declared) type = reinterpret_cast<const char*>(declared);
      xmlFree(declared);
    }
    // Strings go out with their blanks; only the typed values below are trimmed first.
    if (type.empty() || type == "string") return GiveStringVariant(text, value);
    std::string number = Trimmed(text);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would look
    // like a failure.
    errno = 0;
    if (type == "int" || type == "i1" || type == "i2" || type == "i4" || type == "ui1" || type == "ui2" ||
        type == "ui4") {
      long long parsed = std::strtoll(number.c_str(), &end, 10);
      // The whole text must be a number: "12x" leaves end at the "x" and is refused. One range,
      // from -2147483648 to 4294967295, covers the signed and unsigned types together.
      if (number.empty() || *end != '\0' || errno == ERANGE || parsed < INT32_MIN || parsed > UINT32_MAX) {
        return DISP_E_TYPEMISMATCH;
      }
      VariantInit(value);
      value->vt = VT_I4;
      value->lVal = static_cast<LONG>(parsed);
      return S_OK;
    }
    if (type == "boolean") {
      // The comparison is exact, so "True" is a mismatch.
      if (number != "1" && number != "0" && number != "true" && number != "false") return DISP_E_TYPEMISMATCH;
      VariantInit(value);
      value->vt = VT_BOOL;
      value->boolVal = (number == "1" || number == "true") ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    }
    if (type == "r4" || type == "r8" || type == "float" || type == "number") {
      double parsed = std::strtod(number.c_str(), &end);
      // strtod also accepts "inf" and "nan" and turns "1e999" into infinity; the check for a
      // finite value refuses all three.
      if (number.empty() || *end != '\0' || !std::isfinite(parsed)) return DISP_E_TYPEMISMATCH;
      VariantInit(value);
      value->vt = VT_R8;
      value->dblVal = parsed;
      return S_OK;
    }
    return E_NOTIMPL;
  }

  HRESULT put_nodeTypedValue(VARIANT value) override {
    std::string text;
    // The value is converted before the node is touched, so an unsupported variant leaves the old
    // text in place.
    if (!VariantText(value, &text)) return DISP_E_TYPEMISMATCH;
    xmlNodePtr node = NodePointer();
    switch (node->type) {
      case XML_ELEMENT_NODE: {
        TreePtr tree = NodeTree();
        xmlNodePtr replacement = xmlNewDocText(tree->doc, X(text));  // stored as text, not parsed
        // The new text exists before the old children go, so running out of memory leaves the
        // element unchanged.
        if (!replacement) return E_OUTOFMEMORY;
        // Each unlinking moves node->children on to the next sibling, until it is null. The old
        // children are kept with the tree because callers may still hold wrappers for them.
        while (xmlNodePtr old = node->children) {
          xmlUnlinkNode(old);
          tree->loose.insert(old);
        }
        // Not entered in the loose set: being attached, it is freed with the tree, and a later
        // replacement would enter it then.
        node->children = node->last = replacement;
        replacement->parent = node;
        return S_OK;
      }
      case XML_COMMENT_NODE:
        if (text.find("--") != std::string::npos || (!text.empty() && text.back() == '-')) return E_INVALIDARG;
        xmlNodeSetContent(node, X(text));  // comment content is taken as it stands
        return S_OK;
      case XML_TEXT_NODE:
        xmlNodeSetContent(node, X(text));
        return S_OK;
      default:
        return E_FAIL;
    }
  }

  HRESULT get_text(BSTR* text) override {
    if (!text) return E_POINTER;
    return GiveString(NodeContent(NodePointer()), text);
  }

  HRESULT get_xml(BSTR* xml) override {
    if (!xml) return E_POINTER;
    *xml = nullptr;
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return E_OUTOFMEMORY;
    TreePtr tree = NodeTree();
    xmlNodePtr node = NodePointer();
    HRESULT hr = S_OK;
    if (node->type == XML_DOCUMENT_NODE) {
      // The children are written one by one because dumping the document itself would add an XML
      // declaration. The loop ends at the first child that fails.
      for (xmlNodePtr child = node->children; child && hr == S_OK; child = child->next) {
        if (xmlNodeDump(buffer, tree->doc, child, 0, 0) < 0) hr = E_FAIL;
      }
    } else if (xmlNodeDump(buffer, tree->doc, node, 0, 0) < 0) {
      hr = E_FAIL;
    }
    // The text still lies in the buffer, so it must be copied out before the buffer is freed.
    if (hr == S_OK) hr = GiveString(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xml);
    xmlBufferFree(buffer);
    return hr;
  }

  HRESULT selectNodes(BSTR expression, IXMLDOMNodeList** list) override {
    if (!list) return E_POINTER;
    *list = nullptr;
    TreePtr tree = NodeTree();
    xmlXPathContextPtr context = xmlXPathNewContext(tree->doc);
    if (!context) return E_OUTOFMEMORY;
    // Relative expressions start from this node, while those that begin with "/" start from the
    // document.
    context->node = NodePointer();
    context->error = SilentXPathError;
    std::string text = Utf8(expression);
    // An empty expression is not passed to libxml2 and ends as E_FAIL, like one that does not
    // parse.
    xmlXPathObjectPtr result = text.empty() ? nullptr : xmlXPathEvalExpression(X(text), context);
    HRESULT hr = E_FAIL;
    // An expression such as count(//a) evaluates to a number, so it leaves hr at E_FAIL.
    if (result && result->type == XPATH_NODESET) {
      std::vector<xmlNodePtr> nodes;
      // libxml2 may give a null set when nothing matches. The result is then an empty list with
      // S_OK, not a failure.
      if (result->nodesetval) {
        // Namespace nodes are copies that go with the result: they are left out.
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
          xmlNodePtr found = result->nodesetval->nodeTab[i];
          if (found->type != XML_NAMESPACE_DECL) nodes.push_back(found);
        }
      }
      auto* selected = new (std::nothrow) NodeList(tree, std::move(nodes));
      if (selected) {
        *list = selected;
        hr = S_OK;
      } else {
        hr = E_OUTOFMEMORY;
      }
    }
    // Frees the result set but not the nodes, which belong to the tree. Null, after a failed
    // evaluation, is accepted.
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return hr;
  }

 protected:
  // Answers IUnknown, IXMLDOMNode, the access interface and, when the
  // derived class allows it, the interface of its own kind.
  HRESULT AnswerQuery(REFIID iid, void** object, bool own_kind) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // IUnknown is reached through both bases. Answering it through Interface each time gives one
    // object one identity, which COM needs for comparing pointers.
    if (iid == IID_IUnknown || iid == IXMLDOMNode::kIid || (own_kind && iid == Interface::kIid)) {
      *object = static_cast<Interface*>(this);
    } else if (iid == INodeAccess::kIid) {
      *object = static_cast<INodeAccess*>(this);
    } else {
      return E_NOINTERFACE;
    }
    static_cast<Interface*>(this)->AddRef();
    return S_OK;
  }

 private:
  com::RefCount refs_;
};

// A node of a tree; it answers IXMLDOMElement only when it is an element.
class NodeObject final : public NodeBase<IXMLDOMElement> {
 public:
  NodeObject(TreePtr tree, xmlNodePtr node) : tree_(std::move(tree)), node_(node) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    // getAttribute() and setAttribute() rely on this: a comment or text node cannot be queried as
    // an element, so they find an element in node_.
    return AnswerQuery(iid, object, node_->type == XML_ELEMENT_NODE);
  }
  TreePtr NodeTree() override { return tree_; }
  xmlNodePtr NodePointer() override { return node_; }

  HRESULT getAttribute(BSTR name, VARIANT* value) override {
    if (!value) return E_POINTER;
    // Initialized first, so that the variant is valid and empty if the string cannot be allocated.
    VariantInit(value);
    xmlChar* found = xmlGetProp(node_, X(Utf8(name)));
    if (!found) {
      value->vt = VT_NULL;
      return S_FALSE;
    }
    HRESULT hr = GiveStringVariant(reinterpret_cast<const char*>(found), value);
    xmlFree(found);
    return hr;
  }

  HRESULT setAttribute(BSTR name, VARIANT value) override {
    std::string attribute = Utf8(name);
    // xmlValidateQName answers 0 for a valid name, and its second argument 0 forbids surrounding
    // blanks. Names such as "1a" or "a:" are refused.
    if (attribute.empty() || xmlValidateQName(X(attribute), 0) != 0) return E_INVALIDARG;
    std::string text;
    if (!VariantText(value, &text)) return DISP_E_TYPEMISMATCH;
    // xmlSetProp stores the value as text (escaped on output) and appends
    // new attributes after the existing ones.
    return xmlSetProp(node_, X(attribute), X(text)) ? S_OK : E_OUTOFMEMORY;
  }

 private:
  TreePtr tree_;
  xmlNodePtr node_;
};

HRESULT WrapNode(const TreePtr& tree, xmlNodePtr node, IXMLDOMNode** out) {
  // The tree is shared with the new wrapper, whose first reference goes to the caller without a
  // further AddRef. On failure *out is not written, so callers set it to null beforehand.
  auto* wrapper = new (std::nothrow) NodeObject(tree, node);
  if (!wrapper) return E_OUTOFMEMORY;
  *out = wrapper;
  return S_OK;
}

bool StartsWithDeclaration(const std::string& text) {
  // A UTF-8 byte order mark takes three bytes and is skipped. The blank required after "<?xml"
  // keeps a processing instruction such as "<?xml-stylesheet" from passing as a declaration.
  std::size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  return text.compare(start, 5, "<?xml") == 0 && text.size() > start + 5 &&
         std::strchr(" \t\r\n", text[start + 5]) != nullptr;
}

// The encoding named by the XML declaration at the start of text; empty when
// there is none.
std::string DeclaredEncoding(const std::string& text) {
  if (!StartsWithDeclaration(text)) return std::string();
  // Cut at the end of the declaration, so that the word "encoding" in the document's content is
  // not found.
  std::string declaration = text.substr(0, text.find("?>"));
  std::size_t at = declaration.find("encoding");
  if (at == std::string::npos) return std::string();
  // Skips the 8 letters of "encoding". In <?xml version="1.0" encoding='UTF-8'?> the word starts
  // at 20, "=" is at 28 and the quotes are at 29 and 35, so 35 - 29 - 1 = 5 characters from 30 are
  // returned.
  at = declaration.find_first_not_of(" \t\r\n", at + 8);
  if (at == std::string::npos || declaration[at] != '=') return std::string();
  at = declaration.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos || (declaration[at] != '"' && declaration[at] != '\'')) return std::string();
  std::size_t end = declaration.find(declaration[at], at + 1);
  return end == std::string::npos ? std::string() : declaration.substr(at + 1, end - at - 1);
}

class DocumentObject final : public NodeBase<IXMLDOMDocument> {
 public:
  DocumentObject() : tree_(EmptyTree()) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    // The constructor cannot report failure, so a missing tree shows up here. The other methods
    // use tree_ without checking it, which holds as long as clients get their first interface
    // through this call.
    if (!tree_) return E_OUTOFMEMORY;
    return AnswerQuery(iid, object, true);
  }
  TreePtr NodeTree() override { return tree_; }
  // An xmlDoc begins with the same fields as an xmlNode, so type, children, last and parent can be
  // read through this pointer. The later fields differ, so the type must be checked before they
  // are used.
  xmlNodePtr NodePointer() override { return reinterpret_cast<xmlNodePtr>(tree_->doc); }

  HRESULT get_documentElement(IXMLDOMElement** element) override {
    if (!element) return E_POINTER;
    *element = nullptr;
    xmlNodePtr root = xmlDocGetRootElement(tree_->doc);
    if (!root) return S_FALSE;
    // Built directly and not through WrapNode() because the caller needs the element interface.
    // The root is an element, so the rule in NodeObject holds.
    auto* wrapper = new (std::nothrow) NodeObject(tree_, root);
    if (!wrapper) return E_OUTOFMEMORY;
    *element = wrapper;
    return S_OK;
  }

  HRESULT createNode(VARIANT type, BSTR name, BSTR namespace_uri, IXMLDOMNode** node) override {
    if (!node) return E_POINTER;
    *node = nullptr;
    LONG kind = NODE_INVALID;
    if (type.vt == VT_BSTR) {
      std::string word = Utf8(type.bstrVal);
      // An unknown word gives 0, which matches none of the branches below and ends as
      // E_INVALIDARG.
      kind = word == "element" ? NODE_ELEMENT : word == "comment" ? NODE_COMMENT : word == "text" ? NODE_TEXT : 0;
    } else if (!VariantInteger(type, &kind)) {
      return E_INVALIDARG;
    }
    xmlNodePtr created = nullptr;
    if (kind == NODE_ELEMENT) {
      std::string qualified = Utf8(name);
      if (qualified.empty() || xmlValidateQName(X(qualified), 0) != 0) return E_INVALIDARG;
      std::string uri = Utf8(namespace_uri);
      std::string prefix, local = qualified;
      // With a namespace, "p:a" is split into prefix "p" and local name "a". Without one the name
      // stays "p:a" as a whole, and a plain "a" with a namespace gets it as the default namespace.
      if (std::size_t colon = qualified.find(':'); colon != std::string::npos) {
        prefix = qualified.substr(0, colon);
        local = qualified.substr(colon + 1);
      }
      if (!prefix.empty() && uri.empty()) local = qualified;  // an undeclared prefix stays part of the name
      created = xmlNewDocNode(tree_->doc, nullptr, X(local), nullptr);
      if (created && !uri.empty()) {
        // The declaration is placed on the new element itself and is freed with it, so the element
        // does not depend on its later ancestors for its namespace.
        created->ns = xmlNewNs(created, X(uri), prefix.empty() ? nullptr : X(prefix));
      }
    } else if (kind == NODE_COMMENT) {
      created = xmlNewDocComment(tree_->doc, X(""));
    } else if (kind == NODE_TEXT) {
      created = xmlNewDocText(tree_->doc, X(""));
    } else {
      return E_INVALIDARG;
    }
    if (!created) return E_OUTOFMEMORY;
    // Entered before the wrapper is made: if that fails, the node is still freed with the tree.
    tree_->loose.insert(created);
    return WrapNode(tree_, created, node);
  }

  HRESULT load(VARIANT source, VARIANT_BOOL* ok) override {
    if (ok) *ok = VARIANT_FALSE;
    // A wrong variant type is refused before anything is replaced, so the document keeps its
    // content, unlike after a failed read or parse.
    if (source.vt != VT_BSTR) return E_INVALIDARG;
    std::string path = Utf8(source.bstrVal);
    std::string content;
    if (!ReadRegularFile(path, &content) || content.empty()) return Fail(ok);
    // Without a given encoding, libxml2 works it out from the bytes and the declaration in the
    // file.
    return Parse(content, path.c_str(), nullptr, ok);
  }

  HRESULT loadXML(BSTR text, VARIANT_BOOL* ok) override {
    if (ok) *ok = VARIANT_FALSE;
    std::string content = Utf8(text);
    if (content.empty()) return Fail(ok);
    // The text is Unicode whatever its declaration says.
    return Parse(content, nullptr, "UTF-8", ok);
  }

  HRESULT save(VARIANT destination) override {
    if (destination.vt != VT_BSTR) return E_INVALIDARG;
    std::string path = Utf8(destination.bstrVal);
    if (path.empty()) return E_INVALIDARG;
    const char* encoding = tree_->doc->encoding ? reinterpret_cast<const char*>(tree_->doc->encoding) : nullptr;
    int options = tree_->declaration ? 0 : XML_SAVE_NO_DECL;  // no XML_SAVE_FORMAT: no whitespace of our own
    // libxml2 would print I/O errors on stderr; the result tells the caller.
    xmlGenericErrorFunc saved_handler = xmlGenericError;
    // The handler and its context are put back before the one return that follows. A new early
    // return in between would leave libxml2 silenced for other users.
    void* saved_context = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, SilentGenericError);
    int fd = OpenRegularFileForWriting(path);
    xmlSaveCtxtPtr saver = fd >= 0 ? xmlSaveToFd(fd, encoding, options) : nullptr;
    HRESULT hr = E_ACCESSDENIED;
    // There can be a file but no saver, for instance for an encoding that libxml2 does not know.
    // The result is then E_ACCESSDENIED, as for a file that cannot be opened.
    if (!saver && fd >= 0) ::close(fd);
    if (saver) {
      long written = xmlSaveDoc(saver, tree_->doc);
      int flushed = xmlSaveClose(saver);  // leaves the descriptor open
      int closed = ::close(fd);
      // Output is buffered, so a write error may come to light only when flushing or closing. All
      // three results have to be good.
      hr = (written < 0 || flushed < 0 || closed != 0) ? E_FAIL : S_OK;
    }
    xmlSetGenericErrorFunc(saved_context, saved_handler);
    return hr;
  }

 private:
  HRESULT Fail(VARIANT_BOOL* ok) {
    if (ok) *ok = VARIANT_FALSE;
    // If no empty tree can be allocated the old one stays, so tree_ does not become null.
    if (TreePtr empty = EmptyTree()) tree_ = empty;
    return S_FALSE;
  }

  HRESULT Parse(const std::string& content, const char* url, const char* encoding, VARIANT_BOOL* ok) {
    xmlDocPtr doc = ReadWithoutDoctype(content, url, encoding);
    if (!doc) return Fail(ok);
    // Held locally until the encoding is settled, so the document changes over to a finished tree
    // in one step.
    auto tree = std::make_shared<Tree>(doc, StartsWithDeclaration(content));
    if (encoding) {
      // Text parsed as Unicode is saved in the encoding its declaration names.
      std::string declared = DeclaredEncoding(content);
      // The parser was told UTF-8, but save() follows doc->encoding. Text that declares ISO-8859-1
      // is thus read as UTF-8 and saved as ISO-8859-1. The name must come from xmlStrdup, since
      // libxml2 frees it with the document.
      xmlFree(const_cast<xmlChar*>(doc->encoding));
      doc->encoding = declared.empty() ? nullptr : xmlStrdup(X(declared));
    }
    tree_ = std::move(tree);
    if (ok) *ok = VARIANT_TRUE;
    return S_OK;
  }

  TreePtr tree_;
};

// Runs during static initialization, so the class is registered before main() begins when this
// code is linked into the program. libxml2 is set up first, ahead of any document and of threads
// that might parse at the same time.
[[maybe_unused]] const bool kRegistered = [] {
  xmlInitParser();
  com::RegisterClassFactory(CLSID_DOMDocument, com::CreateObject<DocumentObject>);
  return true;
}();

}  // namespace
