/*
 * Turns the small text files of a run into records, lists and single values, and writes the
 * one-line result. The two record readers take lines strictly by position, while ReadBackupLists
 * streams its files through ForEachListLine. Absent lines become empty text or 0, so a caller
 * learns of trouble only through an exception, an empty optional or the read_failed flag. Files
 * are read anew at each call; only JobWait keeps a value between calls.
 */
#include "engine/entry/run_context.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "engine/entry/command_line.h"
#include "engine/logging/trace.h"
#include "platform/files.h"
#include "platform/profile.h"

namespace nimbal {

int EncryptionKeyMode = -1;

namespace {

constexpr size_t kRegistryBufferSize = 100;
// DLLInput.txt holds a dozen short lines; reading more than this of it
// would only be reading garbage.
constexpr size_t kMaxInputFileBytes = 64 * 1024;
constexpr size_t kAccountSettingBufferSize = 255;

// Lets the readers below walk past the end of a short file: text fields become empty and numbers
// become 0.
std::string LineAt(const std::vector<std::string>& lines, size_t index) {
  return index < lines.size() ? lines[index] : std::string();
}

std::string UserNameIni() { return GetProgramFolder() + "UserName.ini"; }

// Calls `line` with each line of a list file up to its first empty line (a
// line ends at "\n", one "\r" before it is not part of it). The lines are
// taken from the file's text as they are used, never held as a list of their
// own: a backup's lists name every selected file. False when the file is
// there but could not be read; a missing file is an empty list.
template <typename LineFn>
bool ForEachListLine(const std::string& path, LineFn line) {
  int error = 0;
  std::optional<std::string> text = platform::ReadWholeFile(path, &error);
  // Error 2 is the system's code for a file that does not exist; any other error counts as
  // unreadable.
  if (!text) return error == 2;
  const std::string_view all = *text;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = all.size();
    size_t length = end - start;
    // "a\r\n" has length 1 and "\r\n" has length 0, which ends the list. A last line without "\n"
    // keeps its "\r".
    if (!last && length > 0 && all[end - 1] == '\r') --length;
    if (length == 0) break;
    line(all.substr(start, length));
    start = end + 1;
  }
  return true;
}

// A list line as text: up to its first zero byte (see TextOfListLine).
std::string_view ListLineText(std::string_view line) { return line.substr(0, line.find('\0')); }

}  // namespace

int32_t TextToInt(const std::string& text) { return ParseCommandNumber(text); }

int64_t TextToInt64(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  unsigned long long value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    if (value < (1ULL << 63)) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    ++i;
  }
  // Capped before the conversion to signed, so the negation below cannot overflow; the lowest
  // result is -LLONG_MAX, not LLONG_MIN.
  if (value > static_cast<unsigned long long>(LLONG_MAX)) value = LLONG_MAX;
  long long v = static_cast<long long>(value);
  return negative ? -v : v;
}

std::string UnshiftText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // With a shift of 3, 'D' (68) becomes 'A' (65) and byte 1 wraps to 254. Going through unsigned
    // char makes this the same whether char is signed or not.
    c = static_cast<char>(static_cast<unsigned char>(c) - kInputShift);
  }
  return out;
}

std::string ShiftText(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // The exact inverse of UnshiftText: byte 254 comes back as 1.
    c = static_cast<char>(static_cast<unsigned char>(c) + kInputShift);
  }
  return out;
}

