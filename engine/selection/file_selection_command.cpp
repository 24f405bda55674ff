// Command 13: the backup lists from the user's selection.
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "engine/entry/run_context.h"
#include "engine/logging/folders.h"
#include "engine/logging/trace.h"
#include "engine/selection/auto_selection.h"
#include "engine/selection/list_files.h"
#include "engine/selection/path_set.h"
#include "engine/selection/selection_builder.h"
#include "engine/selection/selection_commands.h"
#include "engine/selection/unlisted_items.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace nimbal {
namespace {

// Result codes for DLLOutput.txt. kNoLists covers a cancelled run, an empty result and a failure
// alike; only the trace tells them apart.
constexpr int32_t kListsWritten = 1;
constexpr int32_t kNoLists = 0;

struct SelectionFiles {
  std::string user_name;
  std::string account;
  std::string input;
  std::string server_list;
  std::string cancel;
  std::string schedule;
  std::string to_backup;
  std::string not_to_backup;
  std::string output;
};

// The account folder is joined to the names as it stands, so it must already end in a separator.
SelectionFiles LocateFiles() {
  SelectionFiles f;
  f.user_name = ReadUserNameFile();
  f.account = GetAccountFolder(f.user_name);
  f.input = f.account + "DLLInput.txt";
  f.server_list = f.account + "Backupfile.txt";
  f.cancel = f.account + "DLLCancelProcess.txt";
  f.schedule = f.account + "scheduleData.txt";
  f.to_backup = f.account + "ToBackup.txt";
  f.not_to_backup = f.account + "notToBackup.txt";
  f.output = f.account + "DLLOutput.txt";
  return f;
}

// The mere existence of the file is the request; its content is not read. The run polls it between
// its long steps.
bool Cancelled(const SelectionFiles& f) { return platform::FileExists(f.cancel); }

// A missing or empty schedule file, or a first line other than exactly "1", means the run is not a
// scheduled one.
bool IsScheduledRun(const SelectionFiles& f) {
  LineReader reader;
  std::string first;
  return reader.Open(f.schedule) && reader.Next(&first) == LineReader::Status::kLine &&
         first == "1";
}

// The automatic pass of a scheduled run: every logical drive, walked whole,
// keeping the automatically selected files not listed yet.
void AddAutomaticSelection(const SelectionFiles& f, const AutoSelection& automatic,
                           std::vector<std::string>* client_list, UnlistedItems* unlisted) {
  // Built from the user's lines before the pass appends its own, so that a file the user already
  // selected does not get a second line.
  PathSet known_paths;
  for (const std::string& line : *client_list) {
    known_paths.Insert(ToPathKey(PathField(line)));
  }
  std::vector<std::string> drives;
  // Each drive takes two entries, in the flat layout the builder reads: "C:\" and "D:\" become
  // "C:", "1", "D:", "1".
  for (const std::string& root : platform::LogicalDriveStrings()) {
    drives.push_back(root.substr(0, 2));
    drives.push_back("1");
  }
  // The last case also catches two empty lists, so the caller must make sure that at least one of
  // them has entries.
  int mode = !automatic.prefixes.empty() && !automatic.endings.empty() ? kSelectByEither
             : !automatic.prefixes.empty()                             ? kSelectByPrefix
                                                                       : kSelectByEnding;
  BuildClientOutputList(f.user_name, drives, client_list, mode, automatic.prefixes,
                        automatic.endings, &known_paths, unlisted);
}

// A list holding nothing but "0" or "//0" carries no records and counts as empty too.
bool ServerListIsEmpty(const std::vector<std::string>& server_list) {
  return server_list.empty() ||
         (server_list.size() == 1 && (server_list[0] == "0" || server_list[0] == "//0"));
}

// The time field of a list line: the text after its last "/".
std::string_view TimeField(std::string_view line) {
  const size_t slash = line.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : line.substr(slash + 1);
}

// Writes both lists; the result code of the run. written_now tells whether
// a file to send was last written in the current second.
int32_t WriteBackupLists(const SelectionFiles& f, const std::vector<std::string>& client_list,
                         std::vector<std::string>* server_list, bool* written_now) {
  Trace("clientOutputList count = %d", static_cast<int>(client_list.size()));
  // Every file was looked at before this moment, so none of them can have a
  // later second than this one, but for a file time a tick ahead of time()
  // and for times set in the future (which no wait would settle).
  const std::time_t seconds = std::time(nullptr);
  const std::string now = FormatTimeText(seconds);
  const std::string next = FormatTimeText(seconds + 1);
  *written_now = false;
  ListWriter to_backup;
  ListWriter not_to_backup;
  auto to_send = [&](const std::string& line) {
    if (!*written_now) {
      const std::string_view time = TimeField(line);
      *written_now = time == now || time == next;
    }
    to_backup.WriteLine(line);
  };
  bool created = to_backup.Create(f.to_backup);
  created = not_to_backup.Create(f.not_to_backup) && created;

  if (ServerListIsEmpty(*server_list)) {
    for (const std::string& line : client_list) to_send(line);
  } else {
    Trace("CMap comparision");
    PathSet server_set;
    for (std::string& record : *server_list) {
      MakePathKey(&record);
      server_set.Insert(std::move(record));
    }
    server_list->clear();
    server_list->shrink_to_fit();
    Trace("Finished");
    if (Cancelled(f)) {
      (void)to_backup.Finish();
      (void)not_to_backup.Finish();
      return kNoLists;
    }
    Trace("Check Archive");
    std::string key;
    for (const std::string& line : client_list) {
      key.assign(line);
      MakePathKey(&key);
      if (server_set.Contains(key)) {
        not_to_backup.WriteLine(line);
      } else {
        to_send(line);
      }
    }
  }
  bool written = to_backup.Finish();
  written = not_to_backup.Finish() && written;
  if (!created || !written) {
    // A list that did not reach the disk whole must not be taken for the
    // selection: the backup would silently leave files out.
    Trace("Writing the backup lists failed");
    return kNoLists;
  }
  return kListsWritten;
}

// Keeps the first line of each path. A selection may name a folder and a
// file or folder inside it: each file is still sent once, as one version.
void DropRepeatedPaths(std::vector<std::string>* lines) {
  // Compacts in place and keeps the order. For paths A, B, A, C the second A is skipped, C moves
  // from index 3 to 2, and the resize cuts the list to three lines. Only the path field forms the
  // key, so lines that differ in other fields still count as repeats.
  PathSet seen;
  size_t kept = 0;
  for (size_t i = 0; i < lines->size(); ++i) {
    std::string key = ToPathKey(PathField((*lines)[i]));
    if (seen.Contains(key)) continue;
    seen.Insert(std::move(key));
    // The test avoids moving a string onto itself, which could lose its content.
    if (kept != i) (*lines)[kept] = std::move((*lines)[i]);
    ++kept;
  }
  lines->resize(kept);
}

int32_t RunFileSelection(const SelectionFiles& f, UnlistedItems* unlisted) {
  std::vector<std::string> selection;
  ReadListFile(f.input, &selection);
  if (selection.empty()) Trace("There are no BackupSet data selected");
  if (Cancelled(f)) return kNoLists;

  AutoSelection automatic =
      LoadAutoSelection(f.account + "AutoFileSelection.txt",
                        f.account + "AutoExtraFileSelection.txt", f.account + "SimpleAutoPath.ini");

  std::vector<std::string> client_list;
  BuildClientOutputList(f.user_name, selection, &client_list, kSelectUser, {}, {}, nullptr,
                        unlisted);
  if (selection.size() > 2) DropRepeatedPaths(&client_list);
  selection.clear();
  if (Cancelled(f)) return kNoLists;

  if ((!automatic.prefixes.empty() || !automatic.endings.empty()) && IsScheduledRun(f)) {
    AddAutomaticSelection(f, automatic, &client_list, unlisted);
  }

  Trace("clientOutputList count = %d", static_cast<int>(client_list.size()));
  std::vector<std::string> server_list;
  ReadServerFileList(f.server_list, &server_list);
  Trace("Parse complete");

  if (client_list.empty()) return kNoLists;
  if (Cancelled(f)) return kNoLists;
  bool written_now = false;
  int32_t result = WriteBackupLists(f, client_list, &server_list, &written_now);
  if (result == kListsWritten && written_now) {
    // A file to send was written in this second and may be written again
    // within it, keeping the size and time the list names: the backup would
    // store the contents it finds, and the next selection would take the
    // later ones for unchanged. Once this second is over, any later write
    // gives the file a later time.
    Trace("A listed file was written in this second: the lists are done when it is over");
    WaitForTheNextSecond();
  }
  if (result == kListsWritten) Trace("Finished function");
  return result;
}

}  // namespace

void FileSelectionCommand() {
  SelectionFiles files = LocateFiles();
  int32_t result = kNoLists;
  // Lives outside the try block so that items recorded before an exception are still stored.
  UnlistedItems unlisted;
  try {
    result = RunFileSelection(files, &unlisted);
  } catch (const std::exception& e) {
    Trace("File selection failed: %s", e.what());
    result = kNoLists;
  }
  // What this run left out replaces what an earlier run left out.
  Trace("Items not listed (names the lists cannot carry) = %d", static_cast<int>(unlisted.count()));
  // A failed store is only traced and does not change the result code.
  if (!unlisted.Store(files.account)) Trace("Writing UnlistedItems.txt failed");
  // Comes last, so the result appears only after both lists and the record of unlisted items have
  // been dealt with.
  WriteResultFile(files.output, "", result);
}

}  // namespace nimbal
