// The attribute bound's check: a document's markup read as libxml2 decodes
// it, before any parse.
#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <array>
#include <climits>
#include <cstring>
#include <string>

#include "XmlFileHandler.h"

namespace {

// Reads a document's characters and tells what a parse would meet in its
// markup: the attributes of each start tag and a document type declaration.
// A small state machine over the characters, not a parser: it only has to
// agree with libxml2 up to the first place where the text is not
// well-formed, since libxml2 stops there.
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

}  // namespace

MarkupCheck check_markup(std::string_view document) {
  MarkupScanner scanner;
  ScanAsDecoded(document, scanner);
  return scanner.verdict();
}

MarkupCheck check_file_markup(const char* path) {
  std::string content;
  if (!read_regular_file(path, &content)) return MarkupCheck::kWithinBound;
  return check_markup(content);
}

bool document_exceeds_attribute_bound(const std::string& document) {
  return check_markup(document) == MarkupCheck::kPastAttributeBound;
}

bool file_exceeds_attribute_bound(const char* path) {
  return check_file_markup(path) == MarkupCheck::kPastAttributeBound;
}