void ReadDllInput(DllInputRecord* record, int mode, std::string& exchange_folder,
                  UserNameFile user_name_file) {
  // Done before DLLInput.txt is opened, so the account folder is set even when that file is
  // missing, and the exception leaves the record untouched.
  if (UserNameFileExists()) {
    CopyToField(record->szAccountFolder, GetAccountFolder(ReadUserNameFile()));
  } else if (user_name_file == UserNameFile::kRequired) {
    throw RunContextError("UserName.txt is missing");
  }

  std::optional<std::vector<std::string>> read =
      platform::ReadTextLines(exchange_folder + "\\DLLInput.txt", nullptr, kMaxInputFileBytes);
  if (!read) return;
  const std::vector<std::string>& lines = *read;
  // The running index must advance in the file's line order. In mode 1 three numbers stand at
  // indexes 6 to 8, so nUseProxy moves from index 6 to 9; adding or moving a read shifts every
  // field after it.
  size_t i = 0;
  CopyToField(record->szServer, LineAt(lines, i++));
  CopyToField(record->szPort, LineAt(lines, i++));
  CopyToField(record->szUserName, UnshiftText(LineAt(lines, i++)));
  CopyToField(record->szPassword, UnshiftText(LineAt(lines, i++)));
  CopyToField(record->szEncKey, UnshiftText(LineAt(lines, i++)));
  CopyToField(record->szMachineRandom, LineAt(lines, i++));
  if (mode == kDllInputBackupSet) {
    record->nExtra1 = TextToInt(LineAt(lines, i++));
    record->nExtra2 = TextToInt(LineAt(lines, i++));
    record->nExtra3 = TextToInt(LineAt(lines, i++));
  }
  record->nUseProxy = TextToInt(LineAt(lines, i++));
  record->nProxyType = TextToInt(LineAt(lines, i++));
  CopyToField(record->szProxyHost, LineAt(lines, i++));
  CopyToField(record->szProxyPort, LineAt(lines, i++));
  CopyToField(record->szProxyUser, LineAt(lines, i++));
  CopyToField(record->szProxyPassword, LineAt(lines, i++));
  // Index 12 in this mode, the thirteenth line. The folder was already used to open the file, so
  // the change affects only what the caller does next; a missing line leaves it empty.
  if (mode == kDllInputExtraLine) exchange_folder = LineAt(lines, i++);
}

void ReadMappedDriveInput(MappedDriveInput* record) {
  // Unlike ReadDllInput, this does not check first whether the user name file exists.
  std::string folder = GetAccountFolder(ReadUserNameFile());
  std::optional<std::vector<std::string>> read =
      platform::ReadTextLines(folder + "DLLInput.txt", nullptr, kMaxInputFileBytes);
  if (!read) return;
  const std::vector<std::string>& lines = *read;
  CopyToField(record->szLocalName, UnshiftText(LineAt(lines, 0)));
  CopyToField(record->szRemoteName, UnshiftText(LineAt(lines, 1)));
  // The only line of the five that is stored unshifted, so it is converted directly.
  record->nUseCredentials = TextToInt(LineAt(lines, 2));
  CopyToField(record->szUserName, UnshiftText(LineAt(lines, 3)));
  CopyToField(record->szPassword, UnshiftText(LineAt(lines, 4)));
}

std::string ReadRegistryValue(const std::string& key) {
  return platform::GetProfileText(UserNameIni(), "Registry", key, "", kRegistryBufferSize);
}

bool WriteRegistryValue(const std::string& key, const std::string& value) {
  return platform::WriteProfileText(UserNameIni(), "Registry", key, value);
}

std::string ReadAccountSetting(const std::string& account_folder, const std::string& key) {
  return platform::GetProfileText(account_folder + "NimbalE.ini", "Orvane", key, "",
                                  kAccountSettingBufferSize);
}

bool IsIdleOk(const std::string& account_folder) {
  // A missing key reads as "", which is not "1", so an account without the setting may back up and
  // the idle state is not looked up.
  if (ReadAccountSetting(account_folder, "BackupIdle") != "1") return true;
  return ReadRegistryValue("BackupIdleState") == "1";
}

void WriteResultFile(const std::string& path, const std::string& text, int32_t code) {
  // Opening already empties the file, so an earlier result is gone even if the write then fails.
  // Mode 0600 limits access to the owner where POSIX modes apply.
  platform::File f = platform::File::Open(path, platform::Access::kWrite, platform::Share::kRead,
                                          platform::Disposition::kCreateAlways, nullptr, 0600);
  if (!f.is_open()) return;
  std::string line = text.empty() ? std::to_string(code) : text;
  line += "\r\n";
  (void)f.Write(line.data(), line.size());
}

bool IsScheduledRunMark(const std::string& line) {
  // Exact comparison: "01" or "1 " with a trailing blank is not a mark.
  return line == "1" || line == kDatabaseJobMark || line == "3";
}

