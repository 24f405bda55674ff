// Ingest rate of two nimbal-server processes on the shared storage
// (PostgreSQL and an S3-compatible object store) against one process on
// the embedded storage, in the same run.
//
//   nimbal_shared_ingest_bench [MIB] [FILE_MIB] [ROUNDS]
//
// Two clients in this process send MIB mebibytes (default 512) of block
// stream between them, as full transfers of FILE_MIB mebibytes each
// (default 32), over loopback TLS, each as its own account: to one server
// process on the embedded store (both clients to it), and to two server
// processes on one shared store (one client to each). A run ends when
// every file is committed (the servers close the connections after the
// end of session). ROUNDS rounds (default 3) alternate the two set-ups;
// the medians of the rates and of the rounds' ratios are printed.
//
// The shared store's servers run on this machine: a private PostgreSQL
// cluster that syncs its log, as a production one does, and s3rver
// (Node.js) as the object store, both started here; they need the same
// programs as the shared store's tests (see scripts/install-deps.sh). The
// figure is what the servers reach with their stores on one machine: with
// a separate database host and object store, the servers' share of the
// machine grows.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/ingest_stream.h"
#include "server/admin.h"
#include "server/store/embedded/database.h"
#include "server/store/shared/shared_store.h"
#include "server/store/shared/test_servers.h"
#include "server/test_client.h"

extern char** environ;

using namespace nimbal;
using namespace nimbal::server;
using nimbal::bench::kBlockData;
using nimbal::bench::SendFiles;
using nimbal::bench::StreamMaker;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `nimbal-server run DIR` as its operator starts it, on a free loopback
// port; stopped with SIGTERM when the object goes.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dir) {
    const std::string program =
        (fs::read_symlink("/proc/self/exe").parent_path() / "nimbal-server").string();
    const std::string log = dir + "/server-" + std::to_string(++count_) + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> args = {program, "run", dir, "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      Fail("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 2400 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string text = ReadFile(log);
      const size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos) port_ = std::atoi(text.c_str() + at + 23);
      if (port_ == 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        Fail("nimbal-server did not start: " + text);
      }
    }
    if (port_ == 0) Fail("nimbal-server did not start: " + ReadFile(log));
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One client's backup of `files` new files as account `user`; false when
// the server refused or broke it.
bool Backup(int port, const std::string& dir, const std::string& user, StreamMaker* maker,
            int files, int64_t blocks_per_file, int first) {
  testing::TestClient c;
  if (!c.Connect(port, dir + "/rootcert.pem")) return false;
  auto login = c.Login(user, "bench", testing::DefaultKeyMessage(), "BENCH-" + user);
  if (!login || login->status != kStatusSuccess) return false;
  std::vector<std::string> paths;
  for (int f = 0; f < files; ++f) {
    paths.push_back("C:\\bench\\" + std::to_string(first) + "\\file" + std::to_string(f));
  }
  std::string req;
  coding::PutInt32(&req, kCommandFilePathsBackup);
  req += testing::PackOrderA({});
  if (!c.Write(req) || !c.ReadInt32()) return false;
  if (!c.Write(std::string("02-03-2008 09:05:07\0", 20)) || !c.Write(testing::PackOrderB(paths)) ||
      !c.ReadBytes(static_cast<size_t>(files) * 64)) {
    return false;
  }
  if (!SendFiles(
          maker, files, blocks_per_file, [&](const std::string& s) { return c.Write(s); },
          first)) {
    return false;
  }
  if (!c.WriteInt32(kCommandEndSession)) return false;
  return c.ServerClosed();  // every file is committed once the server closes
}

