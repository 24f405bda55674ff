/*
 * Reads and changes single values in INI text held as a string, and wraps this in file access.
 * Reading loads the file, looks the key up and cuts the result to the caller's buffer size.
 * Writing and deleting share one path: take the lock, read the file, build the new text, and
 * replace the file only if the text changed. The lookup and the edit split lines, headers and keys
 * with the same helpers, so they agree on what counts as a match.
 */
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace nimbal::platform {
namespace {

// A settings file of a few keys; a larger file is read only this far.
constexpr size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;


// The views point into contents, which must outlive them. A "\r" before the "\n" stays on the
// line, and a final "\n" adds no empty last line.
std::vector<std::string_view> Lines(std::string_view contents) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    lines.push_back(contents.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "[name]" -> name; nullopt for a line that is not a section header.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = TrimBlanks(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // Text after the first "]" is ignored, so "[a] x" names section "a".
  return TrimBlanks(line.substr(1, close - 1));
}

// Splits "key=value"; nullopt for a line without "=".
std::optional<std::pair<std::string_view, std::string_view>> KeyValue(std::string_view line) {
  std::string_view t = TrimBlanks(line);
  if (t.empty() || t.front() == ';') return std::nullopt;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c".
  return std::make_pair(TrimBlanks(t.substr(0, eq)), TrimBlanks(t.substr(eq + 1)));
}

// Holds an flock on "<settings file>.lock" for the lifetime of the object.
class SettingsLock {
 public:
  explicit SettingsLock(const std::string& host_path) {
    std::string lock_path = host_path + ".lock";
    // The lock sits on a file of its own because a write renames a new file over the settings
    // file, and a lock on the old one would no longer keep others out. O_CLOEXEC stops a program
    // started meanwhile from inheriting the descriptor and so prolonging the lock.
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~SettingsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor a second time.
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

// The first match wins, also across repeated sections. An empty result is ambiguous by itself:
// *found tells an empty value from a missing key.
std::string LookupProfileValue(std::string_view contents, std::string_view section,
                               std::string_view key, bool* found) {
  *found = false;
  bool in_section = false;
  for (std::string_view line : Lines(contents)) {
    if (auto name = SectionName(line)) {
      in_section = IEquals(*name, section);
      continue;
    }
    if (!in_section) continue;
    auto kv = KeyValue(line);
    if (kv && IEquals(kv->first, key)) {
      std::string_view v = kv->second;
      // A value in matching quotes is returned without them.
      if (v.size() >= 2 && ((v.front() == '"' && v.back() == '"') ||
                            (v.front() == '\'' && v.back() == '\'')))
        v = v.substr(1, v.size() - 2);
      *found = true;
      return std::string(v);
    }
  }
  return std::string();
}

// A null value removes the key; otherwise the first matching line is replaced, or a line is added
// at the end of the section. Once done is set, later lines are copied through.
std::string SetProfileValue(std::string_view contents, std::string_view section,
                            std::string_view key, const std::string* value) {
  std::vector<std::string_view> lines = Lines(contents);
  std::string out;
  bool in_section = false;
  bool section_seen = false;
  bool done = false;
  auto emit_value = [&]() {
    out.append(key);
    out.push_back('=');
    out.append(*value);
    out.append("\r\n");
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (auto name = SectionName(line)) {
      // The section ends here without the key, so the new line goes in just before the next
      // header.
      if (in_section && !done && value != nullptr) {
        emit_value();
        done = true;
      }
      in_section = IEquals(*name, section);
      if (in_section) section_seen = true;
    } else if (in_section && !done) {
      auto kv = KeyValue(line);
      if (kv && IEquals(kv->first, key)) {
        // A removed key goes from every copy of the section: a lookup reads
        // them all, so a copy left behind would be read in its place.
        if (value != nullptr) {
          emit_value();
          done = true;
        }
        continue;
      }
    }
    out.append(line);
    // Line ends become "\r\n": "A=1\n" turns into "A=1\r\n", while a line that already ends in
    // "\r" gets only the "\n".
    if (out.empty() || out.back() != '\r') out.push_back('\r');
    out.push_back('\n');
  }
  // If the section was seen, it is the one the text ended in, since leaving it would have set
  // done. Only an unseen section needs a header.
  if (!done && value != nullptr) {
    if (!section_seen) {
      out.push_back('[');
      out.append(section);
      out.append("]\r\n");
    }
    emit_value();
  }
  return out;
}

std::string GetProfileText(std::string_view path, std::string_view section, std::string_view key,
                           std::string_view default_value, size_t buffer_size) {
  std::string value(default_value);
  if (std::optional<std::string> contents = ReadWholeFile(path, nullptr, kMaxSettingsFileBytes)) {
    bool found = false;
    std::string v = LookupProfileValue(*contents, section, key, &found);
    if (found) value = v;
  }
  // Without this check buffer_size - 1 would wrap around to the largest size_t and nothing would
  // be cut.
  if (buffer_size == 0) return std::string();
  if (value.size() > buffer_size - 1) value.resize(buffer_size - 1);
  return value;
}

namespace {

bool Update(std::string_view path, std::string_view section, std::string_view key,
            const std::string* value) {
  std::optional<std::string> host = ToHostPath(path);
  if (!host) return false;
  // Taken before the read and held until return, so that no other writer's change can fall between
  // the read and the write and be lost.
  SettingsLock lock(*host);
  if (!lock.held()) return false;
  int error = 0;
  std::optional<std::string> contents = ReadWholeFile(path, &error);
  if (!contents) {
    if (error != 2) return false;  // an unreadable file is not replaced blindly
    contents = std::string();
  }
  std::string updated = SetProfileValue(*contents, section, key, value);
  // Deleting a key from a missing file ends here, with no settings file created.
  if (updated == *contents) return true;
  return WriteFileAtomically(path, updated, 0600) == 0;
}

}  // namespace

bool WriteProfileText(std::string_view path, std::string_view section, std::string_view key,
                      std::string_view value) {
  std::string v(value);
  return Update(path, section, key, &v);
}

bool DeleteProfileKey(std::string_view path, std::string_view section, std::string_view key) {
  return Update(path, section, key, nullptr);
}

}  // namespace nimbal::platform
