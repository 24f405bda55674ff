#include "engine/restore/restore_paths.h"

#include <cctype>
#include <ctime>
#include <optional>
#include <vector>

#include "engine/logging/trace.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace nimbal {
namespace {

// Components of a "\"-separated text; empty ones are kept.
std::vector<std::string> SplitBackslash(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find('\\', start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

bool HasDriveLetter(const std::string& path) {
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

bool IsShareForm(const std::string& path) { return path.rfind("\\\\", 0) == 0; }

// The folders of a source path below its root, in order: the drive letter or
// the server and share names, then every folder (the file name left out).
// Empty when the path has neither root form.
std::vector<std::string> MirrorComponents(const std::string& source) {
  std::vector<std::string> parts;
  std::vector<std::string> all;
  if (HasDriveLetter(source)) {
    parts.push_back(source.substr(0, 1));
    all = SplitBackslash(source.substr(2));
    if (!all.empty() && all.front().empty()) all.erase(all.begin());
  } else if (IsShareForm(source)) {
    all = SplitBackslash(source.substr(2));
  } else {
    return parts;
  }
  if (!all.empty()) all.pop_back();  // the file name
  parts.insert(parts.end(), all.begin(), all.end());
  return parts;
}

// How one failed folder creation ends the walk: kFoldersDriveNotReady or
// kFoldersPathNotFound, or 0 to pass it over.
int32_t ClassifyFolderError(int error, bool name_too_long_is_missing) {
  if (error == platform::kErrorGenFailure || error == platform::kErrorNotReady) {
    return kFoldersDriveNotReady;
  }
  if (error == platform::kErrorPathNotFound) return kFoldersPathNotFound;
  if (name_too_long_is_missing && error == platform::kErrorFilenameExcedRange) {
    return kFoldersPathNotFound;
  }
  return 0;
}

// Creates `folder` + "\" + each part in turn below a folder the user chose.
// A part that exists as a symbolic link is refused: the walk would leave the
// destination through it.
int32_t CreateBelow(std::string folder, const std::vector<std::string>& parts,
                    bool name_too_long_is_missing, std::string* out) {
  for (const std::string& part : parts) {
    folder += "\\" + part;
    int error = platform::CreateFolder(folder);
    if (error == platform::kErrorAlreadyExists && platform::IsSymbolicLink(folder)) {
      Trace("[NOT SUCCESS]Symbolic link in the restore path %s", folder.c_str());
      return kFoldersPathNotFound;
    }
    if (error != 0) {
      int32_t r = ClassifyFolderError(error, name_too_long_is_missing);
      if (r != 0) return r;
    }
  }
  *out = folder;
  return kFoldersCreated;
}

// Where the file name of a path starts: after its last "\" or "/", or after
// the drive's ":" of a path such as "C:report.doc". A ":" anywhere else is
// part of the name: host file names may hold one ("10:30 notes.txt").
size_t NameStart(const std::string& path) {
  size_t at = path.find_last_of("\\/");
  if (at != std::string::npos) return at + 1;
  return HasDriveLetter(path) ? 2 : 0;
}

bool AllDigits(const std::string& text, size_t at, size_t n) {
  if (at + n > text.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool SameFields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The instant a local date and time names, daylight saving as the zone
// decides for that date. mktime would look the zone's file up again on every
// call, one file system lookup per restored file; localtime_r uses the zone
// the process read once and still knows every change of offset in it. The
// fields are taken as UTC and moved by the zone's offset at that instant,
// then by the offset found there, until converting back gives the same
// fields. A time the clock skipped (the hour lost in spring) has no such
// instant: mktime decides it, as it always did.
std::optional<std::time_t> TimeOfLocalFields(const std::tm& fields) {
  std::tm utc = fields;
  const std::time_t as_utc = timegm(&utc);
  std::time_t guess = as_utc;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::tm local{};
    if (localtime_r(&guess, &local) == nullptr) break;
    const std::time_t t = as_utc - local.tm_gmtoff;
    std::tm back{};
    if (localtime_r(&t, &back) == nullptr) break;
    if (SameFields(back, fields)) return t;
    guess = t;
  }
  std::tm copy = fields;
  copy.tm_isdst = -1;
  const std::time_t t = std::mktime(&copy);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

}  // namespace

std::optional<RestoreDestination> ReadRestoreDestination(const std::string& exchange_folder) {
  std::optional<std::vector<std::string>> lines =
      platform::ReadTextLines(exchange_folder + "\\restdestdir.txt", nullptr, 64 * 1024);
  if (!lines) return std::nullopt;
  RestoreDestination d;
  if (lines->size() > 1) d.mode = static_cast<int32_t>(std::atoi((*lines)[1].c_str()));
  if (lines->size() > 2) d.destination = (*lines)[2];
  if (lines->size() > 3) d.base = (*lines)[3];
  return d;
}

std::string FileNameOf(const std::string& path) { return path.substr(NameStart(path)); }

std::string VersionedPath(const std::string& path, int32_t version) {
  const size_t name_start = NameStart(path);
  size_t dot = path.rfind('.');
  std::string suffix = "." + std::to_string(version);
  // A dot in a folder name, or a name that only starts with a dot, has no
  // extension to keep.
  if (dot == std::string::npos || dot <= name_start) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

bool IsSafeSourcePath(const std::string& path) {
  std::string rest;
  if (HasDriveLetter(path) && path.size() > 3 && path[2] == '\\') {
    rest = path.substr(3);
  } else if (IsShareForm(path)) {
    rest = path.substr(2);
    if (SplitBackslash(rest).size() < 3) return false;  // server, share, name
  } else {
    return false;
  }
  for (const std::string& part : SplitBackslash(rest)) {
    if (part.empty() || part == "." || part == "..") return false;
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f || c == '/') return false;
    }
  }
  return true;
}

int32_t CreateFolderPath(const std::string& path) {
  size_t last = path.rfind('\\');
  if (last == std::string::npos) return 0;
  std::vector<std::string> parts = SplitBackslash(path.substr(0, last));
  const bool share = IsShareForm(path);
  std::string folder;
  for (size_t i = 0; i < parts.size(); ++i) {
    folder += (i == 0 ? "" : "\\") + parts[i];
    // A share path starts with two empty parts and the server and share names,
    // which are not folders to make.
    if (share && i < 4) continue;
    int error = platform::CreateFolder(folder);
    if (error != 0) {
      int32_t r = ClassifyFolderError(error, false);
      if (r != 0) return r;
    }
  }
  return 0;
}

int32_t CreateMirrorFolders(const std::string& destination, const std::string& source,
                            std::string* folder) {
  std::vector<std::string> parts = MirrorComponents(source);
  if (parts.empty()) return kFoldersNoTarget;
  std::string start = destination;
  while (!start.empty() && start.back() == '\\') start.pop_back();
  return CreateBelow(start, parts, false, folder);
}

int32_t CreateRelativeFolders(const std::string& destination, const std::string& source,
                              const std::string& base, std::string* folder) {
  std::string start = destination;
  while (!start.empty() && start.back() == '\\') start.pop_back();
  if (base == "\\") {
    std::vector<std::string> parts = MirrorComponents(source);
    if (parts.empty()) return kFoldersNoTarget;
    return CreateBelow(start, parts, true, folder);
  }
  std::string prefix = base;
  while (!prefix.empty() && prefix.back() == '\\') prefix.pop_back();
  prefix += "\\";
  // The source must lie under the base folder; the drive letter compares in
  // either case.
  if (prefix.size() < 2 || source.size() <= prefix.size()) return kFoldersNoTarget;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = source[i];
    char b = prefix[i];
    if (i == 0) {
      a = static_cast<char>(std::toupper(static_cast<unsigned char>(a)));
      b = static_cast<char>(std::toupper(static_cast<unsigned char>(b)));
    }
    if (a != b) return kFoldersNoTarget;
  }
  std::vector<std::string> parts = SplitBackslash(source.substr(prefix.size()));
  parts.pop_back();  // the file name
  return CreateBelow(start, parts, true, folder);
}

std::optional<int64_t> FileTimeFromListText(const std::string& text) {
  // MM-DD-YYYY HH:MM:SS, one separator of any kind between the fields.
  if (text.size() < 19 || !AllDigits(text, 0, 2) || !AllDigits(text, 3, 2) ||
      !AllDigits(text, 6, 4) || !AllDigits(text, 11, 2) || !AllDigits(text, 14, 2) ||
      !AllDigits(text, 17, 2)) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_mon = std::atoi(text.substr(0, 2).c_str()) - 1;
  tm.tm_mday = std::atoi(text.substr(3, 2).c_str());
  tm.tm_year = std::atoi(text.substr(6, 4).c_str()) - 1900;
  tm.tm_hour = std::atoi(text.substr(11, 2).c_str());
  tm.tm_min = std::atoi(text.substr(14, 2).c_str());
  tm.tm_sec = std::atoi(text.substr(17, 2).c_str());
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 59) {
    return std::nullopt;
  }
  std::optional<std::time_t> t = TimeOfLocalFields(tm);
  if (!t) return std::nullopt;
  return platform::FileTimeFromUnix(static_cast<int64_t>(*t), 0);
}

}  // namespace nimbal
