#include "XmlFileHandler.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <cstring>
#include <string>

#include "OrvaRpLog.h"
#include "files/files.h"
#include "win32/text.h"

void log_guarded_failure(const char* function_name, const char* message) {
  if (message) {
    log_printf(LOG_ERROR, "%s(): %s\n", function_name, message);
  } else {
    log_printf(LOG_ERROR, "%s(): Unknown error!\n", function_name);
  }
}

namespace {

// No network and no external entities: the provisioning file comes from the network.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The file parsed from its own bytes, never inflated, when its markup is
// within the bound and has no document type declaration; null otherwise.
xmlDocPtr ParseWithinBound(const char* path) {
  std::string content;
  if (!read_regular_file(path, &content) || content.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  if (check_markup(content) != MarkupCheck::kWithinBound) return nullptr;
  xmlDocPtr doc = xmlReadMemory(content.data(), static_cast<int>(content.size()), path, nullptr, kParseOptions);
  // None of the agent's files needs a document type declaration: a file with
  // one does not count as parsing, so that no entity it declares is ever
  // expanded by a later reader.
  if (doc && (doc->intSubset || doc->extSubset)) {
    xmlFreeDoc(doc);
    return nullptr;
  }
  if (doc) doc->compression = 0;  // saved as plain text
  return doc;
}

// Whether a document written in encoding reads back: a small one, with what
// a re-indented file holds (declaration, indentation, attribute, text,
// comment), written in it and parsed again. UTF-7, for one, encodes even the
// declaration's '<' and '"', which leaves no parser a way in.
bool WrittenInReadsBack(const char* encoding) {
  static constexpr char kProbe[] = "<?xml version=\"1.0\"?><a b=\"c\"><d>e</d><!--f--></a>";
  xmlDocPtr probe = xmlReadMemory(kProbe, sizeof kProbe - 1, nullptr, nullptr, kParseOptions);
  if (!probe) return false;
  xmlChar* written = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(probe, &written, &size, encoding, 1);
  xmlFreeDoc(probe);
  if (!written) return false;
  xmlDocPtr back = xmlReadMemory(reinterpret_cast<const char*>(written), size, nullptr, nullptr, kParseOptions);
  xmlFree(written);
  xmlNodePtr root = back ? xmlDocGetRootElement(back) : nullptr;
  xmlChar* attribute = root ? xmlGetProp(root, BAD_CAST "b") : nullptr;
  bool same = root && xmlStrEqual(root->name, BAD_CAST "a") && xmlStrEqual(attribute, BAD_CAST "c");
  xmlFree(attribute);
  if (back) xmlFreeDoc(back);
  return same;
}

// The encoding a re-indented document is saved in: its own (null: as the
// document says), or UTF-8, declared so, when what is written in its own
// would not read back.
const char* SavedEncoding(xmlDocPtr doc) {
  if (!doc->encoding || WrittenInReadsBack(reinterpret_cast<const char*>(doc->encoding))) return nullptr;
  return "UTF-8";
}

// libxml2's save writes the value of a namespace declaration as the
// document holds it, escaping only its quotes: a '<' in it (written "&lt;"
// in the file) would come out bare and the file would no longer parse, and
// white space written as references would read back as blanks. Each such
// character is given its reference again, for the save.
void EscapeNamespaceNames(xmlDocPtr doc) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  for (xmlNodePtr node = root; node;) {
    if (node->type == XML_ELEMENT_NODE) {
      for (xmlNsPtr ns = node->nsDef; ns; ns = ns->next) {
        const char* name = reinterpret_cast<const char*>(ns->href);
        if (!name || !std::strpbrk(name, "<\t\n\r")) continue;
        std::string escaped;
        for (const char* c = name; *c; ++c) {
          switch (*c) {
            case '<': escaped += "&lt;"; break;
            case '\t': escaped += "&#9;"; break;
            case '\n': escaped += "&#10;"; break;
            case '\r': escaped += "&#13;"; break;
            default: escaped += *c;
          }
        }
        xmlFree(const_cast<xmlChar*>(ns->href));
        ns->href = xmlStrdup(BAD_CAST escaped.c_str());
      }
      if (node->children) {
        node = node->children;
        continue;
      }
    }
    while (node != root && !node->next) node = node->parent;
    node = node == root ? nullptr : node->next;
  }
}

}  // namespace

