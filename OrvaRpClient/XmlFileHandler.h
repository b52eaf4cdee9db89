// The agent's XML layer: one DOM document per handler (create from text,
// read, write, search, add element, attribute and comment) and the
// re-indentation of written files with libxml2.
#pragma once

#include "com/com.h"
#include "msxml/dom.h"

// Re-indents an XML file in place (one element per line, one tab per level):
// 0 when it was parsed and written again; 1 when it does not parse, has a
// document type declaration, or cannot be written (the file is then left as
// it was).
int libxml2_format_file(const char* path);

class XmlFileFormatter {
 public:
  XmlFileFormatter() {}
  ~XmlFileFormatter() {}

  // libxml2_format_file of the wide path pwchUrl (converted to the ANSI code
  // page, at any length): 0, or 1 when the file does not parse or cannot be
  // written.
  int FormatFile(const wchar_t* pwchUrl);
};

// Every operation gives 0 on success, 1 when a step failed (its message is
// logged at Error as "<operation>(): <message>"), 2 on any other failure
// ("<operation>(): Unknown error!"). No exception leaves an operation.
class XmlFileHandler : public XmlFileFormatter {
 public:
  // Joins the calling thread to the multithreaded COM apartment (one join
  // per handler; the layer never leaves). A refusal is logged and the
  // handler works in whatever apartment the thread has.
  XmlFileHandler();
  ~XmlFileHandler();
  XmlFileHandler(const XmlFileHandler&) = delete;
  XmlFileHandler& operator=(const XmlFileHandler&) = delete;

  // Creates the document from text, a whole XML document.
  int CreateNewXmlFile(const wchar_t* text);
  // Creates the document from the file wcFilePath.
  int ReadFile(const wchar_t* wcFilePath);
  // Saves the document to path as built (follow it with FormatFile).
  int WriteFile(const wchar_t* path);
  // Selects the nodes of the XPath expression search, evaluated from the
  // document node, into list (an empty slot). A search without hits is a
  // failure (1); the empty list then stays in the slot.
  int FindString(const wchar_t* search, com::ComPtr<IXMLDOMNodeList>& list);
  // Adds an element name (namespace namespaceURI, null or empty for none;
  // text when given) as the last child of parent, or of the root element
  // when parent is null. node, when given, receives a reference to the new
  // element, which the caller releases.
  int AddNode(IXMLDOMNode* parent, IXMLDOMNode** node, const wchar_t* name, const wchar_t* namespaceURI,
              const wchar_t* text);
  // Sets attribute name to value on node, which must be an element.
  int AddAttributeToNode(IXMLDOMNode* node, const wchar_t* name, const wchar_t* value);
  // Adds a comment with text, unchanged, as the last child of parent or of
  // the root element.
  int AddCommentNode(IXMLDOMNode* parent, const wchar_t* text);

  // The error convention of the layer, for the handlers built on it: runs
  // body; a thrown message (const char*) is logged at Error as
  // "<function_name>(): <message>\n" and gives 1, any other exception logs
  // "<function_name>(): Unknown error!\n" and gives 2; on_error(true for a
  // message) then logs what the operation adds. 0 when body returns.
  template <class Body, class OnError>
  static int Guarded(const char* function_name, Body&& body, OnError&& on_error);
  template <class Body>
  static int Guarded(const char* function_name, Body&& body) {
    return Guarded(function_name, static_cast<Body&&>(body), [](bool) {});
  }

 protected:
  // The document; empty until CreateNewXmlFile or ReadFile.
  com::ComPtr<IXMLDOMDocument> m_spXmlDoc;

 private:
  void CreateDocument(const char* failed_message, const char* empty_message);
  void AppendToParentOrRoot(IXMLDOMNode* parent, IXMLDOMNode* child);
};

void log_guarded_failure(const char* function_name, const char* message);

template <class Body, class OnError>
int XmlFileHandler::Guarded(const char* function_name, Body&& body, OnError&& on_error) {
  try {
    body();
    return 0;
  } catch (const char* message) {
    log_guarded_failure(function_name, message);
    on_error(true);
    return 1;
  } catch (...) {
    log_guarded_failure(function_name, nullptr);
    on_error(false);
    return 2;
  }
}
