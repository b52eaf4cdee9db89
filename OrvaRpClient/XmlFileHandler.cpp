#include "XmlFileHandler.h"

#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "OrvaRpLog.h"
#include "win32/text.h"

void log_guarded_failure(const char* function_name, const char* message) {
  if (message) {
    log_printf(LOG_ERROR, "%s(): %s\n", function_name, message);
  } else {
    log_printf(LOG_ERROR, "%s(): Unknown error!\n", function_name);
  }
}

namespace {

// Saves doc formatted to a new file in path's folder and moves it over path,
// so that a failed save leaves the file as it was. The new file's name is
// short whatever path's is: it never makes a path too long that fits.
// Gives libxml2's byte count, or -1 when the file could not be written or
// replaced.
int save_formatted_over(xmlDocPtr doc, const char* path) {
  std::string folder(path);
  std::size_t slash = folder.rfind('/');
  folder.resize(slash == std::string::npos ? 0 : slash + 1);
  std::string temporary = folder + ".fmt-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) return -1;
  struct stat original;
  if (stat(path, &original) == 0) fchmod(fd, original.st_mode & 07777);
  close(fd);
  int written = xmlSaveFormatFile(temporary.c_str(), doc, 1);
  if (written < 0 || std::rename(temporary.c_str(), path) != 0) {
    std::remove(temporary.c_str());
    return -1;
  }
  return written;
}

}  // namespace

int libxml2_format_file(const char* path) {
  // The indentation settings are per thread in libxml2: set before every parse.
  xmlIndentTreeOutput = 1;
  xmlTreeIndentString = "\t";
  // No network and no external entities: the provisioning file comes from the network.
  xmlDocPtr doc = xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // None of the agent's files needs a document type declaration: a file with
  // one does not count as parsing, so that no entity it declares is ever
  // expanded by a later reader.
  if (doc && (doc->intSubset || doc->extSubset)) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  if (!doc) {
    log_printf(LOG_ERROR, "%s(): failed to parse the file (%s)!!\n", "libxml2_format_file", path);
    return 1;
  }
  int written = save_formatted_over(doc, path);
  log_printf(LOG_DEBUG, "Wrote %d bytes to formatted file\n", written);
  xmlFreeDoc(doc);
  if (written < 0) {
    log_printf(LOG_ERROR, "%s(): failed to write the file (%s)!!\n", "libxml2_format_file", path);
    return 1;
  }
  return 0;
}

int XmlFileFormatter::FormatFile(const wchar_t* pwchUrl) {
  log_wprintf(LOG_DEBUG, L"FormatFile(): pwchUrl: %s\n", pwchUrl);
  // Whole, whatever its length: callers add to paths that fit 260
  // characters (the HTTP server's name for a file still arriving).
  return libxml2_format_file(win32::Narrow(pwchUrl ? pwchUrl : L"").c_str());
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
        if (!m_spXmlDoc || FAILED(m_spXmlDoc->save(com::ComVariant(path)))) {
          throw "Unable to save updated XML document";
        }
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
