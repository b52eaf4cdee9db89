/*
 * Builds the device description in memory as a DOM document and saves it in the configuration
 * folder. create_ddl_file loads the PSTN configuration first, so an unusable one ends the run
 * before an existing description is touched. CreateDdlFile then creates the document, fills it
 * from the root down and hands over to WriteDdlFile, which saves and re-indents it. These steps
 * share the handler's one document, which must exist before a node is added.
 */
#include "RpDdlFile.h"

#include "GwInstallFolder.h"
#include "GwPstnConfig.h"
#include "OrvaRpClient.h"
#include "OrvaRpLog.h"
#include "win32/text.h"

namespace {

constexpr int kTextChars = 260;
constexpr int kFirstLineId = 5060;

}  // namespace

int RpDdlFile::CreateNewDdlDocument() {
  return CreateNewXmlFile(L"<?xml version=\"1.0\" encoding=\"UTF-8\"?><ddl></ddl>");
}

int RpDdlFile::CreateDdlFile(int numberOfVoiceChannels, const char* baseName) {
  if (CreateNewDdlDocument() != 0) return 1;
  log_printf(LOG_DEBUG, "%s(): numberOfVoiceChannels: %d\n", "RpDdlFile::CreateDdlFile", numberOfVoiceChannels);
  // A text thrown in here is logged by Guarded and gives 1, and the return after it keeps a
  // half-built document from being saved.
  int built = Guarded("RpDdlFile::CreateDdlFile", [&] {
    com::ComPtr<IXMLDOMNodeList> roots;
    // The search starts at the document node, so "ddl" can match only the root element.
    FindString(L"ddl", roots);
    LONG length = 0;
    if (roots) roots->get_length(&length);
    if (length == 1) {
      com::ComPtr<IXMLDOMNode> root;
      roots->get_item(0, root.put());
      if (AddAttributeToNode(root, L"xmlns", kDdlNamespace) != 0) throw "Unable to insert new 'xmlns' attribute";
    }

    wchar_t text[kTextChars];
    struct Child {
      const wchar_t* name;
      const wchar_t* text;
      const char* failure;
    };
    const Child children[] = {
        {L"manufacturer", L"Orvanta Technologies", "Unable to create <manufacturer> XML node"},
        {L"model", L"290", "Unable to create <model> XML node"},
        {L"version", L"01.00.02", "Unable to create <version> XML node"},
        {L"provisionable", L"true", "Unable to create <provisionable> XML node"},
    };
    // A null parent means the root element, and each node goes in last, so the table's order is
    // the order in the file.
    for (const Child& child : children) {
      win32::FormatWideTruncated(text, kTextChars, L"%s", child.text);
      if (AddNode(nullptr, nullptr, child.name, nullptr, text) != 0) throw child.failure;
    }
    com::ComPtr<IXMLDOMNode> devices;
    if (AddNode(nullptr, devices.put(), L"devices", L"", nullptr) != 0) throw "Unable to create <devices> XML node";

    // The device always shows one line, whatever the channel count.
    const int line_index = 0;
    com::ComPtr<IXMLDOMNode> line;
    if (AddNode(devices, line.put(), L"line", L"", nullptr) != 0) throw "Unable to create <line> XML node";
    // 5060 + 0 gives the id "mac5060", while the display number counts from 1: "Port1".
    win32::FormatWideTruncated(text, kTextChars, L"mac%d", kFirstLineId + line_index);
    if (AddAttributeToNode(line, L"id", text) != 0) throw "Unable to insert 'id' attribute";
    win32::FormatWideTruncated(text, kTextChars, L"Port%d", line_index + 1);
    if (AddAttributeToNode(line, L"display", text) != 0) throw "Unable to insert 'display' attribute";
    const int outbound_dialing_method = 0;
    win32::FormatWideTruncated(text, kTextChars, L"%d", outbound_dialing_method);
    if (AddNode(line, nullptr, L"outboundDialingMethod", nullptr, text) != 0) {
      throw "Unable to create <outboundDialingMethod> XML node";
    }
  });
  if (built != 0) return built;
  return WriteDdlFile(baseName);
}

int RpDdlFile::WriteDdlFile(const char* baseName) {
  wchar_t config_dir[kTextChars];
  if (GwInstallFolder().GetConfigDir(config_dir, kTextChars) != 0) return 1;
  wchar_t name[kTextChars];
  ansi_to_wide(baseName, name, kTextChars);
  wchar_t path[kTextChars];
  win32::FormatWideTruncated(path, kTextChars, L"%s/%s.ddl", config_dir, name);
  // The save comes first because FormatFile parses the file from the disk.
  if (WriteFile(path) != 0) return 2;
  return FormatFile(path);
}

int create_ddl_file() {
  log_printf(LOG_DEBUG, "%s()\n", "create_ddl_file");
  GwPstnConfig pstn_config;
  if (pstn_config.Load() != 0) return 1;
  int channels = 0;
  pstn_config.GetNumberOfVoiceChannels(&channels);
  log_printf(LOG_DEBUG, "%s(): numberOfVoiceChannels: %d\n", "create_ddl_file", channels);
  RpDdlFile ddl_file;
  // Both failure results, 1 and 2, become 2 here, as 1 already stands for an unusable
  // configuration.
  return ddl_file.CreateDdlFile(channels, g_ddlPdlFileName) != 0 ? 2 : 0;
}
