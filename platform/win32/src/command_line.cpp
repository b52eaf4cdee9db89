/*
 * Splits a line in one left-to-right pass with a shared index. The program name is read first
 * under simpler quote rules, then a loop reads the remaining arguments, where backslashes before a
 * quote matter.
 */
#include "win32/command_line.h"

namespace win32 {

std::vector<std::wstring> SplitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> arguments;
  std::size_t i = 0, n = line.size();
  auto is_blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  while (i < n && is_blank(line[i])) ++i;
  if (i >= n) return arguments;

  // The program name: quotes group, backslashes are plain characters.
  std::wstring program;
  bool quoted = false;
  for (; i < n; ++i) {
    wchar_t c = line[i];
    if (c == L'"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      program.push_back(c);
    }
  }
  arguments.push_back(program);

  while (true) {
    while (i < n && is_blank(line[i])) ++i;
    if (i >= n) break;
    std::wstring argument;
    quoted = false;
    while (i < n && (quoted || !is_blank(line[i]))) {
      wchar_t c = line[i];
      if (c == L'\\') {
        std::size_t backslashes = 0;
        while (i < n && line[i] == L'\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && line[i] == L'"') {
          // Three backslashes and a quote give one backslash and a literal quote. Four give two,
          // and the quote is left for the next pass, which toggles grouping.
          argument.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) {
            argument.push_back(L'"');
            ++i;
          }
        } else {
          argument.append(backslashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < n && line[i + 1] == L'"') {
          argument.push_back(L'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      argument.push_back(c);
      ++i;
    }
    arguments.push_back(argument);
  }
  return arguments;
}

}  // namespace win32