std::optional<std::string> ReadScheduleDataMark(const std::string& account_folder) {
  const std::string path = account_folder + "scheduleData.txt";
  // One byte above the limit is requested so that a file of exactly 65536 bytes passes while a
  // larger one shows itself by its size.
  std::optional<std::string> text =
      platform::ReadWholeFile(path, nullptr, kMaxScheduleDataBytes + 1);
  if (!text) return std::nullopt;
  if (text->size() > kMaxScheduleDataBytes) {
    Trace("%s is larger than %zu bytes: not read", path.c_str(), kMaxScheduleDataBytes);
    return std::nullopt;
  }
  // Without a line break the whole text is the line. An empty file gives an empty string, not
  // nullopt, and that is no scheduled mark.
  std::string line = text->substr(0, text->find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int IsScheduledJobActive(const std::string& user_name, int scheduled) {
  // A nonzero flag settles the question, so scheduleData.txt is read only without it.
  if (scheduled == 0) {
    std::optional<std::string> mark = ReadScheduleDataMark(GetAccountFolder(user_name));
    if (!mark || !IsScheduledRunMark(*mark)) return 0;
  }
  // Only whether the file opens counts; its content is not read. Sharing for read and write lets
  // it open while another process is writing it.
  platform::File f =
      platform::File::Open(GetProgramFolder() + "ServiceRunning.txt", platform::Access::kRead,
                           platform::Share::kReadWrite, platform::Disposition::kOpenExisting);
  return f.is_open() ? 1 : 0;
}

std::string TextOfListLine(const std::string& line) { return std::string(ListLineText(line)); }

BackupLists ReadBackupLists(const std::string& exchange_folder, const std::string& user_name) {
  BackupLists lists;
  (void)GetAccountFolder(user_name);
  const bool readable = ForEachListLine(exchange_folder + "\\notToBackup.txt",
                                        [&](std::string_view whole) {
                                          // A line starting with a zero byte adds an empty entry
                                          // and is still counted, so the count always matches the
                                          // number of terminators.
                                          lists.unchanged.append(ListLineText(whole));
                                          lists.unchanged.push_back('\0');
                                          ++lists.unchanged_count;
                                        });
  if (!readable) {
    // Without the unchanged list the server would take every unchanged file
    // for deleted; nothing is read further.
    Trace("Inside catch");
    // The lists go back empty, which looks the same as having no files; the caller must test
    // read_failed before using them.
    lists = BackupLists();
    lists.read_failed = true;
    return lists;
  }
  const bool send_readable =
      ForEachListLine(exchange_folder + "\\ToBackup.txt", [&](std::string_view whole) {
        const std::string_view line = ListLineText(whole);
        // "C:\a.txt/120/x" gives the path "C:\a.txt" and the size 120. With only one "/" the size
        // stays 0, and with none the path is empty too, yet an entry is still added.
        const size_t first = line.find('/');
        std::string_view path;
        int64_t size = 0;
        if (first != std::string_view::npos) {
          path = line.substr(0, first);
          const size_t second = line.find('/', first + 1);
          if (second != std::string_view::npos) {
            size = TextToInt64(std::string(line.substr(first + 1, second - first - 1)));
          }
        }
        // Path text, path list and sizes grow together, one entry per line, so that one index
        // means the same file in all of them.
        lists.send_paths.append(path);
        lists.send_paths.push_back('\0');
        lists.send_list.emplace_back(path);
        lists.send_sizes.push_back(size);
        lists.total_size += size;
      });
  if (!send_readable) {
    Trace("Inside catch");
    // Here the unchanged list and its count stay filled, unlike after the first failure.
    lists.read_failed = true;
  }
  return lists;
}

void JobWait(int milliseconds) {
  // Evaluated once, at the first call; changing the variable later in the process has no effect.
  static const int percent = [] {
    const char* text = std::getenv("NIMBAL_WAIT_PERCENT");
    if (text == nullptr || *text == '\0') return 100;
    // Text without leading digits converts to 0, which removes the waits altogether; 150 is cut to
    // 100.
    int value = std::atoi(text);
    return value < 0 ? 0 : (value > 100 ? 100 : value);
  }();
  // Widened before multiplying, since 30000000 ms times 100 would not fit 32 bits. 5000 ms at 10
  // percent gives 500; 50 ms at 1 percent rounds down to 0 and does not sleep.
  const int64_t wait = static_cast<int64_t>(milliseconds) * percent / 100;
  if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

}  // namespace nimbal
