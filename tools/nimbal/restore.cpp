// nimbal restore: restores backed-up files and folders, in place or below
// another folder, and checks afterwards that every file arrived whole.
//
// A local file that differs from the backed-up version is never replaced
// unless the user says so (--overwrite): a restore must not lose the
// changes made since the backup. A file that already equals the backup (same
// size and modification time) is left alone.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/profile.h"
#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

struct RestoreOptions {
  std::vector<std::string> paths;
  std::string to;
  // 0 means that no version was asked for and the listed one is taken; the option accepts only
  // positive numbers.
  int version = 0;
  bool overwrite = false;
  bool quiet = false;
};

// The same entries make up the engine's restore list and, after the run, the check of what
// arrived.
struct Planned {
  RemoteFile file;
  std::string target;  // host path
};

// The folder part of an engine path ("C:\a\b" -> "C:\a", "C:\a" -> "C:").
std::string EngineParent(const std::string& path) {
  std::string p = path;
  while (p.size() > 2 && p.back() == '\\') p.pop_back();
  size_t at = p.rfind('\\');
  // A bare drive such as "C:" is its own parent; CommonBase relies on this to know when it cannot
  // go higher.
  return at == std::string::npos ? p : p.substr(0, at);
}

// The longest folder that holds every path.
std::string CommonBase(const std::vector<std::string>& paths) {
  // Needs at least one path, which the required option ensures. It starts from the parent, not the
  // path itself, so that a single named folder keeps its name below the destination.
  std::string base = EngineParent(paths.front());
  for (const std::string& p : paths) {
    // The base shrinks a whole folder at a time until the path fits, so paths checked earlier
    // still fit. "C:\a\b" and "C:\x" start at "C:\a" and end at "C:". The backslash test stops
    // "C:\a" from matching "C:\ab".
    while (!base.empty() && !(p.compare(0, base.size(), base) == 0 &&
                              (p.size() == base.size() || p[base.size()] == '\\'))) {
      std::string up = EngineParent(base);
      // Even the drive did not match, so the paths lie on different drives; the empty base tells
      // the caller.
      base = up == base ? "" : up;
    }
  }
  return base;
}

// MM-DD-YYYY HH:MM:SS (local time) as seconds since the epoch; -1 when malformed.
long long ParseListTime(const std::string& t) {
  struct tm tm {};
  if (std::sscanf(t.c_str(), "%2d-%2d-%4d %2d:%2d:%2d", &tm.tm_mon, &tm.tm_mday, &tm.tm_year,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6) {
    // A file whose listed time cannot be read thus counts as different from the local one, rather
    // than as already in place.
    return -1;
  }
  // struct tm counts months from 0 and years from 1900: "03-05-2024" becomes month 2 and year 124.
  tm.tm_mon -= 1;
  tm.tm_year -= 1900;
  // -1 lets mktime work out whether daylight saving time applied on that date; a fixed 0 would
  // shift summer times by an hour.
  tm.tm_isdst = -1;
  return static_cast<long long>(mktime(&tm));
}

// Version details (size and time) of one file from the versions command.
bool FindVersion(const Context& context, RemoteFile* file, int version) {
  std::string error;
  // A folder of its own, removed on return, keeps these files apart from those of the restore
  // itself.
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return false;
  }
  InputExtras extras;
  extras.with_extra_line = true;
  extras.extra_line = file->path;
  std::optional<long long> code = RunAccountCommand(context, *exchange, 4, extras);
  if (!code) return false;
  if (*code != 402) {
    Complain("the versions of " + ToUserPath(file->path) + " could not be read: " +
             DescribeResult(static_cast<int>(*code)));
    return false;
  }
  // A missing file reads as empty text and ends in the "not on the server" message.
  std::istringstream in(exchange->Read("BackupVersion.txt").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
    size_t a = line.find('/');
    size_t b = a == std::string::npos ? a : line.find('/', a + 1);
    // Lines are "version/size/time", so "3/120/01-02-2024 10:00:00" matches version 3. The file is
    // changed only on a match and keeps its listed values otherwise.
    if (b == std::string::npos || std::atoi(line.substr(0, a).c_str()) != version) continue;
    file->version = line.substr(0, a);
    file->size = std::atoll(line.substr(a + 1, b - a - 1).c_str());
    file->time = line.substr(b + 1);
    return true;
  }
  Complain("version " + std::to_string(version) + " of " + ToUserPath(file->path) +
           " is not on the server ('nimbal versions' lists them)");
  return false;
}

