#include "XmlFileHandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Reads a document's characters and tells what a parse would meet in its
// markup: the attributes of each start tag and a document type declaration. A small state machine over the characters,
// not a parser: it only has to agree with libxml2 up to the first place
// where the text is not well-formed, since libxml2 stops there.
class MarkupScanner {
 public:
  // False once the verdict is known: the rest need not be read. Runs that
  // cannot change the state (text up to '<', a value up to its quote, a
  // tag up to what matters in it, a comment, section or instruction up to
  // '>') are passed over at once.
  bool Read(const char* text, std::size_t size) {
    const char* at = text;
    const char* end = text + size;
    while (at < end) {
      if (state_ == State::kText || state_ == State::kQuotedValue || state_ == State::kOtherTag) {
        char wanted = state_ == State::kText ? '<' : state_ == State::kQuotedValue ? quote_ : '>';
        at = static_cast<const char*>(std::memchr(at, wanted, end - at));
        if (!at) return true;
      } else if (state_ == State::kStartTag) {
        while (at < end && !kMattersInStartTag[static_cast<unsigned char>(*at)]) ++at;
        if (at == end) return true;
      } else if (state_ == State::kComment || state_ == State::kCdata || state_ == State::kInstruction) {
        const char* close = static_cast<const char*>(std::memchr(at, '>', end - at));
        PassOver(at, close ? close : end);
        if (!close) return true;
        at = close;
      }
      if (!Step(*at++)) return false;
    }
    return true;
  }
  MarkupCheck verdict() const { return verdict_; }

 private:
  enum class State {
    kText,             // character data, or before the root
    kMarkupOpen,       // after '<'
    kDeclarationOpen,  // after "<!", up to what follows it
    kStartTag,         // in a start tag, outside quoted values
    kQuotedValue,      // in an attribute value
    kOtherTag,         // an end tag, or markup that does not parse: up to '>'
    kComment,          // after "<!--"
    kCdata,            // after "<![CDATA["
    kInstruction,      // after "<?" (the XML declaration among them)
  };

  // The characters that change a start tag's state or count.
  static constexpr auto kMattersInStartTag = [] {
    std::array<bool, 256> matters{};
    for (unsigned char c : {'"', '\'', '=', '>', '<'}) matters[c] = true;
    return matters;
  }();

  bool Step(char c) {
    switch (state_) {
      case State::kText:
        if (c == '<') state_ = State::kMarkupOpen;
        return true;
      case State::kMarkupOpen:
        return Open(c);
      case State::kDeclarationOpen:
        return Declaration(c);
      case State::kStartTag:
        if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = State::kQuotedValue;
        } else if (c == '=') {
          if (++attributes_ > kMostAttributesPerElement) return Found(MarkupCheck::kPastAttributeBound);
        } else if (c == '>') {
          state_ = State::kText;
        } else if (c == '<') {
          state_ = State::kMarkupOpen;  // the tag does not parse; libxml2 stops before this one
        }
        return true;
      case State::kQuotedValue:
        if (c == quote_) state_ = State::kStartTag;
        return true;
      case State::kOtherTag:
        if (c == '>') state_ = State::kText;
        return true;
      case State::kComment:
        return Until(c, "--");
      case State::kCdata:
        return Until(c, "]]");
      case State::kInstruction:
        return Until(c, "?");
    }
    return true;
  }

  bool Open(char c) {
    last_[0] = last_[1] = '\0';
    if (c == '!') {
      opened_ = 0;
      state_ = State::kDeclarationOpen;
    } else if (c == '?') {
      state_ = State::kInstruction;
    } else if (c == '/') {
      state_ = State::kOtherTag;
    } else if (c != '<') {
      attributes_ = 0;
      state_ = State::kStartTag;
      return Step(c);
    }
    return true;
  }

  // After "<!": a comment, a CDATA section or a document type declaration.
  bool Declaration(char c) {
    static constexpr std::string_view kComment = "--", kCdata = "[CDATA[", kDoctype = "DOCTYPE";
    if (opened_ < sizeof opening_) opening_[opened_++] = c;
    std::string_view opening(opening_, opened_);
    if (opening == kComment) {
      state_ = State::kComment;
    } else if (opening == kCdata) {
      state_ = State::kCdata;
    } else if (opening == kDoctype) {
      return Found(MarkupCheck::kDocumentType);
    } else if (!kComment.starts_with(opening) && !kCdata.starts_with(opening) && !kDoctype.starts_with(opening)) {
      state_ = State::kOtherTag;
      return Step(c);
    }
    return true;
  }

  // Ends the comment, section or instruction at '>' after closing (one or
  // two characters).
  bool Until(char c, std::string_view closing) {
    bool closed = c == '>' && (closing.size() == 1 ? last_[1] == closing[0]
                                                   : last_[0] == closing[0] && last_[1] == closing[1]);
    last_[0] = last_[1];
    last_[1] = c;
    if (closed) state_ = State::kText;
    return true;
  }

  // Keeps the last two characters of a run passed over in a comment,
  // section or instruction, as Until would have.
  void PassOver(const char* from, const char* to) {
    if (to - from >= 2) {
      last_[0] = to[-2];
      last_[1] = to[-1];
    } else if (to - from == 1) {
      last_[0] = last_[1];
      last_[1] = to[-1];
    }
  }

  bool Found(MarkupCheck verdict) {
    verdict_ = verdict;
    return false;
  }

  State state_ = State::kText;
  MarkupCheck verdict_ = MarkupCheck::kWithinBound;
  std::size_t attributes_ = 0;  // of the current start tag
  char quote_ = '\0';
  char opening_[7] = {};  // what follows "<!", as far as it decides
  std::size_t opened_ = 0;
  char last_[2] = {};  // the two characters before this one, in a comment, section or instruction
};

