/*
 * Turns the line addresses of a provisioning file into the XML that lists the gateway's SIP
 * accounts and their registrar. PdlFileInput drives the work: it reads the source into a handler
 * of its own, starts an empty document in this object, adds an entry per usable address, then the
 * registrar and the expiration, and saves at the end. The Add methods all work on that shared
 * document, so it must be created before them and written after them.
 */
#include "GwSipClientRegistration.h"

#include "GwInstallFolder.h"
#include "OrvaRpLog.h"
#include "win32/text.h"

namespace {

const wchar_t kRegistrationRoot[] =
    L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><client_registration_config></client_registration_config>";

constexpr int kTextChars = 260;

// Releases a node reference at the end of a scope.
struct NodeRef {
  IXMLDOMNode* node = nullptr;
  ~NodeRef() {
    if (node) node->Release();
  }
  // Hands out the raw slot without releasing what it holds, so use it once per NodeRef; a second
  // node stored there would lose the first reference.
  IXMLDOMNode** put() { return &node; }
};

}  // namespace

int GwSipClientRegistration::PdlFileInput(const char* pPdlFileName, const wchar_t* wcBuIpAddr,
                                          const wchar_t* wcNicIpAddr) {
  char pdl_file_name[260];
  win32::FormatTruncated(pdl_file_name, sizeof pdl_file_name, "%s.pdl", pPdlFileName);
  wchar_t wcPdlFileName[260];
  ansi_to_wide(pdl_file_name, wcPdlFileName, 260);
  log_wprintf(LOG_DEBUG, L"wcPdlFileName: %s\n", wcPdlFileName);

  wchar_t pdl_path[260];
  if (GetPdlFilePath(wcPdlFileName, pdl_path) != 0) return 1;

  // The source goes into a separate handler because this object's own document is the one being
  // built.
  XmlFileHandler pdl;
  if (pdl.ReadFile(pdl_path) != 0) return 1;
  com::ComPtr<IXMLDOMNodeList> aors;
  if (pdl.FindString(L"pdl/userAgents/line/aor", aors) != 0) return 1;

  LONG count = 0;
  aors->get_length(&count);
  if (count < 1 || count > 32) {
    log_printf(LOG_ERROR, "%s(): Invalid number of AORs (Address of Record) in 'pdl' file! (ListLength: %d)\n",
               "GwSipClientRegistration::PdlFileInput", static_cast<int>(count));
  }

  if (CreateNewRegistrationFile() != 0) return 1;

  for (;;) {
    com::ComPtr<IXMLDOMNode> node;
    // At the end of the list nextNode gives no node and a result other than S_OK, which ends the
    // loop normally.
    if (aors->nextNode(node.put()) != S_OK || !node) break;
    // Starts as a number, so the type check below passes only when the call has stored a string.
    com::ComVariant value(static_cast<LONG>(0));
    if (FAILED(node->get_nodeTypedValue(&value))) {
      log_printf(LOG_ERROR, "%s(): get_nodeTypedValue() failed!\n", "GwSipClientRegistration::PdlFileInput");
      return 2;
    }
    if (value.vt != VT_BSTR) {
      log_printf(LOG_ERROR, "%s(): get_nodeTypedValue() returned invalid data type!\n",
                 "GwSipClientRegistration::PdlFileInput");
      return 4;
    }
    const wchar_t* aor = value.bstrVal ? value.bstrVal : L"";
    log_wprintf(LOG_DEBUG, L"%s\n", aor);
    int stream_size = static_cast<int>(value.GetSize());
    log_printf(LOG_DEBUG, "AOR str len: %d\n", stream_size);
    // A size of 8 or less adds no entry and is not an error; a size of 9 goes on to
    // AddRegistrationEntry.
    if (stream_size > 8 && AddRegistrationEntry(aor, wcBuIpAddr, wcNicIpAddr) != 0) return 3;
  }

  if (AddSipRegistrar(wcBuIpAddr, 300) != 0) return 3;
  if (AddExpiration(3600) != 0) return 3;
  // Saving comes last, so a failure above returns before a partly filled document can be written.
  if (WriteRegistrationFile() != 0) return 4;
  return 0;
}