int libxml2_format_file(const char* path, FolderFlush folder_flush) {
  // The indentation settings are per thread in libxml2: set before every parse.
  xmlIndentTreeOutput = 1;
  xmlTreeIndentString = "\t";
  xmlDocPtr doc = ParseWithinBound(path);
  if (!doc) {
    log_printf(LOG_ERROR, "%s(): failed to parse the file (%s)!!\n", "libxml2_format_file", path);
    return 1;
  }
  int written = -1;
  const char* encoding = SavedEncoding(doc);
  EscapeNamespaceNames(doc);
  bool replaced = replace_file_whole(path, [&](const char* new_file) {
    written = xmlSaveFormatFileEnc(new_file, doc, encoding, 1);
    return written >= 0;
  }, folder_flush);
  log_printf(LOG_DEBUG, "Wrote %d bytes to formatted file\n", replaced ? written : -1);
  xmlFreeDoc(doc);
  if (!replaced) {
    log_printf(LOG_ERROR, "%s(): failed to write the file (%s)!!\n", "libxml2_format_file", path);
    return 2;
  }
  return 0;
}

int XmlFileFormatter::FormatFile(const wchar_t* pwchUrl, FolderFlush folder_flush) {
  log_wprintf(LOG_DEBUG, L"FormatFile(): pwchUrl: %s\n", pwchUrl);
  // Whole, whatever its length: callers add to paths that fit 260
  // characters (the HTTP server's name for a file still arriving).
  return libxml2_format_file(win32::Narrow(pwchUrl ? pwchUrl : L"").c_str(), folder_flush);
}

XmlFileHandler::XmlFileHandler() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (hr != S_OK && hr != S_FALSE) {
    const char* name = hr == E_INVALIDARG         ? "E_INVALIDARG"
                       : hr == RPC_E_CHANGED_MODE ? "RPC_E_CHANGED_MODE "
                                                  : "Unknown HR";
    log_printf(LOG_ERROR, "%s(): CoInitialize(NULL) failed! (hr: %s)\n", "XmlFileHandler::XmlFileHandler", name);
  }
}

XmlFileHandler::~XmlFileHandler() = default;

void XmlFileHandler::CreateDocument(const char* failed_message, const char* empty_message) {
  HRESULT hr = CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IXMLDOMDocument::kIid,
                                m_spXmlDoc.put_void());
  if (FAILED(hr)) throw failed_message;
  if (!m_spXmlDoc) throw empty_message;
}

void XmlFileHandler::AppendToParentOrRoot(IXMLDOMNode* parent, IXMLDOMNode* child) {
  if (parent) {
    if (FAILED(parent->appendChild(child, nullptr))) throw "appendChild() failed!";
    return;
  }
  com::ComPtr<IXMLDOMElement> root;
  if (FAILED(m_spXmlDoc->get_documentElement(root.put())) || !root) throw "get_documentElement() failed!";
  if (FAILED(root->appendChild(child, nullptr))) throw "appendChild() failed!";
}

int XmlFileHandler::CreateNewXmlFile(const wchar_t* text) {
  return Guarded("XmlFileHandler::CreateNewXmlFile", [&] {
    CreateDocument("(1)Unable to create XML parser object", "(2)Unable to create XML parser object");
    VARIANT_BOOL loaded = VARIANT_FALSE;
    if (m_spXmlDoc->loadXML(com::ComBSTR(text), &loaded) != S_OK) {
      throw "(1)Unable to load XML document into the parser";
    }
    if (!loaded) throw "(2)Unable to load XML document into the parser";
    com::ComPtr<IXMLDOMElement> root;
    if (FAILED(m_spXmlDoc->get_documentElement(root.put()))) throw "Unable to create 'node' XML node";
  });
}

int XmlFileHandler::ReadFile(const wchar_t* wcFilePath) {
  log_wprintf(LOG_DEBUG, L"wcFilePath: %s\n", wcFilePath);
  return Guarded(
      "XmlFileHandler::ReadFile",
      [&] {
        CreateDocument("Unable to create XML parser object", "Unable to create XML parser object");
        if (check_file_markup(win32::Narrow(wcFilePath ? wcFilePath : L"").c_str()) != MarkupCheck::kWithinBound) {
          throw "Unable to load XML document into the parser";
        }
        com::ComVariant path(wcFilePath);
        VARIANT_BOOL loaded = VARIANT_FALSE;
        HRESULT hr = m_spXmlDoc->load(path, &loaded);
        if (FAILED(hr) || !loaded) throw "Unable to load XML document into the parser";
        log_printf(LOG_DEBUG, "%s(): Processing complete...\n", "XmlFileHandler::ReadFile");
      },
      [&](bool) { log_wprintf(LOG_ERROR, L"FilePath: %s\n", wcFilePath); });
}

