// Bytes in as a posted provisioning file: stored and re-indented as the
// HTTP server does, then turned into the SIP registration file. A
// registration that is written must parse, and no text of the input may
// grow past a fixed multiple of its size (one entry per aor, each aor text
// cut to fit its buffer); an input past the attribute bound writes none.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
  XmlFileFormatter().FormatFile(win32::Widen(received).c_str());
  Require(std::rename(received.c_str(), pdl.c_str()) == 0);

  int result = GwSipClientRegistration().PdlFileInput("orvanta-40917", L"192.168.1.10", L"192.168.1.20");
  std::error_code missing;
  auto written = fs::file_size(registration, missing);
  // A file past the attribute bound is never parsed: it writes nothing.
  if (document_exceeds_attribute_bound(std::string(reinterpret_cast<const char*>(data), size)))
    Require(result == 1 && missing);
  if (result == 0) {
    Require(!missing);
    Require(written <= kFixedPart + kGrowthPerInputByte * size);
    xmlDocPtr doc =
        xmlReadFile(registration.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    Require(doc != nullptr);
    xmlFreeDoc(doc);
  } else {
    Require(missing || result == 4);  // 4: written but not re-indented
  }
  return 0;
}
