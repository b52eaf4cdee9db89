// The gateway's PSTN configuration "pstn-config.xml", read for the number of
// voice channels: 23 per ISDN group.
#pragma once

#include "XmlFileHandler.h"

class GwPstnConfig : public XmlFileHandler {
 public:
  // 0 read and counted; 1 no configuration folder; 2 the file cannot be
  // read; 3 no group.
  int Load();
  // Writes the voice channel count into *count; 0.
  int GetNumberOfVoiceChannels(int* count);
  // 0 with the count of "pstnConfig/callControl/isdn/groups/group" times 23
  // in numberOfVoiceChannels; 1 when no group is found.
  int CountIsdnGroups();

 private:
  int numberOfVoiceChannels = 0;
};
