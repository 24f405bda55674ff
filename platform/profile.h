// Settings files in the INI form of the Windows profile functions.
//
// Section and key names compare case-insensitively; values are kept as
// written. Reads of a missing file or key give the default. Writes are
// atomic (a temporary file renamed over the old one) and serialised across
// processes by a lock file beside the settings file, because the idle
// monitor and the engine write UserName.ini at the same moment.
#pragma once

#include <string>
#include <string_view>

namespace nimbal::platform {

// Reads a value like GetPrivateProfileString with a buffer of `buffer_size`
// characters: at most buffer_size - 1 characters of the value are returned.
[[nodiscard]] std::string GetProfileText(std::string_view path, std::string_view section,
                                         std::string_view key, std::string_view default_value,
                                         size_t buffer_size);

// Writes (or adds) one value. Returns false when the file cannot be written;
// the old file then stays as it was.
bool WriteProfileText(std::string_view path, std::string_view section, std::string_view key,
                      std::string_view value);

// Removes one key; true when the file is as wanted afterwards.
bool DeleteProfileKey(std::string_view path, std::string_view section, std::string_view key);

// Pure helpers over the text of a settings file, for tests and for callers
// that already hold the text.
[[nodiscard]] std::string LookupProfileValue(std::string_view contents, std::string_view section,
                                             std::string_view key, bool* found);
[[nodiscard]] std::string SetProfileValue(std::string_view contents, std::string_view section,
                                          std::string_view key, const std::string* value);

}  // namespace nimbal::platform
