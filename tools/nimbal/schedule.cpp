// nimbal schedule: regular backups of the stored selection, run as the
// scheduling service runs them (so the idle rule applies), from a systemd
// user timer, or from cron where no systemd user instance is reachable.
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "platform/profile.h"
#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

// Sets up or removes a regular backup as a systemd user service and timer, and prints a crontab
// line when systemctl does not accept them. The parsed options reach RunSchedule through the
// stored action. It saves the selection and the idle rule before writing the units, because the
// command that the timer or cron later starts carries neither. Removal takes a separate early path
// that leaves the settings alone.
struct ScheduleOptions {
  std::vector<std::string> paths;
  std::string every = "daily";
  bool idle_only = false;
  bool remove = false;
};

// Returns the exit status of systemctl, so 0 is success. 127 also covers a systemctl that could
// not be started, and -1 a failed fork or wait or a death by signal.
int Systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"systemctl", "--user"};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers refer into the strings of all, so all must not change from here until execvp has
  // used them. The closing null is how execvp finds the end.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    // Reached only if execvp failed. _exit keeps the child from flushing the output buffers it
    // copied from the parent, which would print pending text twice.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink adds no terminating null, so the string is built from the returned length. If the
  // link cannot be read, the bare name is left to a PATH lookup.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "nimbal";
}

// The environment a scheduled run needs to find the same configuration.
std::string EnvironmentLines() {
  std::string lines;
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "NIMBAL_DRIVES", "NIMBAL_SHARES"}) {
    const char* v = std::getenv(name);
    // The quotes keep a value with spaces in one assignment: /data/my files stays whole instead of
    // being split at the space. Unset and empty variables give no line.
    if (v != nullptr && v[0] != '\0') lines += "Environment=\"" + std::string(name) + "=" + v + "\"\n";
  }
  return lines;
}

// Covers just the three named intervals: minute 0 of each hour, 02:30 each day, 02:30 each Sunday.
// An empty result tells the caller that the expression has no cron form here.
std::string CronTime(const std::string& every) {
  if (every == "hourly") return "0 * * * *";
  if (every == "daily") return "30 2 * * *";
  if (every == "weekly") return "30 2 * * 0";
  return "";
}

int RunSchedule(Context& context, const ScheduleOptions& o) {
  if (!LoadOrComplain(context)) return kExitUsage;
  // The text is pasted into the timer unit as it stands, so a line break must not get through: it
  // would start a new directive there. Whether the expression is a valid calendar time is left to
  // systemd.
  if (o.every.empty() ||
      o.every.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 *:,./~-") !=
          std::string::npos) {
    Complain("--every takes hourly, daily, weekly or a calendar expression");
    return kExitUsage;
  }
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of the home folder: with HOME=/home/u the
  // units go to /home/u/.config/systemd/user.
  std::string units = (config != nullptr && config[0] == '/' ? std::string(config)
                                                             : std::string(home ? home : "") + "/.config") +
                      "/systemd/user";
  const std::string service = units + "/nimbal-backup.service";
  const std::string timer = units + "/nimbal-backup.timer";
  // The timer is disabled while its unit file still exists, then the files go, then systemd
  // rereads its units. Failures are ignored, so the files are also removed where no user instance
  // runs.
  if (o.remove) {
    (void)Systemctl({"disable", "--now", "nimbal-backup.timer"});
    unlink(timer.c_str());
    unlink(service.c_str());
    (void)Systemctl({"daemon-reload"});
    std::cout << "Scheduled backups removed (a crontab line, if you added one, stays: remove it "
                 "with 'crontab -e')\n";
    return kExitOk;
  }
  if (!o.paths.empty()) {
    // This replaces the selection in memory only. A missing path returns before SaveSettings, so
    // the stored selection survives a mistyped name.
    context.settings.selection.clear();
    for (const std::string& p : o.paths) {
      if (access(AbsoluteHostPath(p).c_str(), F_OK) != 0) {
        Complain(p + " does not exist");
        return kExitUsage;
      }
      context.settings.selection.push_back(AbsoluteHostPath(p));
    }
  }
  if (context.settings.selection.empty()) {
    Complain("no stored selection: name the paths to back up");
    return kExitUsage;
  }
  std::string error;
  if (!context.SaveSettings(&error)) {
    Complain(error);
    return kExitFailed;
  }
  // The engine reads the idle rule of scheduled backups from the account.
  if (!MakeFolders(context.AccountDir(), 0700) ||
      !platform::WriteProfileText(context.AccountDir() + "/NimbalE.ini", "Orvane", "BackupIdle",
                                  o.idle_only ? "1" : "0")) {
    Complain("cannot write the idle rule in " + context.AccountDir());
    return kExitFailed;
  }
  std::string command = SelfPath() + " backup --scheduled --quiet";
  std::string service_text = "[Unit]\nDescription=Nimbal scheduled backup\n\n[Service]\nType=oneshot\n" +
                             EnvironmentLines() + "ExecStart=" + command + "\n";
  // The timer names no unit, so systemd starts the service with the same base name; the two file
  // names must stay matched. Persistent makes up a run missed while the machine was off, and
  // WantedBy is what enable acts on.
  std::string timer_text = "[Unit]\nDescription=Nimbal scheduled backup\n\n[Timer]\nOnCalendar=" +
                           o.every +
                           "\nPersistent=true\nRandomizedDelaySec=5min\n\n[Install]\nWantedBy=timers.target\n";
  if (!MakeFolders(units, 0755) || !WritePrivateFile(service, service_text) ||
      !WritePrivateFile(timer, timer_text)) {
    Complain("cannot write the timer in " + units);
    return kExitFailed;
  }
  std::cout << "Backing up:";
  for (const std::string& p : context.settings.selection) std::cout << " " << p;
  std::cout << "\nWhen: " << o.every << (o.idle_only ? ", only while the machine is idle" : "")
            << "\n";
  // The reload comes first so that enable works on the files just written. If either step fails,
  // control falls through to the cron advice and the unit files stay in place.
  if (Systemctl({"daemon-reload"}) == 0 && Systemctl({"enable", "--now", "nimbal-backup.timer"}) == 0) {
    std::cout << "Installed the systemd user timer nimbal-backup.timer ("
              << "'systemctl --user list-timers' shows the next run)\n";
    return kExitOk;
  }
  std::string cron = CronTime(o.every);
  std::cout << "No systemd user instance could take the timer (" << timer << " is written for "
            << "when there is one).\n";
  if (cron.empty()) {
    Complain("'" + o.every + "' has no cron form: use hourly, daily or weekly");
    return kExitFailed;
  }
  std::cout << "Add this line with 'crontab -e':\n" << cron << " " << command << "\n";
  return kExitOk;
}

}  // namespace

void AddScheduleVerb(CLI::App& app, VerbAction* chosen) {
  // Parsing fills the options after this function has returned, so the callback and the action
  // share ownership to keep them alive until the run.
  auto o = std::make_shared<ScheduleOptions>();
  CLI::App* verb = app.add_subcommand("schedule", "Run backups of the selection regularly");
  verb->add_option("paths", o->paths, "Files and folders (default: the stored selection)");
  verb->add_option("--every", o->every,
                   "hourly, daily, weekly, or any systemd calendar expression (default daily)");
  verb->add_flag("--idle-only", o->idle_only, "Back up only while the machine is idle");
  verb->add_flag("--remove", o->remove, "Stop the scheduled backups");
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunSchedule(c, *o); }; });
}

}  // namespace nimbal::cli
