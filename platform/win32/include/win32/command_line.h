// The Windows rules for turning one command line into arguments, shared by
// the process stand-in (which starts programs by command line) and the
// service manager's start command.
#pragma once

#include <string>
#include <vector>

namespace win32 {

// Splits a command line into arguments as Windows programs do: blanks and
// tabs separate arguments; double quotes group (and are removed); 2n
// backslashes before a quote give n backslashes and the quote groups, 2n+1
// give n backslashes and a literal quote; other backslashes are literal; a
// doubled quote inside a quoted part is a literal quote. The first argument
// (the program) ends at the next quote when it starts with one and takes no
// backslash rules. Leading blanks are skipped; a blank line gives no
// arguments.
std::vector<std::wstring> SplitCommandLine(const std::wstring& command_line);

}  // namespace win32
