/*
 * Looks up one value in the text of a registry export and returns it as a string. The query finds
 * the file through the environment, reads it afresh on each call and scans it line by line for the
 * key's section and then the value name. The matching line is parsed into a string, a number or
 * bytes, and the query turns that into text. Key paths from the caller and from the headers go
 * through the same normalisation before they are compared.
 */
#include "platform/registry.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "platform/files.h"
#include "platform/text.h"

namespace nimbal::platform {
namespace {

// A registry export of a few keys; anything larger is read only this far.
constexpr size_t kMaxRegistryFileBytes = 4 * 1024 * 1024;
// Counts the terminator too, so a string result has at most 254 characters.
constexpr size_t kValueBufferSize = 255;
constexpr std::string_view kRootPrefix = "HKEY_CURRENT_USER\\";


bool IStartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

std::string_view StripLeadingBackslashes(std::string_view s) {
  while (!s.empty() && s.front() == '\\') s.remove_prefix(1);
  return s;
}

// The key path a section header names, below HKEY_CURRENT_USER.
std::string_view SectionKeyPath(std::string_view name) {
  name = TrimBlanks(name);
  // "HKEY_CURRENT_USER\Software\X" and "\Software\X" both come out as "Software\X". Another root
  // stays in the path.
  if (IStartsWith(name, kRootPrefix)) name.remove_prefix(kRootPrefix.size());
  return StripLeadingBackslashes(name);
}

// Reads a quoted text starting at s[0] == '"', undoing the "\\" and "\""
// escapes. Returns the text and sets *rest to what follows the closing quote;
// nullopt when the closing quote is missing.
std::optional<std::string> ReadQuoted(std::string_view s, std::string_view* rest) {
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    // Other backslashes are kept as they are, so "C:\dir" in quotes reads as written, but a single
    // one right before a quote escapes that quote.
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out.push_back(s[++i]);
    } else if (c == '"') {
      *rest = s.substr(i + 1);
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The value part of a line (what follows "="); kind kMissing when it cannot
// be read.
RegistryValue ParseValue(std::string_view v) {
  RegistryValue out;
  v = TrimBlanks(v);
  if (!v.empty() && v.front() == '"') {
    std::string_view rest;
    std::optional<std::string> text = ReadQuoted(v, &rest);
    if (!text || !TrimBlanks(rest).empty()) return out;
    out.kind = RegistryValue::Kind::kString;
    out.text = std::move(*text);
    return out;
  }
  if (IStartsWith(v, "dword:")) {
    std::string_view digits = TrimBlanks(v.substr(6));
    // Eight hex digits fill 32 bits, so the shift below never pushes a digit out.
    if (digits.empty() || digits.size() > 8) return out;
    uint32_t n = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return out;
      // For "4b", n is 4 and then 4 * 16 + 11 = 75.
      n = (n << 4) | static_cast<uint32_t>(d);
    }
    out.kind = RegistryValue::Kind::kDword;
    out.number = n;
    return out;
  }
  if (IStartsWith(v, "hex:")) {
    std::string_view list = v.substr(4);
    std::string bytes;
    while (!(list = TrimBlanks(list)).empty()) {
      size_t comma = list.find(',');
      std::string_view item = TrimBlanks(list.substr(0, comma));
      // One bad item makes the whole value unreadable; no partial bytes are returned.
      if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0) return out;
      bytes.push_back(static_cast<char>(HexDigit(item[0]) * 16 + HexDigit(item[1])));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    out.kind = RegistryValue::Kind::kBinary;
    out.bytes = std::move(bytes);
    return out;
  }
  out.kind = RegistryValue::Kind::kString;
  out.text = std::string(v);
  return out;
}

}  // namespace

RegistryValue LookupRegistryValue(std::string_view contents, std::string_view key_path,
                                  std::string_view value_name) {
  std::string_view wanted_key = SectionKeyPath(key_path);
  bool default_value = value_name.empty() || value_name == "@";
  bool in_key = false;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    std::string_view line = TrimBlanks(contents.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      // Takes the last "]", so a key name may itself contain one.
      size_t close = line.rfind(']');
      in_key = close != std::string_view::npos &&
               IEquals(SectionKeyPath(line.substr(1, close - 1)), wanted_key);
      continue;
    }
    if (!in_key) continue;
    std::string name;
    std::string_view rest;
    if (line.front() == '"') {
      std::optional<std::string> quoted = ReadQuoted(line, &rest);
      if (!quoted) continue;
      name = std::move(*quoted);
      rest = TrimBlanks(rest);
      if (rest.empty() || rest.front() != '=') continue;
      rest.remove_prefix(1);
    } else {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      name = std::string(TrimBlanks(line.substr(0, eq)));
      rest = line.substr(eq + 1);
    }
    bool is_default = name == "@";
    // The default value matches only "@", and a named lookup never does.
    if (default_value ? !is_default : (is_default || !IEquals(name, value_name))) continue;
    // The first match decides, even when its value cannot be read; later duplicates are not tried.
    return ParseValue(rest);
  }
  return RegistryValue{};
}

std::string RegistryFilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the folder under HOME is
  // used.
  if (config != nullptr && config[0] == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return base + "/nimbal/registry.ini";
}

// A missing file, a missing value, an unreadable value and an empty one all give "", so callers
// cannot tell them apart.
std::string QueryRegistryValue(std::string_view key_path, std::string_view value_name) {
  std::optional<std::string> contents =
      ReadWholeFile(RegistryFilePath(), nullptr, kMaxRegistryFileBytes);
  if (!contents) return std::string();
  RegistryValue value = LookupRegistryValue(*contents, key_path, value_name);
  switch (value.kind) {
    case RegistryValue::Kind::kString:
      if (value.text.size() > kValueBufferSize - 1) value.text.resize(kValueBufferSize - 1);
      return value.text;
    case RegistryValue::Kind::kDword:
      // Decimal, so "dword:0000004b" gives "75".
      return std::to_string(value.number);
    case RegistryValue::Kind::kBinary:
      if (value.bytes.empty()) return std::string();
      // Only the first byte counts: "hex:ff,01" gives "255". Without the cast a signed char would
      // give "-1".
      return std::to_string(static_cast<unsigned char>(value.bytes[0]));
    case RegistryValue::Kind::kMissing:
      break;
  }
  return std::string();
}

}  // namespace nimbal::platform
