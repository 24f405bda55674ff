// nimbal-server: the reference backup server.
//
//   nimbal-server init DIR [NAME...]
//   nimbal-server run DIR [--listen ADDR:PORT]
//   nimbal-server account add DIR USER [--quota BYTES] [--password-file FILE]
//   nimbal-server account passwd DIR USER [--password-file FILE]
//   nimbal-server account quota DIR USER BYTES
//   nimbal-server account state DIR USER active|inactive|canceled|maintenance|error
//   nimbal-server account list DIR
//   nimbal-server --help
//
// Passwords come from the first line of standard input or of the named file,
// never from the command line, where other users could read them.
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "server/admin.h"
#include "server/server.h"
#include "server/store/store.h"

namespace {

using namespace nimbal::server;

// The usage text: on standard output when asked for (--help), else on
// standard error with the exit status of a wrong usage.
int Usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage:\n"
               "  nimbal-server init DIR [NAME...]\n"
               "  nimbal-server run DIR [--listen ADDR:PORT]\n"
               "  nimbal-server account add DIR USER [--quota BYTES] [--password-file FILE]\n"
               "  nimbal-server account passwd DIR USER [--password-file FILE]\n"
               "  nimbal-server account quota DIR USER BYTES\n"
               "  nimbal-server account state DIR USER "
               "active|inactive|canceled|maintenance|error\n"
               "  nimbal-server account list DIR\n"
               "  nimbal-server check DIR [--read-data]\n"
               "  nimbal-server --help\n");
  // Status 2 stands for a wrong command line, apart from the 1 that the commands return when the
  // work itself fails, so a script can tell the two.
  return asked ? 0 : 2;
}

// Turns a decimal number with an optional binary unit into bytes. "10G" gives v = 10 and mult =
// 2^30, so *out becomes 10737418240. The unit must follow the digits directly and is
// case-sensitive: "10 G", "10g" and "10GB" are refused. On failure *out keeps its old value.
bool ParseSize(const std::string& text, int64_t* out) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // If `end` has not moved, strtoll found no digits at all, as with "" or "G". Zero is accepted,
  // negative sizes are not.
  if (end == text.c_str() || v < 0) return false;
  std::string unit = end;
  int64_t mult = 1;
  if (unit == "K" || unit == "KiB") mult = 1LL << 10;
  else if (unit == "M" || unit == "MiB") mult = 1LL << 20;
  else if (unit == "G" || unit == "GiB") mult = 1LL << 30;
  else if (unit == "T" || unit == "TiB") mult = 1LL << 40;
  else if (!unit.empty()) return false;
  // Dividing the limit instead of multiplying first keeps the test itself from overflowing. For T
  // the limit is INT64_MAX / 2^40 = 8388607, so "8388607T" passes and "8388608T" is refused.
  if (v > INT64_MAX / mult) return false;
  *out = v * mult;
  return true;
}

// An empty `file` means standard input. False means that no line could be read; an empty first
// line still gives true with an empty password, so the caller has to test for that itself.
bool ReadPassword(const std::string& file, std::string* password) {
  std::string line;
  if (file.empty()) {
    if (!std::getline(std::cin, line)) return false;
  } else {
    std::ifstream in(file);
    if (!in || !std::getline(in, line)) return false;
  }
  // getline removes only the newline. Without this, a file with CRLF line ends would make the
  // carriage return part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  *password = line;
  return true;
}

// The store of a server folder, as its settings (read into *config) name it.
std::unique_ptr<Store> OpenFolderStore(const std::string& folder, ServerConfig* config) {
  std::string error;
  if (!LoadServerConfig(folder, config, &error)) {
    std::fprintf(stderr, "nimbal-server: %s\n", error.c_str());
    return nullptr;
  }
  // Testing for server.db before opening lets a mistyped folder end in a hint to run init. The
  // test applies to the embedded backend alone; with another one the store need not be a file in
  // this folder.
  if (config->store.backend == "embedded" &&
      ::access((folder + "/server.db").c_str(), F_OK) != 0) {
    std::fprintf(stderr, "nimbal-server: %s is not a server folder (run init first)\n",
                 folder.c_str());
    return nullptr;
  }
  // Working on a copy leaves config->store as it was read; the server folder stands in only where
  // the settings name no folder of their own.
  StoreOptions options = config->store;
  if (options.folder.empty()) options.folder = folder;
  std::unique_ptr<Store> store = OpenStore(options, &error);
  if (!store) std::fprintf(stderr, "nimbal-server: %s\n", error.c_str());
  return store;
}

// A connection to the folder's store, which *store keeps open.
std::unique_ptr<StoreConnection> OpenFolder(const std::string& folder, ServerConfig* config,
                                            std::unique_ptr<Store>* store) {
  *store = OpenFolderStore(folder, config);
  // OpenFolderStore has already printed the reason, so only a failed Connect is reported below.
  // The caller gets null in both cases and need not print anything.
  if (!*store) return nullptr;
  std::string error;
  std::unique_ptr<StoreConnection> db = (*store)->Connect(&error);
  if (!db) std::fprintf(stderr, "nimbal-server: %s\n", error.c_str());
  return db;
}

