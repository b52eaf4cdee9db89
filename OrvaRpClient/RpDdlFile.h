// The device description file "<base name>.ddl": the gateway presented to
// the Response Point base unit as one provisionable device with one line,
// written at every start from the gateway's PSTN configuration.
#pragma once

#include "XmlFileHandler.h"

// The default namespace of the device description.
inline constexpr const wchar_t* kDdlNamespace = L"http://schemas.microsoft.com/Edinburgh/DevicesDescription/1.0";

class RpDdlFile : public XmlFileHandler {
 public:
  // The result of CreateNewXmlFile with the empty "ddl" document.
  int CreateNewDdlDocument();
  // Builds the description and writes it to the configuration folder: 0
  // written and re-indented; 1 the document cannot be created, a step
  // failed, no configuration folder, or the written file does not parse
  // again; 2 any other failure or a failed save (of the document or of its
  // re-indented copy).
  int CreateDdlFile(int numberOfVoiceChannels, const char* baseName);
  // 1 no configuration folder; 2 save failed; else the result of FormatFile.
  int WriteDdlFile(const char* baseName);
};

// 0 written; 1 the PSTN configuration cannot be read or holds no group;
// 2 the device description cannot be built or written.
int create_ddl_file();
