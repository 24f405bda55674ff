/*
 * Starts throwaway PostgreSQL and s3rver processes for tests and removes them again with their
 * folders. Each Start() finds its program, makes a private folder, launches the server and returns
 * only once it accepts connections; a failed start drops the half-built object, whose destructor
 * cleans up whatever had been set up by then. RunProgram runs the short-lived PostgreSQL tools to
 * their end, while s3rver is forked directly and watched through its log. SharedServers::Start
 * chains the two: cluster first, then a database in it, then the object server.
 */
#include "server/store/shared/test_servers.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace nimbal::server::shared::testing {

namespace {

namespace fs = std::filesystem;

bool Executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Empty entries of PATH are skipped rather than read as the current folder. The answer is empty
// when no folder holds an executable of that name.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && Executable(dir + "/" + name)) return dir + "/" + name;
  }
  return {};
}

// The folder of initdb and pg_ctl: NIMBAL_PG_BINDIR, else the newest
// version's folder of the distribution's layout, else the PATH.
std::string PostgresBinaries() {
  if (const char* dir = std::getenv("NIMBAL_PG_BINDIR")) return dir;
  std::string best;
  int best_version = -1;
  std::error_code ec;
  // With the error code given, a missing folder yields an empty range instead of an exception, and
  // the search falls through to the PATH.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    // Versions compare as numbers, so 16 beats 9, which a comparison of the names would order the
    // other way. A name that does not start with a number counts as 0 and still beats the initial
    // -1.
    int version = std::atoi(entry.path().filename().c_str());
    if (version > best_version && Executable(bin + "/initdb") && Executable(bin + "/pg_ctl")) {
      best = bin;
      best_version = version;
    }
  }
  if (!best.empty()) return best;
  std::string initdb = FindOnPath("initdb");
  return initdb.empty() ? std::string() : fs::path(initdb).parent_path().string();
}

