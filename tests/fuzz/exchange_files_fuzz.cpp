// The files the user interface and the scheduler leave for the engine, and
// the lists the engine reads back: DLLInput.txt in its three modes, the
// backup lists (ToBackup.txt, notToBackup.txt), the restore list and its
// destination (restore.txt, restdestdir.txt), the server's file list
// (Backupfile.txt), the four exclusion lists and the scheduler's files.
//
// Input: one byte choosing the file, one byte of options, then the file's
// contents (for cases with several files, pieces separated by zero bytes).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/backup/schedule_files.h"
#include "engine/entry/run_context.h"
#include "engine/restore/restore_list.h"
#include "engine/restore/restore_paths.h"
#include "engine/selection/exclusion_rules.h"
#include "engine/selection/list_files.h"
#include "engine/selection/wildcard.h"
#include "engine/session/session_manager.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;

namespace {

// The function-local static makes one temporary folder on first use and keeps it for the whole
// process. Files written for one input are therefore still there when the next begins, until
// ClearFolder removes them.
const std::string& Folder() {
  static nimbal::testing::TempDir exchange;
  return exchange.path();
}

// Binary mode and the explicit size pass the contents through unchanged, zero bytes and line ends
// included. An existing file of that name is truncated first.
void WriteFile(const std::string& name, const std::string& contents) {
  std::string path = Folder() + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  std::fwrite(contents.data(), 1, contents.size(), f);
  std::fclose(f);
}

// Has to run before each input, because the folder outlives it: a leftover file would make the
// outcome depend on earlier inputs, and a saved crash might not replay alone. A name that a case
// starts writing must be added here too. The result of remove is ignored, since an input leaves
// few of these files behind.
void ClearFolder() {
  for (const char* name :
       {"DLLInput.txt", "ToBackup.txt", "notToBackup.txt", "restore.txt", "Orvanefile.txt",
        "restdestdir.txt", "Backupfile.txt", "atbkupExcludelist.txt", "atbkupExcludeFilePath.txt",
        "atbkupExcludeFolder.txt", "atbkupExcludeFile.txt", "schedulerStatus.txt",
        "scheduleData.txt"}) {
    std::remove((Folder() + "/" + name).c_str());
  }
}

// The folder in the Windows form the restore's readers take.
std::string WindowsFolder() {
  // For example, /tmp/x becomes C:\tmp\x.
  std::string out = "C:" + Folder();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Taking the array by reference keeps its capacity N in the type, so the search stops at the end
// of the field even when no terminator is there. A plain pointer would lose that bound.
template <size_t N>
bool Terminated(const char (&field)[N]) {
  return std::memchr(field, '\0', N) != nullptr;
}

void DllInput(int mode, const std::string& contents) {
  WriteFile("DLLInput.txt", contents);
  nimbal::DllInputRecord r;
  std::string folder = Folder();
  nimbal::ReadDllInput(&r, mode, folder, nimbal::UserNameFile::kOptional);
  // Every text field stays a C string within its capacity.
  FUZZ_CHECK(Terminated(r.szServer) && Terminated(r.szPort) && Terminated(r.szUserName) &&
             Terminated(r.szPassword) && Terminated(r.szEncKey) &&
             Terminated(r.szMachineRandom) && Terminated(r.szProxyHost) &&
             Terminated(r.szProxyPort) && Terminated(r.szProxyUser) &&
             Terminated(r.szProxyPassword) && Terminated(r.szAccountFolder));
  nimbal::LoginParameters login = nimbal::LoginFromInput(r);
  FUZZ_CHECK(login.machine_random.size() <= 20);
}

void BackupLists(FuzzInput& in) {
  // This piece must be taken before Rest(), which empties the input. Zero bytes after the first
  // one end up in ToBackup.txt.
  WriteFile("notToBackup.txt", in.UntilZero());
  WriteFile("ToBackup.txt", in.Rest());
  nimbal::BackupLists lists = nimbal::ReadBackupLists(Folder(), "ann");
  FUZZ_CHECK(lists.send_list.size() == lists.send_sizes.size());
  // Each path in the packed text ends with one zero byte: "a" and "b" packed give two zeros for
  // two entries. A zero inside a path, or a missing last one, breaks the equality.
  FUZZ_CHECK(static_cast<size_t>(std::count(lists.send_paths.begin(), lists.send_paths.end(),
                                            '\0')) == lists.send_list.size());
  // A negative unchanged_count would turn into a huge size_t here and fail the check as well.
  FUZZ_CHECK(static_cast<size_t>(std::count(lists.unchanged.begin(), lists.unchanged.end(),
                                            '\0')) == static_cast<size_t>(lists.unchanged_count));
}

void RestoreList(bool fallback, const std::string& contents) {
  WriteFile(fallback ? "Orvanefile.txt" : "restore.txt", contents);
  nimbal::RestoreList list;
  nimbal::ParseRestoreFileNimbalE(WindowsFolder(), &list);
  // The lists are parallel, one index per entry. This must hold before the loop below uses an
  // index bounded by list.size() on times and versions.
  FUZZ_CHECK(list.versions.size() == list.size() && list.sizes.size() == list.size() &&
             list.times.size() == list.size());
  (void)list.TotalSize();
  nimbal::protocol::PackedList request;
  // A refusal to build the request is accepted; only a request that was built is unpacked and
  // compared. Three entries must give six zero bytes, one per path and one per version.
  if (nimbal::BuildRestoreRequest(list, &request)) {
    std::string plain;
    FUZZ_CHECK(request.Unpack(&plain));
    FUZZ_CHECK(request.count == static_cast<int32_t>(list.size()));
    // The server pairs paths and versions by their zero bytes.
    FUZZ_CHECK(static_cast<size_t>(std::count(plain.begin(), plain.end(), '\0')) ==
               2 * list.size());
  }
  // The cap of 16 entries bounds the work a long list can cause for one input.
  for (size_t i = 0; i < list.size() && i < 16; ++i) {
    (void)nimbal::FileTimeFromListText(list.times[i]);
    (void)nimbal::IsSafeSourcePath(list.paths[i]);
    std::string versioned = nimbal::VersionedPath(list.paths[i], nimbal::TextToInt(list.versions[i]));
    // Strictly greater: the version must add at least one character, whatever number its text
    // yields.
    FUZZ_CHECK(versioned.size() > list.paths[i].size());
    std::string name = nimbal::FileNameOf(list.paths[i]);
    FUZZ_CHECK(name.size() <= list.paths[i].size());
  }
  // Also called on an empty list, so removing more entries than there are has to be harmless. It
  // comes last because it changes the list the loop walks.
  list.RemoveFirst(1);
}

void RestoreDestination(const std::string& contents) {
  WriteFile("restdestdir.txt", contents);
  auto d = nimbal::ReadRestoreDestination(WindowsFolder());
  // The file was just written, so a destination is expected for any contents, even empty ones.
  FUZZ_CHECK(d.has_value());
}

void ServerList(const std::string& contents) {
  WriteFile("Backupfile.txt", contents);
  std::vector<std::string> plain;
  std::vector<std::string> server;
  nimbal::ReadListFile(Folder() + "/Backupfile.txt", &plain);
  nimbal::ReadServerFileList(Folder() + "/Backupfile.txt", &server);
  // Both readers take the same file and must split it into the same number of records, or the
  // pairing by index below would be meaningless.
  FUZZ_CHECK(plain.size() == server.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    FUZZ_CHECK(plain[i].find('\n') == std::string::npos);
    FUZZ_CHECK(server[i] == nimbal::TransformServerRecord(plain[i]));
    FUZZ_CHECK(nimbal::PathField(plain[i]).size() <= plain[i].size());
  }
}

// Takes six zero-ended pieces, then the option byte. When the input runs out early, the remaining
// pieces are empty and the options are 0, which means a folder with the last flag off.
void Exclusions(FuzzInput& in) {
  WriteFile("atbkupExcludelist.txt", in.UntilZero());
  WriteFile("atbkupExcludeFilePath.txt", in.UntilZero());
  WriteFile("atbkupExcludeFolder.txt", in.UntilZero());
  WriteFile("atbkupExcludeFile.txt", in.UntilZero());
  std::string path = in.UntilZero();
  std::string name = in.UntilZero();
  uint8_t options = in.Byte();
  nimbal::ExclusionRules rules = nimbal::LoadExclusionRules(Folder() + "/");
  (void)nimbal::IsExcluded(path, name, rules,
                           options & 1 ? nimbal::ItemKind::kFile : nimbal::ItemKind::kFolder,
                           (options & 2) != 0);
  for (const std::string& pattern : rules.file_patterns) {
    // A pattern matches itself when it holds no "?" (a "?" needs a
    // character, "*" may match its own character).
    if (!pattern.empty() && pattern.find('?') == std::string::npos && pattern.size() < 64) {
      FUZZ_CHECK(nimbal::MatchWildcard(pattern, pattern));
    }
  }
  (void)nimbal::MatchWildcard(name, path.substr(0, 64));
}

void Schedule(FuzzInput& in) {
  WriteFile("schedulerStatus.txt", in.UntilZero());
  WriteFile("scheduleData.txt", in.Rest());
  nimbal::RunKind kind = nimbal::DetectRunKind(Folder() + "/");
  // One direction only: a database run must also be scheduled, while a scheduled run need not be a
  // database one.
  if (kind.database) FUZZ_CHECK(kind.scheduled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& program = nimbal::fuzzing::UseSandboxFolders();
  // Written once per process, into the program folder rather than the exchange folder, so
  // ClearFolder leaves it alone. The sandbox call above must come first, as it supplies the path.
  static const bool user_named = [&] {
    FILE* f = std::fopen((program + "/UserName.txt").c_str(), "wb");
    std::fputs("ann", f);
    std::fclose(f);
    return true;
  }();
  (void)user_named;
  ClearFolder();
  FuzzInput in(data, size);
  uint8_t which = in.Byte();
  // Read for every case, even those that ignore it, so the contents start at the third byte
  // whichever file is chosen.
  uint8_t options = in.Byte();
  // A first byte of 9 gives 9 % 7 = 2, the restore list; an options byte of 5 then selects the
  // fallback file, as its lowest bit is set. A remainder of 6 goes to default.
  switch (which % 7) {
    case 0:
      DllInput(options % 3, in.Rest());
      break;
    case 1:
      BackupLists(in);
      break;
    case 2:
      RestoreList((options & 1) != 0, in.Rest());
      break;
    case 3:
      RestoreDestination(in.Rest());
      break;
    case 4:
      ServerList(in.Rest());
      break;
    case 5:
      Exclusions(in);
      break;
    default:
      Schedule(in);
      break;
  }
  return 0;
}
