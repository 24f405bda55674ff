// The per-user registry, kept as a settings file.
//
// The launcher reads a few values under HKEY_CURRENT_USER. Here they live in
// $XDG_CONFIG_HOME/nimbal/registry.ini (else ~/.config/nimbal/registry.ini),
// written in the usual export form:
//
//   [HKEY_CURRENT_USER\Software\Quellsoft\NimbalE\Application]
//   "Version"="2.1.1"
//   @="the key's default value"
//   "Count"=dword:0000000a
//   "Flags"=hex:01,02
//
// One section per key path; the "HKEY_CURRENT_USER\" in front may be left
// out. Key paths and value names compare without case. A name may also be
// written bare (Version=2.1.1), and a value as plain text without quotes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbal::platform {

struct RegistryValue {
  enum class Kind { kMissing, kString, kDword, kBinary };
  Kind kind = Kind::kMissing;
  std::string text;               // kString: the text without quotes or escapes
  std::string bytes;              // kBinary: the bytes
  uint32_t number = 0;            // kDword: the number
};

// Finds one value in the text of a registry file. `key_path` is below
// HKEY_CURRENT_USER (a leading "\" is ignored); an empty `value_name` or "@"
// names the key's default value. A line that cannot be read is skipped.
[[nodiscard]] RegistryValue LookupRegistryValue(std::string_view contents,
                                                std::string_view key_path,
                                                std::string_view value_name);

// The host path of this user's registry file.
[[nodiscard]] std::string RegistryFilePath();

// Reads a value of this user's registry the way the launcher's
// QueryRegistryValue reads it into a 255-character buffer: a string gives its
// text (at most 254 characters), a binary value its first byte and a 32-bit
// value its number, both in decimal. A missing file, key or value, or an
// empty value, gives an empty text.
[[nodiscard]] std::string QueryRegistryValue(std::string_view key_path,
                                             std::string_view value_name);

}  // namespace nimbal::platform