int XmlFileHandler::WriteFile(const wchar_t* path) {
  return Guarded(
      "XmlFileHandler::WriteFile",
      [&] {
        bool saved = m_spXmlDoc && replace_file_whole(win32::Narrow(path ? path : L""), [&](const char* new_file) {
                       return SUCCEEDED(m_spXmlDoc->save(com::ComVariant(win32::Widen(new_file).c_str())));
                     });
        if (!saved) throw "Unable to save updated XML document";
        log_printf(LOG_DEBUG, "%s(): Processing complete...\n", "XmlFileHandler::WriteFile");
      },
      [&](bool message) {
        if (message) log_wprintf(LOG_ERROR, L"FilePath: %s\n", path);
      });
}

int XmlFileHandler::FindString(const wchar_t* search, com::ComPtr<IXMLDOMNodeList>& list) {
  log_wprintf(LOG_DEBUG, L"Search String: %s\n", search);
  return Guarded(
      "XmlFileHandler::FindString",
      [&] {
        if (!m_spXmlDoc) throw "Unable to locate search string in XML file.";
        HRESULT hr = m_spXmlDoc->selectNodes(com::ComBSTR(search), list.put());
        if (hr != S_OK || !list) throw "Unable to locate search string in XML file.";
        LONG length = 0;
        list->get_length(&length);
        if (length == 0) throw "Search returned no hits!";
        log_printf(LOG_DEBUG, "%s(): Processing complete... (listLength: %d)\n", "XmlFileHandler::FindString",
                   static_cast<int>(length));
      },
      [&](bool) { log_wprintf(LOG_ERROR, L"Failed to find Search String: %s\n", search); });
}

int XmlFileHandler::AddNode(IXMLDOMNode* parent, IXMLDOMNode** node, const wchar_t* name,
                            const wchar_t* namespaceURI, const wchar_t* text) {
  return Guarded("XmlFileHandler::AddNode", [&] {
    com::ComPtr<IXMLDOMNode> own;
    IXMLDOMNode** slot = node ? node : own.put();
    *slot = nullptr;
    if (!m_spXmlDoc) throw "createNode() failed!";
    HRESULT hr = m_spXmlDoc->createNode(com::ComVariant(LONG{NODE_ELEMENT}), com::ComBSTR(name),
                                        com::ComBSTR(namespaceURI), slot);
    if (FAILED(hr) || !*slot) throw "createNode() failed!";
    if (text && FAILED((*slot)->put_nodeTypedValue(com::ComVariant(text)))) throw "put_nodeTypedValue() failed!";
    AppendToParentOrRoot(parent, *slot);
  });
}

int XmlFileHandler::AddAttributeToNode(IXMLDOMNode* node, const wchar_t* name, const wchar_t* value) {
  return Guarded("XmlFileHandler::AddAttributeToNode", [&] {
    com::ComPtr<IXMLDOMElement> element;
    if (!node || FAILED(node->QueryInterface(IXMLDOMElement::kIid, element.put_void())) || !element) {
      throw "Unable to add 'xmlchildnode' XML element interface";
    }
    if (FAILED(element->setAttribute(com::ComBSTR(name), com::ComVariant(value)))) {
      throw "Unable to insert new attribute";
    }
  });
}

int XmlFileHandler::AddCommentNode(IXMLDOMNode* parent, const wchar_t* text) {
  return Guarded("XmlFileHandler::AddCommentNode", [&] {
    com::ComPtr<IXMLDOMNode> comment;
    if (!m_spXmlDoc) throw "createNode() failed!";
    HRESULT hr = m_spXmlDoc->createNode(com::ComVariant(LONG{NODE_COMMENT}), nullptr, nullptr, comment.put());
    if (FAILED(hr) || !comment) throw "createNode() failed!";
    if (FAILED(comment->put_nodeTypedValue(com::ComVariant(text)))) throw "put_nodeTypedValue() failed!";
    AppendToParentOrRoot(parent, comment);
  });
}
