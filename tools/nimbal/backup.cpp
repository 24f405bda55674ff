// nimbal backup: backs up the given paths (or the stored selection) the way
// the user interface does it: the server's list of the backup set (command
// 2), the backup lists built from the selection (command 13), then the
// backup itself (command 1), and its outcome read from the session log.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/profile.h"
#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

// Parses the command-line options for a backup and runs it as one linear job that ends in an exit
// status. AddBackupVerb fills the options and stores an action; RunBackup does the work when that
// action is called. Files pass the data between the steps: the selection and exclusions go into
// the account folder, the engine's lists are copied to the exchange folder, and the session log
// comes back as a BackupReport. Each step depends on the one before it, so old outputs are deleted
// before the engine runs and a failed step ends the job. The figures shown come from the log
// unless the engine left exact ones.
struct BackupOptions {
  std::vector<std::string> paths;
  bool remember = false;
  bool scheduled = false;
  bool quiet = false;
  int bandwidth = -1;
};

// One path of the selection in the engine's form; the folder flag becomes the "1" or "0" line that
// follows the path in DLLInput.txt.
struct Selected {
  std::string engine_path;
  bool folder = false;
};

// Size text of the session log ("1.50 KB") as bytes.
long long SizeFromText(const std::string& text) {
  // atof reads the leading number and stops at the unit, so "1.50 KB" gives 1.5 * 1024 = 1536.
  // Text with none of the three units counts as plain bytes.
  double v = std::atof(text.c_str());
  if (text.find("GB") != std::string::npos) v *= 1073741824.0;
  else if (text.find("MB") != std::string::npos) v *= 1048576.0;
  else if (text.find("KB") != std::string::npos) v *= 1024.0;
  return static_cast<long long>(v + 0.5);
}

// Totals gathered from one session log. The two -1 values mean that no summary line was found,
// which RunBackup reports as a failure even when the engine's result was 0.
struct BackupReport {
  int listed = -1;      // T of "[Backed up Files : B/T]"
  int backed_up = -1;   // B
  long long full_bytes = 0;
  long long delta_bytes = 0;
  int full_files = 0;
  int delta_files = 0;
  int not_listed = 0;  // items the selection could not list ("[Not backed up]")
  std::vector<std::string> lines;  // what the user is shown
};

// Puts each log line into the first branch that matches, so a line is counted at most once. Lines
// for single files only feed the totals; failures, the summary and the notices are also kept for
// display.
BackupReport ReadBackupReport(const std::string& log) {
  BackupReport r;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t full = line.find("[Full Backup]Backed up file ");
    size_t delta = line.find("[Incremental Backup]Backed up file ");
    // Tested first, so a failure line is kept as a failure even if it also contains the text of a
    // later branch.
    if (line.rfind("NOT SUCCESS:", 0) == 0) {
      if (line.find("[Not backed up]") != std::string::npos) ++r.not_listed;
      r.lines.push_back(line);
    } else if (full != std::string::npos) {
      ++r.full_files;
      // The size follows the last ", " of the line; searching from the end keeps a comma inside
      // the file name from being taken for it.
      size_t comma = line.rfind(", ");
      if (comma != std::string::npos) r.full_bytes += SizeFromText(line.substr(comma + 2));
    } else if (delta != std::string::npos) {
      ++r.delta_files;
      // 20 is the length of "Data transferred is ", so the text handed on starts at the number.
      size_t at = line.rfind("Data transferred is ");
      if (at != std::string::npos) r.delta_bytes += SizeFromText(line.substr(at + 20));
    } else if (line.find("Backed up Files : ") != std::string::npos) {
      // 18 is the length of the label. For "[Backed up Files : 3/5]" atoi stops at the slash and
      // gives 3, and the number after the slash gives 5. Without a slash, listed stays -1.
      size_t at = line.find("Backed up Files : ") + 18;
      r.backed_up = std::atoi(line.c_str() + at);
      size_t slash = line.find('/', at);
      if (slash != std::string::npos) r.listed = std::atoi(line.c_str() + slash + 1);
      r.lines.push_back(line);
    } else if (line.find("[Files found to be same") != std::string::npos ||
               line.find("[Information") != std::string::npos ||
               line.find("[Next file size") != std::string::npos ||
               line.find("[File Name ") != std::string::npos ||
               line.find("Break down in Network") != std::string::npos ||
               line.find("ERROR = ") != std::string::npos) {
      r.lines.push_back(line);
    }
  }
  return r;
}

