// Settings of the Windows stand-ins come from the environment, with defaults
// under the user's own data folder so that an ordinary user can run the
// agent without privileges.
#pragma once

#include <string>

namespace win32 {

// Gives the value of the environment variable name, or fallback when it is
// unset or empty.
std::string SettingOr(const char* name, const std::string& fallback);

// What a whole-number setting above its range becomes.
enum class AboveRange {
  kRefuse,  // the fallback, as for any value that cannot be taken
  kClamp,   // the top of the range: a huge time-out means a long time
};

// Gives a whole-number setting in [lowest, highest]. Unset or empty: fallback,
// silently. A value that cannot be taken (anything but decimal digits, so no
// sign, space, "0x" or exponent; or below lowest; or above highest with
// kRefuse) gives fallback, and one above highest with kClamp gives highest;
// either way a warning line on standard error names the setting, the value
// refused and the value used. Read at every call; thread-safe as getenv is.
long long NumberSettingOr(const char* name, long long fallback, long long lowest, long long highest,
                          AboveRange above = AboveRange::kRefuse);

// The base folder for the stand-ins' defaults: $XDG_DATA_HOME/kestralon, else
// $HOME/.local/share/kestralon, else /tmp/kestralon.
std::string DefaultDataDir();

// The Windows directory: $WINDIR, else DefaultDataDir() + "/windows".
// The folder is created when it is missing.
std::string WindowsDirectory();

// Joins a folder and a name with '/', the path separator of this system.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace win32
