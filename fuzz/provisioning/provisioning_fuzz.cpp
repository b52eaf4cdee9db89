// Bytes in as a posted provisioning file: stored and re-indented as the
// HTTP server does, then turned into the SIP registration file. The
// re-indented file is never compressed and parses again from its own bytes
// (whatever encoding the input declares), a registration that is written
// must parse from its own bytes, and no text of the input may grow past a
// fixed multiple of its size (one entry per aor, each aor text cut to fit
// its buffer). The markup check must agree with libxml2: an input it takes
// within the bound that parses has no element past the bound and no
// document type declaration; one it refuses writes nothing.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <libxml/parser.h>

#include "GwSipClientRegistration.h"
#include "XmlFileHandler.h"
#include "registry/registry.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kGrowthPerInputByte = 64;
constexpr std::size_t kFixedPart = 4096;

void Require(bool holds) {
  if (!holds) __builtin_trap();
}

// A gateway install in a temporary folder: the registry names its folder,
// the agent's log lies beside it.
struct Install {
  std::string root;
  std::string config;
  std::string log;

  Install() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-provisioning-XXXXXX").string();
    Require(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    config = root + "/gateway/config";
    fs::create_directories(config);
    fs::create_directories(root + "/windows");
    log = root + "/windows/OrvaRpClient.log";
    setenv("WINDIR", (root + "/windows").c_str(), 1);
    setenv("ORVA_REGISTRY_DIR", (root + "/registry").c_str(), 1);
    auto hive = registry::NewFileRegistry(root + "/registry");
    registry::HKEY key = nullptr;
    Require(hive->CreateKey(registry::HKEY_LOCAL_MACHINE, L"SOFTWARE\\kestralon\\Kestralon Edge Gateway",
                            registry::KEY_ALL_ACCESS, &key, nullptr) == 0);
    std::wstring install_dir = win32::Widen(root + "/gateway");
    Require(hive->SetValue(key, L"Install_Dir", registry::REG_SZ, reinterpret_cast<const BYTE*>(install_dir.c_str()),
                           static_cast<DWORD>((install_dir.size() + 1) * sizeof(wchar_t))) == 0);
    hive->CloseKey(key);
  }
  ~Install() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Install* g_install = nullptr;

void Store(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  Require(static_cast<bool>(out));
}

void Silent(void*, const char*, ...) {}

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The file parsed from its bytes as they stand; null when it does not parse.
xmlDocPtr ParseBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, kParseOptions);
}

// True when the file starts as a gzip or an xz file does.
bool Compressed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[6] = {};
  in.read(head, sizeof head);
  return std::string(head, 2) == "\x1f\x8b" || std::string(head, 6) == std::string("\xfd" "7zXZ\0", 6);
}

// True when no element of the tree carries more than the bound's attributes.
bool WithinBound(xmlNodePtr node) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    std::size_t attributes = 0;
    for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) ++attributes;
    if (attributes > kMostAttributesPerElement || !WithinBound(node->children)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libxml2's messages on standard error would only slow the runs down.
  xmlSetGenericErrorFunc(nullptr, Silent);
  static Install install;
  g_install = &install;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string pdl = g_install->config + "/orvanta-40917.pdl";
  const std::string received = pdl + ".part";
  const std::string registration = g_install->config + "/sip-client-registration.xml";
  std::remove(registration.c_str());
  std::remove(g_install->log.c_str());  // one input's lines at a time

  Store(received, data, size);
  const MarkupCheck check = check_markup(std::string_view(reinterpret_cast<const char*>(data), size));
  if (check == MarkupCheck::kWithinBound) {
    // Parsed as libxml2 parses it, outside the agent: what the check let
    // through has no element past the bound and no declaration.
    if (xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char*>(data), static_cast<int>(size), nullptr, nullptr,
                                      kParseOptions)) {
      Require(WithinBound(doc->children) && !doc->intSubset);
      xmlFreeDoc(doc);
    }
  }
  int formatted = XmlFileFormatter().FormatFile(win32::Widen(received).c_str());
  if (check != MarkupCheck::kWithinBound) Require(formatted == 1);
  if (formatted == 0) {
    // A file re-indented is one that parses again, from its own bytes.
    Require(!Compressed(received));
    xmlDocPtr doc = ParseBytes(received);
    Require(doc != nullptr);
    xmlFreeDoc(doc);
  }
  Require(std::rename(received.c_str(), pdl.c_str()) == 0);

  int result = GwSipClientRegistration().PdlFileInput("orvanta-40917", L"192.168.1.10", L"192.168.1.20");
  std::error_code missing;
  auto written = fs::file_size(registration, missing);
  // A file the check refuses is never parsed: it writes nothing.
  if (check != MarkupCheck::kWithinBound) Require(result == 1 && missing);
  if (result == 0) {
    Require(!missing);
    Require(written <= kFixedPart + kGrowthPerInputByte * size);
    xmlDocPtr doc = ParseBytes(registration);
    Require(doc != nullptr);
    xmlFreeDoc(doc);
  } else {
    Require(missing || result == 4);  // 4: written but not re-indented
  }
  return 0;
}
