/*
 * Derives the voice channel count from the group elements of the gateway's PSTN file. Load has to
 * succeed before GetNumberOfVoiceChannels is of use, since the getter reports success even when
 * nothing was counted and then gives 0.
 */
#include "GwPstnConfig.h"

#include "GwInstallFolder.h"
#include "win32/text.h"

namespace {

constexpr int kChannelsPerIsdnGroup = 23;
constexpr int kPathChars = 260;

}  // namespace

int GwPstnConfig::Load() {
  wchar_t config_dir[kPathChars];
  if (GwInstallFolder().GetConfigDir(config_dir, kPathChars) != 0) return 1;
  wchar_t path[kPathChars];
  win32::FormatWideTruncated(path, kPathChars, L"%s/pstn-config.xml", config_dir);
  if (ReadFile(path) != 0) return 2;
  if (CountIsdnGroups() != 0) return 3;
  return 0;
}

int GwPstnConfig::GetNumberOfVoiceChannels(int* count) {
  *count = numberOfVoiceChannels;
  return 0;
}

int GwPstnConfig::CountIsdnGroups() {
  com::ComPtr<IXMLDOMNodeList> groups;
  if (FindString(L"pstnConfig/callControl/isdn/groups/group", groups) != 0) return 1;
  LONG length = 0;
  groups->get_length(&length);
  // Two groups give 2 * 23 = 46 channels.
  numberOfVoiceChannels = static_cast<int>(length) * kChannelsPerIsdnGroup;
  return 0;
}