void SilentGenericError(void*, const char*, ...) {}

// Reads the document through scanner as libxml2 reads it, in UTF-8: its
// encoding detected from the first four bytes and switched to the one the
// XML declaration names, as a parse starts, then the rest decoded; nothing
// parsed past the declaration. What cannot be decoded ends the text, as it
// ends a parse. The decoded text is read where libxml2 holds it.
void ScanAsDecoded(std::string_view document, MarkupScanner& scanner) {
  xmlParserCtxtPtr context = document.size() <= static_cast<std::size_t>(INT_MAX)
                                 ? xmlCreateMemoryParserCtxt(document.data(), static_cast<int>(document.size()))
                                 : nullptr;
  if (!context) {
    scanner.Read(document.data(), document.size());
    return;
  }
  // Bytes that cannot be decoded are told on standard error otherwise; the
  // parse that follows fails on them in its own words.
  xmlGenericErrorFunc saved_handler = xmlGenericError;
  void* saved_context = xmlGenericErrorContext;
  xmlSetGenericErrorFunc(nullptr, SilentGenericError);
  xmlCtxtUseOptions(context, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  xmlParserInputPtr input = context->input;
  if (input->end - input->cur >= 4) {
    xmlCharEncoding detected = xmlDetectCharEncoding(input->cur, 4);
    if (detected != XML_CHAR_ENCODING_NONE) xmlSwitchEncoding(context, detected);
  }
  input = context->input;
  if (input->end - input->cur < 35) xmlParserInputGrow(input, 250);
  input = context->input;
  if (input->end - input->cur >= 6 && std::memcmp(input->cur, "<?xml", 5) == 0 && IS_BLANK_CH(input->cur[5]))
    xmlParseXMLDecl(context);
  // An encoding switch that failed can leave no input buffer: the parse
  // fails on such a text, which is then read as it stands.
  xmlParserInputBufferPtr buffer = context->input ? context->input->buf : nullptr;
  if (buffer && buffer->buffer) {
    while (xmlParserInputBufferGrow(buffer, 64 * 1024) > 0) {
    }
    scanner.Read(reinterpret_cast<const char*>(xmlBufContent(buffer->buffer)), xmlBufUse(buffer->buffer));
  } else {
    scanner.Read(document.data(), document.size());
  }
  xmlFreeParserCtxt(context);
  xmlSetGenericErrorFunc(saved_context, saved_handler);
}

// The whole content of the regular file at path, opened without waiting (a
// FIFO at the path would hold the caller until its other end came); false
// for anything else at the path, or when it cannot be read.
bool ReadRegularFile(const char* path, std::string* content) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened;
  bool regular = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  ssize_t got = -1;
  if (regular) {
    char buffer[65536];
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) content->append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return regular && got == 0;
}