// Runs argv (as `user` when given) with its output appended to `log`;
// true when it exits with 0.
bool RunProgram(const std::vector<std::string>& args, const std::string& user,
                const std::string& log) {
  std::vector<std::string> full;
  // For the user nobody the command becomes runuser -u nobody -- initdb -D ...; the -- keeps
  // runuser from taking the program's options as its own.
  if (!user.empty()) full = {"runuser", "-u", user, "--"};
  full.insert(full.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The child opens the log before runuser changes the user, so the caller's rights decide
    // whether it can be written. Only this descriptor closes at exec; the copies at 1 and 2 stay
    // open for the program.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> argv;
    // argv points into the strings of full, which must stay unchanged until exec.
    for (std::string& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure, and so does the child's 127 when the program could not be
  // executed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened reads as an empty string, so error messages can append a log that
// was never written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MakeFolder(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, so templ holds the real name afterwards. The folder is
  // open to its owner only.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  if (!::mkdtemp(templ.data())) return {};
  return templ;
}

}  // namespace

bool RequireTestServers() {
  const char* ci = std::getenv("CI");
  // Unset, empty, "false" and "0" mean no; other values, such as "true" or "1", mean yes.
  return ci && *ci && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

// ------------------------------------------------------------ PostgreSQL

std::unique_ptr<PostgresCluster> PostgresCluster::Start(std::string* error, bool* missing,
                                                        bool durable) {
  *missing = false;
  std::unique_ptr<PostgresCluster> c(new PostgresCluster);
  c->bin_ = PostgresBinaries();
  if (c->bin_.empty()) {
    *missing = true;
    *error = "initdb and pg_ctl are not installed (postgresql)";
    return nullptr;
  }
  c->folder_ = MakeFolder("nimbal-pg");
  if (c->folder_.empty()) {
    *error = "cannot create a temporary folder";
    return nullptr;
  }
  // PostgreSQL refuses to run as root: the cluster then belongs to an
  // unprivileged user, which owns the folder.
  std::string user;
  if (::geteuid() == 0) {
    user = "nobody";
    struct passwd* pw = ::getpwnam(user.c_str());
    // The folder was made by root for root alone; without the change of owner, initdb running as
    // nobody could not create its data folder there.
    if (!pw || ::chown(c->folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *error = "cannot give " + c->folder_ + " to the user nobody";
      return nullptr;
    }
  }
  const std::string data = c->folder_ + "/data";
  const std::string log = c->folder_ + "/setup.log";
  if (!RunProgram({c->bin_ + "/initdb", "-D", data, "-U", "nimbal", "-A", "trust", "-E", "UTF8",
                   "--locale=C", "--no-sync"},
                  user, log)) {
    *error = "initdb failed: " + ReadFile(log);
    return nullptr;
  }
  // Only a Unix socket in the private folder: nothing else on the machine
  // can reach the cluster, and clusters of parallel tests never meet.
  // Tests skip the log's syncs; a benchmark keeps them, as a production
  // database does.
  const std::string options = "-k " + c->folder_ + " -c listen_addresses=" +
                              (durable ? "" : " -c fsync=off") +
                              " -c max_connections=200 -c shared_buffers=32MB";
  // -w makes pg_ctl wait, here up to 120 seconds, until the server takes connections, so
  // NewDatabase can follow at once.
  if (!RunProgram({c->bin_ + "/pg_ctl", "-D", data, "-l", c->folder_ + "/server.log", "-w", "-t",
                   "120", "-o", options, "start"},
                  user, log)) {
    *error = "pg_ctl start failed: " + ReadFile(log) + ReadFile(c->folder_ + "/server.log");
    return nullptr;
  }
  // Set only after a successful start; the destructor runs pg_ctl stop only then.
  c->started_ = true;
  return c;
}

PostgresCluster::~PostgresCluster() {
  if (started_) {
    // An immediate stop skips the shutdown checkpoint, as the data is deleted next. -w waits for
    // the server to be gone before its folder is removed.
    RunProgram({bin_ + "/pg_ctl", "-D", folder_ + "/data", "-m", "immediate", "-w", "stop"},
               ::geteuid() == 0 ? "nobody" : "", "/dev/null");
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

std::string PostgresCluster::ConnectionString(const std::string& database) const {
  // libpq takes a host that begins with a slash as the folder of the Unix socket; the port is then
  // just part of the socket's file name.
  return "host=" + folder_ + " port=5432 user=nimbal dbname=" + database;
}

std::optional<std::string> PostgresCluster::NewDatabase(std::string* error) {
  // The first database is store1. A failed call uses up its number too, so a retry never meets a
  // half-made name.
  const std::string name = "store" + std::to_string(++databases_);
  const std::string log = folder_ + "/createdb.log";
  if (!RunProgram({bin_ + "/createdb", "-h", folder_, "-p", "5432", "-U", "nimbal", name}, "",
                  log)) {
    *error = "createdb failed: " + ReadFile(log);
    return std::nullopt;
  }
  return ConnectionString(name);
}

// ---------------------------------------------------------- object store

std::unique_ptr<ObjectServer> ObjectServer::Start(const std::string& bucket, std::string* error,
                                                  bool* missing) {
  *missing = false;
  const char* configured = std::getenv("NIMBAL_S3RVER");
  // A configured program is taken as a path and not looked up on the PATH; if it is not
  // executable, the server counts as missing.
  std::string program = configured ? configured : FindOnPath("s3rver");
  if (program.empty() || !Executable(program)) {
    *missing = true;
    *error = "s3rver is not installed (npm install -g s3rver)";
    return nullptr;
  }
  std::unique_ptr<ObjectServer> s(new ObjectServer);
  s->bucket_ = bucket;
  s->folder_ = MakeFolder("nimbal-s3");
  if (s->folder_.empty()) {
    *error = "cannot create a temporary folder";
    return nullptr;
  }
  const std::string log = s->folder_ + "/server.log";
  const std::string data = s->folder_ + "/data";
  ::mkdir(data.c_str(), 0700);
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = "cannot start s3rver";
    return nullptr;
  }
  if (pid == 0) {
    // The server goes when the test process goes, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    ::execl(program.c_str(), program.c_str(), "-d", data.c_str(), "-a", "127.0.0.1", "-p", "0",
            "--silent", "--configure-bucket", bucket.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // From here the destructor stops and reaps the child, also when the wait below runs out.
  s->pid_ = pid;
  // The server names its port once it listens. Node.js starts slowly on a
  // loaded machine, so the wait is long; it ends early when the server dies.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string marker = "listening on 127.0.0.1:";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out = ReadFile(log);
    size_t at = out.find(marker);
    if (at != std::string::npos) {
      // The port counts only once a character follows its digits, so a log caught in mid-write
      // cannot give a shortened port. With the marker at 0, its 23 characters and then 49152 and a
      // newline, end is 28 and the port is the 5 characters from 23.
      size_t end = out.find_first_not_of("0123456789", at + marker.size());
      if (end != std::string::npos) {
        s->endpoint_ = "http://127.0.0.1:" + out.substr(at + marker.size(), end - at - marker.size());
        return s;
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped already; its pid may be reused, so the destructor must not signal it.
      s->pid_ = -1;
      *error = "s3rver ended at start: " + out;
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "s3rver did not start listening: " + ReadFile(log);
  return nullptr;
}

ObjectServer::~ObjectServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

// ------------------------------------------------------------- together

std::unique_ptr<SharedServers> SharedServers::Start(std::string* error, bool* missing,
                                                    bool durable) {
  auto s = std::make_unique<SharedServers>();
  s->cluster = PostgresCluster::Start(error, missing, durable);
  // Returning early destroys s, which stops the servers started so far. The error and missing
  // values are those of the step that failed.
  if (!s->cluster) return nullptr;
  auto database = s->cluster->NewDatabase(error);
  if (!database) return nullptr;
  s->database = *database;
  s->objects = ObjectServer::Start("nimbal-packs", error, missing);
  if (!s->objects) return nullptr;
  return s;
}

// Needs a successful Start(), since objects is dereferenced without a check.
ObjectStoreConfig SharedServers::object_config() const {
  ObjectStoreConfig config;
  config.endpoint = objects->endpoint();
  config.bucket = objects->bucket();
  config.access_key = ObjectServer::access_key();
  config.secret_key = ObjectServer::secret_key();
  return config;
}

}  // namespace nimbal::server::shared::testing
