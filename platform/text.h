// Small text helpers of the settings readers (profiles, registry exports,
// drive and share mappings).
#pragma once

#include <cctype>
#include <string_view>

namespace nimbal::platform {

// The text without blanks and tabs around it and without carriage returns
// at its end, as a line of a settings file is read.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Equal but for the case of ASCII letters, as Windows compares key names.
inline bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace nimbal::platform
