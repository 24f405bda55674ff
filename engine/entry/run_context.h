// What a command knows about its run: the exchange files, the settings files
// and the result file.
//
// The engine keeps nothing in memory between runs. A command reads its input
// from the exchange folder that the caller named (DLLInput.txt and friends)
// and from UserName.ini in the program folder, and reports through
// DLLOutput.txt. Shifted lines of DLLInput.txt carry the account's secrets;
// they are un-shifted here and never written anywhere by the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/logging/folders.h"

namespace nimbal {

// The process-wide key kind of the account: -1 not yet known, 0 default key,
// 1 private key. Set at start-up and by the log-in; read by the restore.
extern int EncryptionKeyMode;

// The byte shift of the shifted lines of DLLInput.txt, shared with the caller.
inline constexpr int kInputShift = 3;

// DLLInput.txt of the exchange folder. Text fields are NUL-terminated and
// never longer than their capacity minus one: longer input lines are cut.
struct DllInputRecord {
  char szServer[20] = {};
  char szPort[20] = {};
  char szUserName[265] = {};
  char szPassword[265] = {};
  char szEncKey[265] = {};
  char szMachineRandom[21] = {};
  int32_t nExtra1 = 0;
  int32_t nExtra2 = 0;
  int32_t nExtra3 = 0;
  int32_t nUseProxy = 0;
  int32_t nProxyType = 0;
  char szProxyHost[20] = {};
  char szProxyPort[20] = {};
  char szProxyUser[265] = {};
  char szProxyPassword[265] = {};
  char szAccountFolder[260] = {};
};

// Modes of ReadDllInput.
inline constexpr int kDllInputPlain = 0;        // commands 1, 3, 5, 7, 9, 11, 12
inline constexpr int kDllInputBackupSet = 1;    // command 2: three numbers after line 6
inline constexpr int kDllInputExtraLine = 2;    // commands 4 and 6: one line at the end

// Raised by ReadDllInput when UserName.txt is missing; commands treat it as
// an unexpected failure.
class RunContextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a command may run before any UserName.txt exists.
enum class UserNameFile {
  kRequired,  // every command that works on an account named earlier
  kOptional,  // the login, which writes UserName.txt itself
};

// Reads DLLInput.txt of the exchange folder into the record. A missing
// DLLInput.txt leaves the record as it was. In mode 2 the last line replaces
// exchange_folder. Throws RunContextError when UserName.txt is missing and
// required; when it is optional and missing, szAccountFolder stays empty.
void ReadDllInput(DllInputRecord* record, int mode, std::string& exchange_folder,
                  UserNameFile user_name_file = UserNameFile::kRequired);

// DLLInput.txt of the account folder: the stored mapped-drive details.
struct MappedDriveInput {
  char szLocalName[260] = {};
  char szRemoteName[260] = {};
  int32_t nUseCredentials = 0;
  char szUserName[260] = {};  // line 4: the user name the share is connected with
  char szPassword[260] = {};  // line 5: its password, never written anywhere
};

// Reads MappedDriveInput from the account folder of the user in
// UserName.txt; leaves the record as it was when the file cannot be opened.
// Lines 1, 2, 4 and 5 are shifted.
void ReadMappedDriveInput(MappedDriveInput* record);

// Lowers every byte by the shift, modulo 256.
[[nodiscard]] std::string UnshiftText(const std::string& text);
// Raises every byte by the shift, modulo 256 (the caller's side).
[[nodiscard]] std::string ShiftText(const std::string& text);

// Copies text into a fixed field, cut at capacity - 1 bytes.
template <size_t N>
void CopyToField(char (&field)[N], const std::string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  text.copy(field, n);
  field[n] = '\0';
}

// Section "Registry" of UserName.ini in the program folder (100-character
// buffer, "" as default).
[[nodiscard]] std::string ReadRegistryValue(const std::string& key);
bool WriteRegistryValue(const std::string& key, const std::string& value);

// Key "BackupIdle" of section "Orvane" in NimbalE.ini of the account folder.
[[nodiscard]] std::string ReadAccountSetting(const std::string& account_folder,
                                             const std::string& key);

// Whether a backup may go on with respect to the machine's idle state: true
// unless the account is set to back up only while idle ("BackupIdle" is "1"
// in NimbalE.ini of the account folder, which ends in a backslash) and the
// idle monitor has not recorded the machine as idle ("BackupIdleState" in
// UserName.ini is not "1", a missing value included). Both files are read
// afresh at every call.
[[nodiscard]] bool IsIdleOk(const std::string& account_folder);

// Creates or truncates the file and writes one line: the text when it is not
// empty, otherwise the decimal code. Failures are swallowed.
void WriteResultFile(const std::string& path, const std::string& text, int32_t code);

// Line 1 of scheduleData.txt: "1", "2" or "3" mark a scheduled backup, "2"
// one of a database whose local log is SQLTraceFile.txt.
inline constexpr char kDatabaseJobMark[] = "2";
[[nodiscard]] bool IsScheduledRunMark(const std::string& line);

// scheduleData.txt is the scheduler's small file; a larger one is none of
// its files and is not read.
inline constexpr size_t kMaxScheduleDataBytes = 64 * 1024;
// Line 1 of scheduleData.txt in the account folder (which ends in a
// separator). nullopt when the file cannot be read or is larger than
// kMaxScheduleDataBytes (traced).
[[nodiscard]] std::optional<std::string> ReadScheduleDataMark(const std::string& account_folder);

// 1 when the scheduling service runs and this job is a scheduled one (the
// scheduled flag set, or scheduleData.txt marking a scheduled run).
[[nodiscard]] int IsScheduledJobActive(const std::string& user_name, int scheduled);

// The two backup lists of an exchange folder.
struct BackupLists {
  // notToBackup.txt: the unchanged entries, NUL-separated, and their count.
  std::string unchanged;  // each line followed by '\0'
  int32_t unchanged_count = 0;
  // ToBackup.txt: paths (before the first "/"), NUL-separated, and sizes.
  std::string send_paths;  // each path followed by '\0'
  std::vector<std::string> send_list;
  std::vector<int64_t> send_sizes;
  int64_t total_size = 0;
  // A list file was there but could not be read.
  bool read_failed = false;
};

// Reads notToBackup.txt and ToBackup.txt of the exchange folder. Each list
// ends at its first empty line; a missing file is an empty list. A file
// error is traced as "Inside catch" and stops both lists where they stand:
// when notToBackup.txt cannot be read, ToBackup.txt is not read either.
[[nodiscard]] BackupLists ReadBackupLists(const std::string& exchange_folder,
                                          const std::string& user_name);

// A line of a list file as text: up to its first zero byte. The lists go to
// the server with a zero byte after each entry, so a zero byte inside a line
// (a damaged file) would make two entries of one and put every later entry
// out of step with the files the engine sends or receives for them.
[[nodiscard]] std::string TextOfListLine(const std::string& line);

// The atoi conversion used for the numbers of the exchange files.
[[nodiscard]] int32_t TextToInt(const std::string& text);
[[nodiscard]] int64_t TextToInt64(const std::string& text);

// Sleeps for one of a job's fixed waits (between reconnections, between
// report attempts, while the machine is in use). NIMBAL_WAIT_PERCENT (0-100),
// when set, shortens every such wait to that share, so that tests and trials
// of the retry paths do not sit through minutes of pauses; unset, the waits
// are whole.
void JobWait(int milliseconds);

}  // namespace nimbal