// Seconds for two clients at once, client i to ports[i % ports.size()],
// each sending half of the files.
double RunClients(const std::vector<int>& ports, const std::string& dir, StreamMaker* maker,
                  int files, int64_t blocks_per_file, int round) {
  bool ok[2] = {false, false};
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      const int mine = files / 2 + (i == 0 ? files % 2 : 0);
      const int first = (round * 2 + i) * files;  // new contents every time
      ok[i] = Backup(ports[static_cast<size_t>(i) % ports.size()], dir,
                     "bench" + std::to_string(i + 1), maker, mine, blocks_per_file, first);
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!ok[0] || !ok[1]) Fail("a backup failed; see the server logs in " + dir);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 512;
  double file_mib = argc > 2 ? std::atof(argv[2]) : 32;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (mib <= 0 || file_mib <= 0) {
    std::fprintf(stderr, "usage: %s [MIB] [FILE_MIB] [ROUNDS]\n", argv[0]);
    return 2;
  }
  if (file_mib > mib / 2) file_mib = mib / 2;
  const int files = std::max(2, static_cast<int>(mib / file_mib));
  const int64_t blocks_per_file =
      std::max<int64_t>(1, static_cast<int64_t>(file_mib * (1 << 20)) / kBlockSize);

  std::string error;
  bool missing = false;
  auto stores = shared::testing::SharedServers::Start(&error, &missing, true);
  if (!stores) Fail("cannot start PostgreSQL and the object store: " + error);

  std::string tmpl = (fs::temp_directory_path() / "nimbal-shared-ingest-XXXXXX").string();
  const std::string top = ::mkdtemp(tmpl.data());
  const std::string embedded = top + "/embedded";
  const std::string shared_dir = top + "/shared";
  for (const std::string& dir : {embedded, shared_dir}) {
    fs::create_directories(dir);
    if (!InitServerFolder(dir, {"127.0.0.1"}, &error)) Fail(error);
  }
  {
    auto db = Database::Open(embedded + "/server.db", &error);
    if (!db) Fail(error);
    for (const char* user : {"bench1", "bench2"}) {
      if (!db->AddAccount(user, "bench", INT64_MAX / 2, 1000, &error)) Fail(error);
    }
  }
  {
    std::ofstream(shared_dir + "/object-secret")
        << shared::testing::ObjectServer::secret_key() << "\n";
    ::chmod((shared_dir + "/object-secret").c_str(), 0600);
    std::ofstream(shared_dir + "/server.conf")
        << "storage = shared\n"
        << "database = " << stores->database << "\n"
        << "object_endpoint = " << stores->objects->endpoint() << "\n"
        << "object_bucket = " << stores->objects->bucket() << "\n"
        << "object_access_key = " << shared::testing::ObjectServer::access_key() << "\n"
        << "object_secret_key_file = object-secret\n";
    auto store = shared::SharedStore::Open(stores->database, stores->object_config(), &error);
    if (!store) Fail(error);
    auto c = store->Connect(&error);
    if (!c) Fail(error);
    for (const char* user : {"bench1", "bench2"}) {
      if (!c->AddAccount(user, "bench", INT64_MAX / 2, 1000, &error)) Fail(error);
    }
  }

  StreamMaker maker;
  const double mib_sent = static_cast<double>(files) * blocks_per_file * kBlockData / (1 << 20);
  std::vector<double> one, two, ratio;
  for (int r = 0; r < rounds; ++r) {
    {
      ServerProcess server(embedded);
      one.push_back(mib_sent /
                    RunClients({server.port()}, embedded, &maker, files, blocks_per_file, r));
    }
    {
      ServerProcess first(shared_dir);
      ServerProcess second(shared_dir);
      two.push_back(mib_sent / RunClients({first.port(), second.port()}, shared_dir, &maker,
                                          files, blocks_per_file, r));
    }
    ratio.push_back(two.back() / one.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("data             : %d files x %g MiB = %.0f MiB of block stream in two "
              "connections (two accounts), %d rounds\n",
              files, file_mib, mib_sent, rounds);
  std::printf("embedded, 1 proc : %8.1f MiB/s (stored, synced, committed)\n", median(one));
  std::printf("shared, 2 procs  : %8.1f MiB/s (PostgreSQL and s3rver on this machine)\n",
              median(two));
  std::printf("ratio            : %8.2f (shared with two processes / embedded with one; median "
              "of the rounds' ratios)\n",
              median(ratio));
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
