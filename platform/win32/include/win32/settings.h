// Settings of the Windows stand-ins come from the environment, with defaults
// under the user's own data folder so that an ordinary user can run the
// agent without privileges.
#pragma once

#include <string>

namespace win32 {

// Gives the value of the environment variable name, or fallback when it is
// unset or empty.
std::string SettingOr(const char* name, const std::string& fallback);

// Gives an integer setting, or fallback when it is unset, empty or not a
// number.
long IntSettingOr(const char* name, long fallback);

// The base folder for the stand-ins' defaults: $XDG_DATA_HOME/kestralon, else
// $HOME/.local/share/kestralon, else /tmp/kestralon.
std::string DefaultDataDir();

// The Windows directory: $WINDIR, else DefaultDataDir() + "/windows".
// The folder is created when it is missing.
std::string WindowsDirectory();

// Joins a folder and a name with '/', the path separator of this system.
std::string JoinPath(const std::string& folder, const std::string& name);

}  // namespace win32
