/*
 * Turns HRESULTs and GUIDs into text, and GUID text back into a value. The functions share no
 * mutable state, so several threads may call them at once. GUIDs are printed in the braced
 * 38-character form with upper-case digits; the parser demands the same layout but takes digits of
 * either case, so printed text parses back to an equal value.
 */
#include <cstdio>
#include <cstring>

#include "com/guid.h"
#include "com/hresult.h"

namespace com {

const char* HResultName(HRESULT hr) {
  struct Entry {
    HRESULT value;
    const char* name;
  };
  static constexpr Entry kNames[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_POINTER, "E_POINTER"},
      {E_ABORT, "E_ABORT"},
      {E_FAIL, "E_FAIL"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {E_ACCESSDENIED, "E_ACCESSDENIED"},
      {E_HANDLE, "E_HANDLE"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE"},
      {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED"},
      {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
      {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
      {CONNECT_E_NOCONNECTION, "CONNECT_E_NOCONNECTION"},
      {CONNECT_E_ADVISELIMIT, "CONNECT_E_ADVISELIMIT"},
      {CONNECT_E_CANNOTCONNECT, "CONNECT_E_CANNOTCONNECT"},
      {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
      {DISP_E_BADVARTYPE, "DISP_E_BADVARTYPE"},
      {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
      {DISP_E_BADINDEX, "DISP_E_BADINDEX"},
      {DISP_E_ARRAYISLOCKED, "DISP_E_ARRAYISLOCKED"},
  };
  for (const Entry& entry : kNames) {
    if (entry.value == hr) return entry.name;
  }
  // An unlisted code gives an empty string and not null, so callers can print the result directly.
  return "";
}

std::string GuidToString(const GUID& guid) {
  // The text takes 38 characters and a terminator, 39 bytes in all.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

bool GuidFromString(const std::string& text, GUID* guid) {
  // The size test comes first, so front and back are not reached for an empty string.
  if (!guid || text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  // Positions of the 32 hexadecimal digits between the braces and dashes.
  unsigned char digits[32];
  int count = 0;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits start at index 1, which puts the dashes at 9, 14, 19 and
    // 24. The other 32 of the 36 inner places fill digits exactly.
    bool dash_place = (i == 9 || i == 14 || i == 19 || i == 24);
    if (dash_place) {
      if (c != '-') return false;
      continue;
    }
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else return false;
    digits[count++] = static_cast<unsigned char>(value);
  }
  // Joins n digits, highest first: 1 then 10 gives 0x1A.
  auto take = [&](int first, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 4) | digits[first + i];
    return v;
  };
  // Rejected text has returned by now, so a failure leaves the caller's GUID untouched.
  GUID parsed;
  parsed.Data1 = take(0, 8);
  parsed.Data2 = static_cast<std::uint16_t>(take(8, 4));
  parsed.Data3 = static_cast<std::uint16_t>(take(12, 4));
  for (int i = 0; i < 8; ++i) parsed.Data4[i] = static_cast<std::uint8_t>(take(16 + 2 * i, 2));
  *guid = parsed;
  return true;
}

}  // namespace com