int GwSipClientRegistration::AddRegistrationEntry(const wchar_t* aor, const wchar_t* wcBuIpAddr,
                                                  const wchar_t* wcNicIpAddr) {
  // A failed step throws its message to leave the lambda at once, since later nodes need earlier
  // ones as parents; the NodeRefs release their nodes on that way out too.
  return Guarded("GwSipClientRegistration::AddRegistrationEntry", [&] {
    wchar_t text[kTextChars];
    NodeRef entry, address_of_record, contact, uri, transport;
    if (AddNode(nullptr, entry.put(), L"registration_entry", L"", nullptr) != 0) {
      throw "Unable to create <registration_entry> XML node";
    }
    win32::FormatWideTruncated(text, kTextChars, L"sip:%s@%s", aor, wcBuIpAddr);
    if (AddNode(entry.node, address_of_record.put(), L"address_of_record_uri", L"", text) != 0) {
      throw "Unable to create <address_of_record_uri> XML node";
    }
    if (AddNode(entry.node, contact.put(), L"contact", L"", nullptr) != 0) throw "Unable to create <contact> XML node";
    // The buffer is refilled here, so each format must stand directly before the AddNode that
    // takes it. With aor 100, wcBuIpAddr A and wcNicIpAddr B, the two texts are sip:100@A and
    // sip:100@B:5060.
    win32::FormatWideTruncated(text, kTextChars, L"sip:%s@%s:5060", aor, wcNicIpAddr);
    if (AddNode(contact.node, uri.put(), L"uri", L"", text) != 0) throw "Unable to create <uri> XML node";
    if (AddNode(contact.node, transport.put(), L"transport", L"", L"udp") != 0) {
      throw "Unable to create <transport>udp</transport> XML node for <contact>";
    }
  });
}

int GwSipClientRegistration::AddSipRegistrar(const wchar_t* wcBuIpAddr, int retry_interval_sec) {
  return Guarded("GwSipClientRegistration::AddSipRegistrar", [&] {
    wchar_t text[kTextChars];
    NodeRef registrar, uri, transport, retry;
    if (AddNode(nullptr, registrar.put(), L"registrar", L"", nullptr) != 0) throw "Unable to create <registrar> XML node";
    win32::FormatWideTruncated(text, kTextChars, L"sip:%s", wcBuIpAddr);
    if (AddNode(registrar.node, uri.put(), L"uri", L"", text) != 0) throw "Unable to create <registraruri> XML node";
    if (AddNode(registrar.node, transport.put(), L"transport", L"", L"udp") != 0) {
      throw "Unable to create <transport>udp</transport> XML node for <registrar>";
    }
    win32::FormatWideTruncated(text, kTextChars, L"%d", retry_interval_sec);
    if (AddNode(registrar.node, retry.put(), L"retry_interval_sec", L"", text) != 0) {
      throw "Unable to create <retry_interval_sec> XML node";
    }
  });
}

int GwSipClientRegistration::AddExpiration(int seconds) {
  return Guarded("GwSipClientRegistration::AddExpiration", [&] {
    wchar_t text[kTextChars];
    win32::FormatWideTruncated(text, kTextChars, L"%d", seconds);
    // The null node pointer asks for no reference back: nothing is added below this element, so
    // there is nothing to release.
    if (AddNode(nullptr, nullptr, L"expiration_sec", L"", text) != 0) throw "Unable to create <expiration_sec> XML node";
  });
}

int GwSipClientRegistration::CreateNewRegistrationFile() { return CreateNewXmlFile(kRegistrationRoot); }

int GwSipClientRegistration::WriteRegistrationFile() {
  wchar_t path[260];
  if (GetPdlFilePath(L"sip-client-registration.xml", path) != 0) return 1;
  if (WriteFile(path) != 0) return 2;
  // Re-indenting takes the saved file by its path, so it has to follow the save.
  return FormatFile(path);
}

int GwSipClientRegistration::GetPdlFilePath(const wchar_t* file_name, wchar_t* path) {
  wchar_t config_dir[260];
  if (GwInstallFolder().GetConfigDir(config_dir, 260) != 0) return 1;
  win32::FormatWideTruncated(path, 260, L"%s/%s", config_dir, file_name);
  return 0;
}