// Runs one account verb, with args[0] the verb, args[1] the folder and, except for `list`, args[2]
// the user. The store is opened before the verb is looked at, so an unknown verb reaches the usage
// text at the end only if the folder opens.
int Account(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage();
  const std::string& verb = args[0];
  ServerConfig config;
  // Declared before `db` so that it is destroyed after it: the connection must be gone before the
  // store it came from closes.
  std::unique_ptr<Store> store;
  auto db = OpenFolder(args[1], &config, &store);
  if (!db) return 1;
  // Handled ahead of the check for a third argument, because it is the one verb that takes no
  // user.
  if (verb == "list") {
    std::printf("%-30s %6s %16s %16s %s\n", "USER", "STATE", "QUOTA", "USED", "MACHINE");
    for (const AccountRecord& a : db->ListAccounts()) {
      std::printf("%-30s %6d %16lld %16lld %s\n", a.name.c_str(), a.state,
                  static_cast<long long>(a.quota), static_cast<long long>(db->UsedSpace(a.id)),
                  a.machine.empty() ? "-" : "registered");
    }
    return 0;
  }
  if (args.size() < 3) return Usage();
  const std::string& user = args[2];
  if (user.empty() || user.size() > static_cast<size_t>(kMaxUserName)) {
    std::fprintf(stderr, "nimbal-server: a user name has 1 to %d characters\n", kMaxUserName);
    return 1;
  }
  // Options with a value go to `opts`, everything else to `rest`. In `add DIR bob --quota 5G`, i =
  // 3 stores "5G" under "--quota" and skips index 4. A repeated option keeps its last value, and
  // an option without a value lands in `rest`.
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
  for (size_t i = 3; i < args.size(); ++i) {
    if ((args[i] == "--quota" || args[i] == "--password-file") && i + 1 < args.size()) {
      opts[args[i]] = args[i + 1];
      ++i;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (verb == "add" || verb == "passwd") {
    std::string password;
    // operator[] yields an empty string for an option that was not given, which ReadPassword takes
    // as standard input. The password is read before the store is touched, so a missing or
    // overlong one changes nothing.
    if (!ReadPassword(opts["--password-file"], &password) || password.empty() ||
        password.size() > static_cast<size_t>(kMaxPassword)) {
      std::fprintf(stderr, "nimbal-server: need a password of 1 to %d characters on %s\n",
                   kMaxPassword, opts["--password-file"].empty() ? "standard input" : "the file");
      return 1;
    }
    if (verb == "add") {
      // The default is 10 GiB, 10737418240 bytes. A quota that does not parse returns before
      // AddAccount, so no account is made with a wrong limit.
      int64_t quota = 10LL << 30;
      if (opts.count("--quota") && !ParseSize(opts["--quota"], &quota)) return Usage();
      std::string error;
      if (!db->AddAccount(user, password, quota, config.password_iterations, &error)) {
        std::fprintf(stderr, "nimbal-server: cannot add %s: %s\n", user.c_str(), error.c_str());
        return 1;
      }
      std::fprintf(stderr, "account %s added, quota %lld bytes\n", user.c_str(),
                   static_cast<long long>(quota));
      return 0;
    }
    if (!db->SetPassword(user, password, config.password_iterations)) {
      std::fprintf(stderr, "nimbal-server: no account %s\n", user.c_str());
      return 1;
    }
    std::fprintf(stderr, "password of %s changed\n", user.c_str());
    return 0;
  }
  if (verb == "quota") {
    int64_t quota = 0;
    // Here the size is a plain argument, not the --quota option, so exactly one entry must be left
    // in `rest`.
    if (rest.size() != 1 || !ParseSize(rest[0], &quota)) return Usage();
    if (!db->SetQuota(user, quota)) {
      std::fprintf(stderr, "nimbal-server: no account %s\n", user.c_str());
      return 1;
    }
    return 0;
  }
  if (verb == "state") {
    // Maps the words of the command line to the numbers handed to SetState. `list` prints a state
    // as its number, not as these words.
    static const std::map<std::string, int32_t> kStates = {
        {"active", 0},
        {"inactive", kStatusNotActivated},
        {"canceled", kStatusCanceled},
        {"maintenance", kStatusAccountMaintenance},
        {"error", kStatusUserVariableError}};
    // The word is looked up first because at() below throws on a key that is not in the map.
    if (rest.size() != 1 || !kStates.count(rest[0])) return Usage();
    if (!db->SetState(user, kStates.at(rest[0]))) {
      std::fprintf(stderr, "nimbal-server: no account %s\n", user.c_str());
      return 1;
    }
    return 0;
  }
  return Usage();
}

// Reports every fault of the store on standard output and changes nothing.
// Status 0: no fault; 1: faults found, or the store could not be checked.
int Check(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return Usage();
  bool read_data = false;
  if (args.size() == 2) {
    if (args[1] != "--read-data") return Usage();
    read_data = true;
  }
  ServerConfig config;
  std::string error;
  if (!LoadServerConfig(args[0], &config, &error)) {
    std::fprintf(stderr, "nimbal-server: %s\n", error.c_str());
    return 1;
  }
  // The store is opened here rather than through OpenFolderStore because read_only has to be set
  // in the options before OpenStore sees them.
  StoreOptions options = config.store;
  if (options.folder.empty()) options.folder = args[0];
  options.read_only = true;
  if (options.backend == "embedded" && ::access((args[0] + "/server.db").c_str(), F_OK) != 0) {
    std::fprintf(stderr, "nimbal-server: %s is not a server folder\n", args[0].c_str());
    return 1;
  }
  std::unique_ptr<Store> store = OpenStore(options, &error);
  if (!store) {
    std::fprintf(stderr, "nimbal-server: %s\n", error.c_str());
    return 1;
  }
  CheckCounts counts;
  // `ok` tells only whether the check ran to its end. Faults are printed through the callback as
  // they are found and counted in counts.problems, so fault lines may already be out when the
  // check breaks off, but the totals are then left out.
  bool ok = store->Check(
      read_data, [](const std::string& line) { std::printf("fault: %s\n", line.c_str()); },
      &counts, &error);
  if (!ok) {
    std::fprintf(stderr, "nimbal-server: check not finished: %s\n", error.c_str());
    return 1;
  }
  std::printf("checked %lld packs, %lld blobs, %lld blocks, %lld versions, %lld pending transfers",
              static_cast<long long>(counts.packs), static_cast<long long>(counts.blobs),
              static_cast<long long>(counts.blocks), static_cast<long long>(counts.versions),
              static_cast<long long>(counts.uploads));
  if (read_data) {
    std::printf("; read every blob: %lld match their key, %lld are filed under a random key",
                static_cast<long long>(counts.blobs_verified),
                static_cast<long long>(counts.blobs_random_key));
  }
  std::printf("\n");
  // Files a crash left between the removal of a pack's row and of its
  // file: no row names their bytes, so they are no fault.
  for (const std::string& path : counts.leftovers) {
    std::printf("leftover: pack file %s is named by no row (removed by the server's "
                "housekeeping)\n", path.c_str());
  }
  std::printf("%lld faults\n", static_cast<long long>(counts.problems));
  return counts.problems == 0 ? 0 : 1;
}

// Starts the server and then blocks the calling thread until SIGINT or SIGTERM. Returns 0 after a
// stop by signal and 1 if the settings, the folder or the start fail.
int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  ServerConfig config;
  std::string error;
  if (!LoadServerConfig(args[0], &config, &error)) {
    std::fprintf(stderr, "nimbal-server: %s\n", error.c_str());
    return 1;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--listen" && i + 1 < args.size()) {
      // Parsed into `config` after the settings were loaded, so the address of the command line
      // wins over the configured one. The ++i consumes the address, and a later --listen replaces
      // an earlier one.
      if (!ParseListenAddress(args[++i], &config.listen_address, &config.port)) return Usage();
    } else {
      return Usage();
    }
  }
  if (config.store.backend == "embedded" &&
      ::access((args[0] + "/server.db").c_str(), F_OK) != 0) {
    std::fprintf(stderr, "nimbal-server: %s is not a server folder (run init first)\n",
                 args[0].c_str());
    return 1;
  }
  // Signals are taken by this thread only; the server's threads never see them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit the signal mask of the thread that creates them, so this has to come
  // before the server starts any. Otherwise a signal could reach one of them, and its default
  // action would end the process without Stop. sigwait also needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed raises SIGPIPE, which by default ends the process.
  // Ignored, it leaves the write to fail with EPIPE.
  signal(SIGPIPE, SIG_IGN);
  Server server(config);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "nimbal-server: %s\n", error.c_str());
    return 1;
  }
  int sig = 0;
  // A signal that came in while Start was still running has stayed pending and is taken here at
  // once, so it is not lost.
  sigwait(&set, &sig);
  LogLine("signal %d: stopping", sig);
  server.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The server holds its TLS key, the accounts' password hashes and the
  // passwords of log-ins: no core file, and no other process of its user
  // may read its memory.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  std::string cmd = args[0];
  // With the command word removed, each handler finds its own first argument at args[0].
  args.erase(args.begin());
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return Usage(true);
  if (cmd == "init") {
    if (args.empty()) return Usage();
    std::string folder = args[0];
    std::vector<std::string> names(args.begin() + 1, args.end());
    std::string error;
    if (!InitServerFolder(folder, names, &error)) {
      std::fprintf(stderr, "nimbal-server: %s\n", error.c_str());
      return 1;
    }
    std::fprintf(stderr, "server folder %s created; clients trust %s/rootcert.pem\n",
                 folder.c_str(), folder.c_str());
    return 0;
  }
  if (cmd == "run") return Run(args);
  if (cmd == "account") return Account(args);
  if (cmd == "check") return Check(args);
  return Usage();
}