// No network and no external entities: the provisioning file comes from the network.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The file parsed from its own bytes, never inflated, when its markup is
// within the bound and has no document type declaration; null otherwise.
xmlDocPtr ParseWithinBound(const char* path) {
  std::string content;
  if (!ReadRegularFile(path, &content) || content.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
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

MarkupCheck check_markup(std::string_view document) {
  MarkupScanner scanner;
  ScanAsDecoded(document, scanner);
  return scanner.verdict();
}

MarkupCheck check_file_markup(const char* path) {
  std::string content;
  if (!ReadRegularFile(path, &content)) return MarkupCheck::kWithinBound;
  return check_markup(content);
}

bool document_exceeds_attribute_bound(const std::string& document) {
  return check_markup(document) == MarkupCheck::kPastAttributeBound;
}

bool file_exceeds_attribute_bound(const char* path) {
  return check_file_markup(path) == MarkupCheck::kPastAttributeBound;
}

namespace replace_steps {

std::string FinalTarget(const std::string& path) {
  std::string current = path;
  // As many links as the system follows in one path before it gives up.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat entry;
    if (::lstat(current.c_str(), &entry) != 0) return current;  // nothing there yet: it is created
    // Through a link only a regular file is replaced: a device (/dev/null),
    // FIFO or folder it leads to is never swapped for a file beside it.
    if (!S_ISLNK(entry.st_mode)) return hops == 0 || S_ISREG(entry.st_mode) ? current : "";
    char link[PATH_MAX];
    ssize_t length = ::readlink(current.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof link) return "";
    std::string next(link, static_cast<std::size_t>(length));
    if (next[0] != '/') {
      std::size_t slash = current.rfind('/');
      next = current.substr(0, slash == std::string::npos ? 0 : slash + 1) + next;
    }
    current = next;
  }
  return "";
}

std::string CreateBeside(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string folder = path.substr(0, slash == std::string::npos ? 0 : slash + 1);
  struct stat original;
  bool had_original = ::stat(path.c_str(), &original) == 0;
  // Not mkstemp: its files are private (0600), and a file new to the folder
  // takes the mode the umask gives, as one the agent saves directly would.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Short whatever path's name is: it never makes a path too long that fits.
    unsigned long long seed = (static_cast<unsigned long long>(::getpid()) << 32) ^ counter.fetch_add(1) ^
                              static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    char name[16];
    std::snprintf(name, sizeof name, ".new-%06llx", seed % 0x1000000ULL);
    std::string candidate = folder + name;
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return "";
    }
    if (had_original) {
      // Owner first: a change of owner clears the set-user-ID bits. A file
      // this process may not give away (EPERM) stays its own.
      int given = ::fchown(fd, original.st_uid, original.st_gid);
      (void)given;
      ::fchmod(fd, original.st_mode & 07777);
    }
    ::close(fd);
    return candidate;
  }
  return "";
}

bool IsBesideName(const std::string& name) {
  static constexpr char kPrefix[] = ".new-";
  constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  if (name.size() != kPrefixLength + 6 || name.compare(0, kPrefixLength, kPrefix) != 0) return false;
  return std::all_of(name.begin() + kPrefixLength, name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void Remove(const std::string& written) { ::unlink(written.c_str()); }

bool Commit(const std::string& written, const std::string& path, FolderFlush folder_flush) {
  files::FileApi* file_api = files::Current();
  std::wstring wide_written = win32::Widen(written), wide_path = win32::Widen(path);
  HANDLE file = file_api->OpenForReading(wide_written.c_str());
  bool flushed = file != INVALID_HANDLE_VALUE && file_api->Flush(file);
  if (file != INVALID_HANDLE_VALUE) file_api->Close(file);
  if (!flushed || !file_api->Replace(wide_written.c_str(), wide_path.c_str())) {
    Remove(written);
    return false;
  }
  if (folder_flush == FolderFlush::kByCaller) return true;
  // In place; only its folder entry may not be on the disk yet.
  return file_api->FlushFolderOf(wide_path.c_str());
}

}  // namespace replace_steps

std::vector<std::string> remove_left_temporaries(const std::string& folder, const std::vector<std::string>& also) {
  std::vector<std::string> removed;
  int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return removed;
  DIR* listing = ::fdopendir(folder_fd);
  if (!listing) {
    ::close(folder_fd);
    return removed;
  }
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (replace_steps::IsBesideName(name) || std::find(also.begin(), also.end(), name) != also.end())
      candidates.push_back(name);
  }
  // Looked at without following a link; what is removed is the entry itself.
  for (const std::string& name : candidates) {
    struct stat entry;
    if (::fstatat(folder_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode) &&
        ::unlinkat(folder_fd, name.c_str(), 0) == 0)
      removed.push_back(name);
  }
  ::closedir(listing);
  return removed;
}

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
