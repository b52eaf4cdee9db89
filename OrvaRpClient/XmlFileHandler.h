// The agent's XML layer: one DOM document per handler (create from text,
// read, write, search, add element, attribute and comment) and the
// re-indentation of written files with libxml2 (XmlFileHandler.cpp); the
// attribute bound's check of markup (XmlFileHandlerMarkup.cpp); files read
// whole and replaced whole (XmlFileHandlerFiles.cpp).
#pragma once

#include "com/com.h"
#include "msxml/dom.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Whether a whole-file write forces the folder to the disk once the new file
// is in place (kNow), or leaves that to a caller that moves the file once
// more within the same folder and forces the folder after that move
// (kByCaller): one folder flush then covers both moves.
enum class FolderFlush { kNow, kByCaller };

// Re-indents an XML file in place (one element per line, one tab per level),
// through a copy beside it that is forced to the disk and then moved over
// it: 0 when it was parsed and written again; 1 when it does not parse, has
// a document type declaration or exceeds the attribute bound; 2 when it
// parsed but cannot be written. On 1 and 2 the file is left as it was.
int libxml2_format_file(const char* path, FolderFlush folder_flush = FolderFlush::kNow);

// The most attributes one element of a file that the agent parses may
// carry. libxml2 checks each attribute of an element against every one
// before it, so an element with tens of thousands of them takes seconds to
// parse; no file of the agent comes near this bound.
inline constexpr std::size_t kMostAttributesPerElement = 256;

// What a document's markup shows before any parse.
enum class MarkupCheck {
  kWithinBound,          // no element past the bound, no document type declaration
  kPastAttributeBound,   // a start tag with more than kMostAttributesPerElement attributes
  kDocumentType,         // a document type declaration (nothing after it is read)
};

// Reads the document's markup without parsing it: the attributes of each
// start tag (its '=' signs outside quoted values) and whether a document
// type declaration stands in it. Comments, CDATA sections, processing
// instructions, end tags and character data carry no attributes. The
// characters are read as libxml2 decodes them: in the encoding it detects
// from the first bytes or that the XML declaration names, up to what cannot
// be decoded. Text that is not well-formed is counted at least as far as
// libxml2 reads it before it fails, so no parse meets an element past the
// bound.
MarkupCheck check_markup(std::string_view document);
// check_markup of the regular file at path, opened without waiting;
// kWithinBound for a file that cannot be read (its parse fails as it would).
MarkupCheck check_file_markup(const char* path);
// True when check_markup finds an element past the bound.
bool document_exceeds_attribute_bound(const std::string& document);
// The same of a file's content.
bool file_exceeds_attribute_bound(const char* path);

// Appends the whole content of the regular file at path to *content. The
// file is opened without waiting (a FIFO there would hold the caller until
// its other end came); false for anything else at path, or when it cannot
// be read.
bool read_regular_file(const char* path, std::string* content);

// Writes a file beside path through write (given the new file's path),
// forces it to the disk, moves it over path and forces the folder (unless
// folder_flush leaves that to the caller): a write that fails or is cut off
// leaves path as it was, and after a crash path is the old file or the whole
// new one. An existing file's permissions, and its owner and group where
// this process may set them, carry over. A symbolic link at path stays: the
// file it leads to (through any chain of links) is the one replaced, beside
// itself; a link to anything but a regular file is not written through.
// False when a step failed; the new file is then removed.
template <class Write>
bool replace_file_whole(const std::string& path, Write&& write, FolderFlush folder_flush = FolderFlush::kNow);

// Removes from folder what whole-file writes leave behind when the process
// ends half-way (the regular files named as replace_steps::CreateBeside
// names them), and the regular files of folder named in also. Nothing else
// goes: no link (nor what it leads to), folder or other file. Gives the
// names removed.
std::vector<std::string> remove_left_temporaries(const std::string& folder, const std::vector<std::string>& also);

class XmlFileFormatter {
 public:
  XmlFileFormatter() {}
  ~XmlFileFormatter() {}

  // libxml2_format_file of the wide path pwchUrl (converted to the ANSI code
  // page, at any length): 0, 1 when the file does not parse, 2 when it
  // cannot be written.
  int FormatFile(const wchar_t* pwchUrl, FolderFlush folder_flush = FolderFlush::kNow);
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
  // Saves the document to path as built (follow it with FormatFile),
  // through replace_file_whole: a save that fails leaves the file as it was.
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

// The steps of replace_file_whole around the caller's write.
namespace replace_steps {
// The file that path names once every symbolic link at its last component
// is followed (a relative link read from the link's folder); path itself
// when it is no link or does not exist. "" for a chain of links that does
// not end, or that leads to something other than a regular file (a device,
// a FIFO, a folder).
std::string FinalTarget(const std::string& path);
// Creates an empty file with a short new name in path's folder (".new-" and
// six hex digits), with the mode, owner and group of an existing path; ""
// on failure.
std::string CreateBeside(const std::string& path);
// Whether name is one that CreateBeside gives.
bool IsBesideName(const std::string& name);
// Flushes the written file, moves it over path and flushes the folder
// (kNow); removes it on failure. False when a step failed.
bool Commit(const std::string& written, const std::string& path, FolderFlush folder_flush);
void Remove(const std::string& written);
}  // namespace replace_steps

template <class Write>
bool replace_file_whole(const std::string& path, Write&& write, FolderFlush folder_flush) {
  const std::string target = replace_steps::FinalTarget(path);
  if (target.empty()) return false;
  std::string written = replace_steps::CreateBeside(target);
  if (written.empty()) return false;
  bool whole = false;
  try {
    whole = write(written.c_str());
  } catch (...) {
    replace_steps::Remove(written);
    throw;
  }
  if (!whole) {
    replace_steps::Remove(written);
    return false;
  }
  return replace_steps::Commit(written, target, folder_flush);
}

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