// Works in a fixed order: arguments, lock, listing, plan, engine, check. Everything that can
// refuse the restore because of local files comes before the engine is asked to write, so a
// refusal leaves them untouched.
int RunRestore(Context& context, const RestoreOptions& o) {
  if (!LoadOrComplain(context)) return kExitUsage;
  std::vector<std::string> wanted;
  for (const std::string& p : o.paths) {
    std::optional<std::string> path = ToEnginePath(AbsoluteHostPath(p));
    if (!path) {
      Complain(p + " is on no drive the engine maps (NIMBAL_DRIVES)");
      return kExitUsage;
    }
    wanted.push_back(*path);
  }
  if (o.version > 0 && wanted.size() != 1) {
    Complain("--version restores one file: name exactly one");
    return kExitUsage;
  }
  std::string lock_error;
  // Taken before the listing is fetched and held until return, so that listing, plan and session
  // log belong to the same job.
  std::optional<AccountJobLock> lock = AccountJobLock::Acquire(context, &lock_error);
  if (!lock) {
    Complain(lock_error);
    return kExitFailed;
  }
  std::vector<RemoteFile> listing;
  if (int status = FetchListing(context, &listing); status != kExitOk) return status;
  std::vector<RemoteFile> files;
  for (size_t i = 0; i < wanted.size(); ++i) {
    // The count before each named path shows whether that path matched something; a single one
    // without a match refuses the whole restore.
    size_t before = files.size();
    for (const RemoteFile& f : listing) {
      if (PathIsUnder(f.path, wanted[i])) files.push_back(f);
    }
    if (files.size() == before) {
      Complain(o.paths[i] + " is not in the backup");
      return kExitFailed;
    }
  }
  if (o.version > 0) {
    // The path is compared too, because a folder that holds just one file would also give a single
    // match.
    if (files.size() != 1 || files.front().path != wanted.front()) {
      Complain("--version takes a file, not a folder");
      return kExitUsage;
    }
    // Puts the size and time of the chosen version in place of the listed ones, so that the plan,
    // the engine's list and the final check all use them.
    if (!FindVersion(context, &files.front(), o.version)) return kExitFailed;
  }

  // Targets: below --to, or where the files came from. The base is the
  // folder that holds everything named, so a folder lands below --to under
  // its own name.
  std::string base = CommonBase(wanted);
  if (base.empty()) {
    Complain("the paths lie on different drives: restore them one drive at a time");
    return kExitUsage;
  }
  // A base of two characters is a bare drive; it needs its backslash to mean the root of that
  // drive.
  std::string dest_host = o.to.empty() ? ToUserPath(base.size() == 2 ? base + "\\" : base)
                                       : AbsoluteHostPath(o.to);
  // The engine creates the folders below the destination, not the
  // destination itself.
  if (!MakeFolders(dest_host, 0755)) {
    Complain("cannot create " + dest_host);
    return kExitFailed;
  }
  // The trimming below stops at three characters, so a drive root such as "D:\" keeps its
  // backslash.
  std::optional<std::string> dest = ToEnginePath(dest_host);
  if (!dest) {
    Complain(dest_host + " is on no drive the engine maps (NIMBAL_DRIVES)");
    return kExitUsage;
  }
  while (dest->size() > 3 && dest->back() == '\\') dest->pop_back();
  std::vector<Planned> plan;
  // Gathered over all files instead of stopping at the first, so the user sees the full list at
  // once.
  std::vector<std::string> conflicts;
  size_t in_place = 0;
  for (const RemoteFile& f : files) {
    std::string relative;
    // The + 1 skips the backslash after the base: with base "C:\a", "C:\a\b\c.txt" becomes
    // "b/c.txt".
    for (char c : f.path.substr(base.size() + 1)) relative.push_back(c == '\\' ? '/' : c);
    if (relative.empty()) continue;
    std::string target = (dest_host == "/" ? "" : dest_host) + "/" + relative;
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link in the target's place counts as a
    // difference and is not judged by the file it points to.
    if (lstat(target.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && st.st_size == f.size && st.st_mtime == ParseListTime(f.time)) {
        ++in_place;
        continue;
      }
      if (!o.overwrite) {
        conflicts.push_back(target);
        continue;
      }
    }
    // Reached when the target does not exist, or when it differs and --overwrite was given.
    plan.push_back({f, target});
  }
  if (!conflicts.empty()) {
    for (const std::string& c : conflicts) std::cerr << "  " << c << "\n";
    Complain(std::to_string(conflicts.size()) +
             " local files differ from the backup and would be replaced (listed above); "
             "nothing was restored. Restore elsewhere with --to DIR, or replace them with "
             "--overwrite");
    return kExitFailed;
  }
  if (plan.empty()) {
    std::cout << "All " << in_place << " files are already in place and unchanged.\n";
    return kExitOk;
  }

  std::string error;
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return kExitFailed;
  }
  std::string list;
  for (const Planned& p : plan) {
    // The same slash-separated form that ParseRemoteListing reads, with the closing slash and CR
    // LF.
    list += p.file.path + "/" + p.file.version + "/" + std::to_string(p.file.size) + "/" +
            p.file.time + "/\r\n";
  }
  // Mode 4: below the destination, each file at its path relative to the base.
  std::string where = "0\r\n4\r\n" + *dest + "\r\n" + base + "\r\n";
  // Without restore.txt the engine would restore the whole listing.
  exchange->Remove("Orvanefile.txt");
  // Both files must be in the folder before command 3 starts, since the engine reads its task from
  // there.
  if (!exchange->Write("restore.txt", list) || !exchange->Write("restdestdir.txt", where)) {
    Complain("cannot write the restore list in " + exchange->path());
    return kExitFailed;
  }
  const std::string settings_file = context.data_dir() + "/UserName.ini";
  // Must be built before the engine starts: it notes which log is named now and how long it is, so
  // that Read can leave out older lines.
  const JobSessionLog session_log(settings_file);
  EngineOptions options;
  options.progress = !o.quiet;
  std::optional<long long> code = RunAccountCommand(context, *exchange, 3, {}, options);
  // RunAccountCommand has already printed the reason.
  if (!code) return kExitFailed;
  std::string log_path;
  std::optional<std::string> log = session_log.Read(&log_path);
  if (!o.quiet && log) {
    std::istringstream in(*log);
    std::string line;
    while (std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (line.find("Restored Files : ") != std::string::npos ||
          line.find("NOT SUCCESS") != std::string::npos ||
          line.find("sufficient disk space") != std::string::npos) {
        std::cout << line << "\n";
      }
    }
  }
  int result = static_cast<int>(*code);
  // Tested before the general failure so that a cancelled restore gets its own exit status.
  if (result == -414) {
    Complain("restore cancelled");
    return kExitCancelled;
  }
  if (result != 402) {
    Complain("restore failed: " + DescribeResult(result));
    return kExitFailed;
  }
  // The engine answers 402 also when single files were given up: every
  // target is checked here.
  size_t missing = 0;
  long long bytes = 0;
  for (const Planned& p : plan) {
    struct stat st {};
    // A file counts as restored when it exists with the expected size; its time is not compared.
    if (stat(p.target.c_str(), &st) != 0 || st.st_size != p.file.size) {
      std::cerr << "  not restored: " << p.target << "\n";
      ++missing;
    } else {
      bytes += p.file.size;
    }
  }
  // The byte total covers only files that passed the check, so it can be smaller than the plan.
  std::printf("Restored %zu of %zu files (%s) into %s\n", plan.size() - missing, plan.size(),
              HumanSize(bytes).c_str(), dest_host.c_str());
  if (in_place > 0) std::printf("%zu files were already in place and unchanged\n", in_place);
  if (!log_path.empty()) std::printf("Session log: %s\n", log_path.c_str());
  if (missing > 0) {
    Complain(std::to_string(missing) + " files were not restored (listed above)");
    return kExitPartial;
  }
  return kExitOk;
}

}  // namespace

void AddRestoreVerb(CLI::App& app, VerbAction* chosen) {
  // Shared ownership, because parsing fills the options and main runs the action only after this
  // function has returned. The callback just stores the action.
  auto o = std::make_shared<RestoreOptions>();
  CLI::App* verb = app.add_subcommand("restore", "Restore backed-up files and folders");
  verb->add_option("paths", o->paths, "Files or folders as they were backed up")->required();
  verb->add_option("--to", o->to, "Restore below this folder (default: where they came from)");
  verb->add_option("--version", o->version, "Restore this version of a single file")
      ->check(CLI::PositiveNumber);
  verb->add_flag("--overwrite", o->overwrite, "Replace local files that differ from the backup");
  verb->add_flag("-q,--quiet", o->quiet, "No progress line and no summary lines");
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunRestore(c, *o); }; });
}

}  // namespace nimbal::cli