// Splits one exclusion list into two kinds, chosen by the first character. With prefixes set,
// entries starting with '/' are written as engine paths, and those with no engine path are
// dropped. Otherwise the remaining entries are written as patterns, so "*.tmp" becomes "*.tmp|1".
// Empty entries are skipped in both cases.
std::string ExclusionLines(const std::vector<std::string>& excludes, bool prefixes) {
  std::string text;
  for (const std::string& e : excludes) {
    if (prefixes && !e.empty() && e[0] == '/') {
      if (std::optional<std::string> p = ToEnginePath(AbsoluteHostPath(e))) text += *p + "\r\n";
    } else if (!prefixes && !e.empty() && e[0] != '/') {
      text += e + "|1\r\n";
    }
  }
  return text;
}

// A source that cannot be read is written as an empty file, so false means only that the write
// failed.
bool CopyFile(const std::string& from, const ExchangeFolder& to, const std::string& name) {
  std::optional<std::string> text = ReadWholeFile(from);
  return to.Write(name, text ? *text : "");
}

// Checks the whole selection before it saves settings, takes the account lock or touches the
// account folder. The early returns therefore leave the stored state as it was.
int RunBackup(Context& context, const BackupOptions& o) {
  if (!LoadOrComplain(context)) return kExitUsage;
  std::vector<std::string> paths = o.paths.empty() ? context.settings.selection : o.paths;
  if (paths.empty()) {
    Complain("nothing to back up: name the paths, or store them with 'nimbal backup --remember "
             "PATH...' or 'nimbal init --path PATH'");
    return kExitUsage;
  }
  std::vector<Selected> selection;
  std::vector<std::string> host_paths;
  for (const std::string& p : paths) {
    std::string host = AbsoluteHostPath(p);
    struct stat st {};
    // One missing path stops the whole run, rather than being left out of the backup unnoticed.
    if (stat(host.c_str(), &st) != 0) {
      Complain(p + " does not exist");
      return kExitUsage;
    }
    std::optional<std::string> engine_path = ToEnginePath(host);
    if (!engine_path) {
      Complain(p + " is on no drive the engine maps (NIMBAL_DRIVES)");
      return kExitUsage;
    }
    selection.push_back({*engine_path, S_ISDIR(st.st_mode)});
    host_paths.push_back(host);
  }
  if (o.remember) {
    // Stores the resolved host paths, not the words typed, so a later run does not depend on the
    // folder it is started from.
    context.settings.selection = host_paths;
    std::string error;
    if (!context.SaveSettings(&error)) {
      Complain(error);
      return kExitFailed;
    }
  }
  std::string error;
  // Held in this local until the function returns, so it covers the account files written and read
  // below as well as the engine runs.
  std::optional<AccountJobLock> lock = AccountJobLock::Acquire(context, &error);
  if (!lock) {
    Complain(error);
    return kExitFailed;
  }
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return kExitFailed;
  }
  const std::string account = context.AccountDir();
  if (!MakeFolders(account, 0700)) {
    Complain("cannot create " + account);
    return kExitFailed;
  }
  // The time reported at the end counts from here, so it includes fetching the server's list and
  // building the backup lists, not just the sending.
  auto started = std::chrono::steady_clock::now();

  // The server's list of the backup set. An old list must never stand in
  // for it: files it names would be taken as already backed up.
  unlink((account + "/Backupfile.txt").c_str());
  InputExtras set_list;
  set_list.backup_set_numbers = true;
  set_list.list_mode = 2;
  std::optional<long long> code = RunAccountCommand(context, *exchange, 2, set_list);
  if (!code) return kExitFailed;
  // 402 and -412 both let the job go on; other codes end it before any list is built.
  if (*code != 402 && *code != -412) {
    Complain("backup not started: " + DescribeResult(static_cast<int>(*code)));
    return kExitFailed;
  }

  // The backup lists, built from the selection in the account folder.
  std::string pairs;
  // Two lines per item, the path and then its kind: a folder gives its path followed by "1", a
  // file its path followed by "0".
  for (const Selected& s : selection) pairs += s.engine_path + "\r\n" + (s.folder ? "1" : "0") + "\r\n";
  bool written = WritePrivateFile(account + "/DLLInput.txt", pairs) &&
                 WritePrivateFile(account + "/atbkupExcludelist.txt",
                                  ExclusionLines(context.settings.excludes, true));
  // The same pattern text goes into both the folder and the file exclusion lists.
  std::string patterns = ExclusionLines(context.settings.excludes, false);
  written = written && WritePrivateFile(account + "/atbkupExcludeFolder.txt", patterns) &&
            WritePrivateFile(account + "/atbkupExcludeFile.txt", patterns);
  if (!written) {
    Complain("cannot write the selection in " + account);
    return kExitFailed;
  }
  // Removes what an earlier run left. Otherwise an old DLLOutput.txt could be read below as this
  // run's result, and old lists could be copied as new ones.
  for (const char* name : {"ToBackup.txt", "notToBackup.txt", "DLLCancelProcess.txt", "DLLOutput.txt"}) {
    unlink((account + "/" + name).c_str());
  }
  EngineOptions select_options;
  select_options.cancel_also = account + "/DLLCancelProcess.txt";
  if (!RunEngine(context, 13, exchange->path(), select_options, &error)) {
    Complain(error);
    return kExitFailed;
  }
  unlink((account + "/DLLCancelProcess.txt").c_str());
  std::optional<long long> listed = ReadResultFile(account + "/DLLOutput.txt");
  // Checked before the missing result, so a cancelled run that wrote no result is reported as
  // cancelled and not as failed.
  if (CancelRequested()) {
    Complain("backup cancelled");
    return kExitCancelled;
  }
  if (!listed) {
    Complain("the backup lists were not built (the engine wrote no result)");
    return kExitFailed;
  }
  // Only the result 1 copies the lists. Other values put empty lists in the exchange folder, and
  // the backup command still runs with them.
  if (*listed == 1) {
    if (!CopyFile(account + "/ToBackup.txt", *exchange, "ToBackup.txt") ||
        !CopyFile(account + "/notToBackup.txt", *exchange, "notToBackup.txt")) {
      Complain("cannot copy the backup lists into " + exchange->path());
      return kExitFailed;
    }
  } else if (!exchange->Write("ToBackup.txt", "") || !exchange->Write("notToBackup.txt", "")) {
    Complain("cannot write the backup lists into " + exchange->path());
    return kExitFailed;
  }

  // Sum of the numbers after the first '/' on each line of ToBackup.txt, up to the first blank
  // line. It is the size shown at the end unless the engine's figures replace it.
  long long listed_bytes = 0;
  {
    std::istringstream in(exchange->Read("ToBackup.txt").value_or(""));
    std::string line;
    while (std::getline(in, line) && !line.empty() && line != "\r") {
      size_t a = line.find('/');
      if (a != std::string::npos) listed_bytes += std::atoll(line.c_str() + a + 1);
    }
  }

  // The backup.
  const std::string settings_file = context.data_dir() + "/UserName.ini";
  // The option defaults to -1, meaning not given, so the stored setting applies then; --bandwidth
  // 40 wins over a stored 100 for this run.
  int bandwidth = o.bandwidth > 0 ? o.bandwidth : context.settings.bandwidth;
  (void)platform::WriteProfileText(settings_file, "Registry", "Bandwidth", std::to_string(bandwidth));
  const JobSessionLog session_log(settings_file);
  const std::string schedule_file = account + "/scheduleData.txt";
  // A scheduled run creates the marker file and an ordinary run removes a leftover one. A file
  // that was not there (ENOENT) counts as removed.
  if (o.scheduled ? !WritePrivateFile(schedule_file, "1\r\n") : unlink(schedule_file.c_str()) != 0 && errno != ENOENT) {
    Complain("cannot set " + schedule_file);
    return kExitFailed;
  }
  exchange->Remove("MainProgress.txt");
  // Its presence after the backup is taken as this run's figures, so an older copy has to go
  // first.
  exchange->Remove("BackupFigures.txt");
  EngineOptions backup_options;
  backup_options.progress = !o.quiet;
  code = RunAccountCommand(context, *exchange, 1, {}, backup_options);
  // Removed before the result is looked at, so a failed run does not leave the marker behind
  // either.
  if (o.scheduled) unlink(schedule_file.c_str());
  if (!code) {
    if (context.settings.key == "NOENC") {
      Complain("the engine backs up nothing for an account set to NOENC");
    }
    return kExitFailed;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  BackupReport report;
  std::string log_path;
  // If no log can be read, the report keeps its defaults, and the check for a summary near the end
  // then turns a result of 0 into a failure.
  if (std::optional<std::string> log = session_log.Read(&log_path)) report = ReadBackupReport(*log);
  if (!o.quiet) {
    for (const std::string& line : report.lines) std::cout << line << "\n";
  }
  int result = static_cast<int>(*code);
  // Items the selection could not list are named in the session log (shown
  // above) but counted in no summary line of it.
  const std::string see = o.quiet ? " (see the session log)" : " (see above)";
  auto not_listed_words = [&] {
    return std::to_string(report.not_listed) +
           (report.not_listed == 1 ? " file or folder could not be listed and is"
                                   : " files or folders could not be listed and are") +
           " not backed up" + see;
  };
  // Must come before the general test for nonzero results: -418 means nothing needed sending,
  // which is a success, or a partial one when some items could not be listed.
  if (result == -418) {
    if (report.not_listed > 0) {
      std::cout << "Nothing to send: every listed file is unchanged since the last backup.\n";
      Complain(not_listed_words());
      return kExitPartial;
    }
    std::cout << "Nothing to send: every selected file is unchanged since the last backup.\n";
    return kExitOk;
  }
  if (result == -414 || result == -424 || result == 401) {
    Complain("backup cancelled");
    return kExitCancelled;
  }
  if (result != 0) {
    Complain("backup failed: " + DescribeResult(result));
    return kExitFailed;
  }
  long long sent = report.full_bytes + report.delta_bytes;
  int full_files = report.full_files;
  int delta_files = report.delta_files;
  // The engine's exact figures, where it leaves them, over the rounded
  // sizes of the session log.
  if (std::optional<std::string> figures = exchange->Read("BackupFigures.txt")) {
    // Reads the number after "key=" and gives -1 when the key is absent, so a missing figure can
    // be told from a real 0.
    auto value = [&](const std::string& key) -> long long {
      size_t at = figures->find(key + "=");
      return at == std::string::npos ? -1 : std::atoll(figures->c_str() + at + key.size() + 1);
    };
    // The counts and the bytes sent are replaced together or not at all, so the engine's figures
    // are not mixed with the log's in one summary.
    if (value("FilesWhole") >= 0 && value("FilesDelta") >= 0 && value("BytesNewData") >= 0) {
      full_files = static_cast<int>(value("FilesWhole"));
      delta_files = static_cast<int>(value("FilesDelta"));
      // What went on the wire: the new data less what compression saved
      // on the files sent whole.
      sent = value("BytesNewData");
      // With 1000 bytes of new data and 300 saved by compression, 700 are reported as sent. A
      // missing figure is -1 and subtracts nothing.
      if (value("BytesSavedByCompression") > 0) sent -= value("BytesSavedByCompression");
      if (value("BytesWhole") >= 0 && value("BytesDeltaFiles") >= 0) {
        listed_bytes = value("BytesWhole") + value("BytesDeltaFiles");
      }
    }
  }
  std::printf("Backed up %d files (%d whole, %d as changes), %s sent in %.1f s\n",
              full_files + delta_files, full_files, delta_files, HumanSize(sent).c_str(), seconds);
  // The comparison keeps the last figure at 0 when more was sent than the files hold, instead of
  // printing a negative size.
  std::printf("Sent %lld bytes for %lld bytes of files (%s not sent: unchanged or compressed)\n",
              sent, listed_bytes, HumanSize(listed_bytes > sent ? listed_bytes - sent : 0).c_str());
  std::printf("Session log: %s\n", log_path.c_str());
  if (report.listed < 0 || report.backed_up < 0) {
    Complain("the backup ended but its session log holds no summary");
    return kExitFailed;
  }
  // Two separate shortfalls make a run partial: items that could not be listed, and listed files
  // that were not backed up. With 3 of 5 backed up, the message says 2 of 5 were not, and the exit
  // status is kExitPartial.
  bool partial = report.not_listed > 0;
  if (report.backed_up < report.listed) {
    Complain(std::to_string(report.listed - report.backed_up) + " of " +
             std::to_string(report.listed) + " files were not backed up" + see);
    partial = true;
  }
  if (report.not_listed > 0) Complain(not_listed_words());
  return partial ? kExitPartial : kExitOk;
}

}  // namespace

// Parsing only stores the action in *chosen; the backup runs when the caller invokes it with a
// Context. CLI11 writes into the option fields by reference, so they live in a shared_ptr that
// both lambdas copy, which keeps them alive after this function returns.
void AddBackupVerb(CLI::App& app, VerbAction* chosen) {
  auto o = std::make_shared<BackupOptions>();
  CLI::App* verb = app.add_subcommand("backup", "Back up files and folders");
  verb->add_option("paths", o->paths, "Files and folders (default: the stored selection)");
  verb->add_flag("--remember", o->remember, "Store the paths as the selection for later backups");
  verb->add_flag("--scheduled", o->scheduled,
                 "Run as a scheduled backup (waits while the machine is in use when the idle rule "
                 "is on)");
  verb->add_flag("-q,--quiet", o->quiet, "No progress line and no summary lines");
  // The range check applies only to a value given on the command line, so the default of -1 passes
  // through untouched.
  verb->add_option("--bandwidth", o->bandwidth, "Share of the bandwidth in percent for this run")
      ->check(CLI::Range(1, 100));
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunBackup(c, *o); }; });
}

}  // namespace nimbal::cli
