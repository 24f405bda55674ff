// Two nimbal-server processes on one shared store (a PostgreSQL database
// and an S3-compatible bucket) serving the same account, with the real
// engine as the client: what one server stored, the other gives back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "server/store/shared/shared_store.h"
#include "server/store/shared/test_servers.h"
#include "tests/backup/backup_fixture.h"

namespace nimbal::testing {
namespace {

// One address in front of several servers, as a load balancer puts it:
// each new connection goes to the server chosen at that moment, and bytes
// pass untouched (TLS runs end to end). A connection ends on both sides
// when either side ends it.
class Balancer {
 public:
  Balancer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive window (taken over by each accepted connection):
    // the client can be only its own send buffer ahead of what has been
    // passed on, so a cut at a point of the stream finds it still sending.
    const int window = 64 * 1024;
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("balancer cannot listen");
    }
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~Balancer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_.join();
    ::close(listen_fd_);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : links_) t.join();
  }

  std::string port_text() const { return std::to_string(port_); }
  void Target(int port) { target_ = port; }
  // Once a connection has carried `bytes` from its client, the bytes
  // beyond are held back, `cut` runs (a server dies there) and the
  // connection ends; later connections go on as usual.
  void CutAt(int64_t bytes, std::function<void()> cut) {
    cut_at_ = bytes;
    cut_ = std::move(cut);
  }
  bool cut_done() const { return cut_done_; }
  // Bytes sent by clients so far, over all connections.
  int64_t to_server() const { return to_server_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      links_.emplace_back([this, client] { Pump(client, target_.load()); });
    }
  }

  void Pump(int client, int port) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buffer[65536];
      int64_t carried = 0;
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      while (!stop_) {
        if (::poll(fds, 2, 200) < 0) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
          if (n <= 0) {
            done = true;
            break;
          }
          if (i == 0) {
            if (cut_at_ > 0 && !cut_done_ && carried + n >= cut_at_) {
              const ssize_t keep = static_cast<ssize_t>(cut_at_ - carried);
              if (keep > 0) (void)::send(server, buffer, static_cast<size_t>(keep), MSG_NOSIGNAL);
              cut_done_ = true;
              cut_();
              done = true;
              break;
            }
            carried += n;
            to_server_ += n;
          }
          for (ssize_t sent = 0; sent < n && !done;) {
            ssize_t w = ::send(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent),
                               MSG_NOSIGNAL);
            if (w <= 0) done = true;
            sent += w;
          }
        }
        if (done) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> target_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> to_server_{0};
  int64_t cut_at_ = 0;
  std::function<void()> cut_;
  std::atomic<bool> cut_done_{false};
  std::thread accept_;
  std::mutex mutex_;
  std::vector<std::thread> links_;
};

class SharedServers : public BackupProcessTest {
 protected:
  void SetUp() override {
    BackupProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The folder's own store is set aside: from here on the folder's
    // settings name the shared one, and both servers use them.
    StopServer();
    std::string error;
    bool missing = false;
    shared_ = server::shared::testing::SharedServers::Start(&error, &missing);
    if (!shared_) {
      if (missing && !server::shared::testing::RequireTestServers()) GTEST_SKIP() << error;
      FAIL() << error;
    }
    std::ofstream(server_dir_ / "object-secret")
        << server::shared::testing::ObjectServer::secret_key() << "\n";
    ASSERT_EQ(::chmod((server_dir_ / "object-secret").c_str(), 0600), 0);
    std::ofstream(server_dir_ / "server.conf")
        << "password_iterations = " << kTestPasswordIterations << "\n"
        << "storage = shared\n"
        << "database = " << shared_->database << "\n"
        << "object_endpoint = " << shared_->objects->endpoint() << "\n"
        << "object_bucket = " << shared_->objects->bucket() << "\n"
        << "object_access_key = " << server::shared::testing::ObjectServer::access_key() << "\n"
        << "object_secret_key_file = object-secret\n";
    ASSERT_NO_FATAL_FAILURE(server_.AddAccount("ann", "secret", quota_));
    StartServer("127.0.0.1:0");
    first_pid_ = server_.Release();
    first_port_ = port_;
    StartServer("127.0.0.1:0");
    second_port_ = port_;  // the fixture stops the second server
    balancer_ = std::make_unique<Balancer>();
    connect_port_ = balancer_->port_text();
  }
  void TearDown() override {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    balancer_.reset();
    if (first_pid_ > 0) {
      ::kill(first_pid_, SIGTERM);
      ::waitpid(first_pid_, nullptr, 0);
    }
    BackupProcessTest::TearDown();
  }

  void MakeJob(size_t big_size = 4 * 1024 * 1024 + 123) {
    big_ = Noise(big_size, 91);
    MakeFile("Data/big.bin", big_);
    MakeFile("Data/a.txt", "first small file");
    MakeFile("Data/c.txt", Text(5000, "second small file"));
    BuildLists({"C:\\Data\\big.bin", "0", "C:\\Data\\a.txt", "0", "C:\\Data\\c.txt", "0"});
  }
  std::map<std::string, std::string> AllFiles() const {
    return {{"C:\\Data\\big.bin", big_},
            {"C:\\Data\\a.txt", "first small file"},
            {"C:\\Data\\c.txt", Text(5000, "second small file")}};
  }
  void ExpectRestored(const std::map<std::string, std::string>& files, int version) {
    std::vector<std::pair<std::string, int>> items;
    for (const auto& f : files) items.emplace_back(f.first, version);
    std::map<std::string, std::string> restored = RestoreFiles(items);
    for (const auto& [path, bytes] : files) {
      EXPECT_TRUE(restored[path] == bytes) << path << ": " << restored[path].size() << " bytes";
    }
  }

  std::unique_ptr<server::shared::testing::SharedServers> shared_;
  std::unique_ptr<Balancer> balancer_;
  pid_t first_pid_ = -1;
  std::string first_port_;
  std::string second_port_;
  std::string big_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
};

TEST_F(SharedServers, WhatOneServerStoredTheOtherRestores) {
  balancer_->Target(std::atoi(first_port_.c_str()));
  MakeJob();
  Backup();
  ASSERT_EQ(Output(), "0\r\n");
  EXPECT_TRUE(Has(SessionLog(), "Backup Completed     [Backed up Files : 3/3] \r\n"))
      << SessionLog();

  balancer_->Target(std::atoi(second_port_.c_str()));
  ExpectRestored(AllFiles(), 1);

  // A second backup through the other server sends only what changed.
  big_.replace(1000, 5000, Noise(5000, 92));
  MakeFile("Data/big.bin", big_);
  struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (drive_c_ / "Data/big.bin").c_str(), later, 0), 0);
  BuildLists({"C:\\Data\\big.bin", "0", "C:\\Data\\a.txt", "0", "C:\\Data\\c.txt", "0"});
  const int64_t before = balancer_->to_server();
  Backup();
  EXPECT_EQ(Output(), "0\r\n");
  EXPECT_LT(balancer_->to_server() - before, 1024 * 1024) << "a delta, not the whole file";
  balancer_->Target(std::atoi(first_port_.c_str()));
  ExpectRestored({{"C:\\Data\\big.bin", big_}}, 2);
}

// The command-line check on the shared store: a pack object that no row
// names (its row removed, its object not yet) is a leftover, not a fault.
TEST_F(SharedServers, CheckListsAPackObjectNoRowNamesAsALeftover) {
  balancer_->Target(std::atoi(first_port_.c_str()));
  MakeJob(64 * 1024);
  Backup();
  ASSERT_EQ(Output(), "0\r\n");
  std::string error;
  auto objects = server::shared::ObjectStore::Create(shared_->object_config(), &error);
  ASSERT_TRUE(objects) << error;
  const std::string stray = server::shared::SharedStore::PackName(987654321);
  ASSERT_TRUE(objects->Put(stray, "bytes of a pack whose row was removed", &error)) << error;

  ProcessResult r = RunProcess({Program("nimbal-server"), "check", server_dir_.path()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "leftover: pack file " + stray + " is named by no row")) << r.out;
  EXPECT_TRUE(Has(r.out, "\n0 faults\n")) << r.out;
  int64_t size = 0;
  EXPECT_EQ(objects->Size(stray, &size, &error), server::shared::ObjectResult::kOk)
      << "the check removed the object";
}

// One server dies (SIGKILL) in the middle of a backup, at a point given
// in bytes the engine has sent on its first connection; the engine goes on
// through the other server. Whatever the engine counts as backed up must
// restore byte for byte, through the server that took over and through a
// fresh one on the same store.
struct Cut {
  const char* name;
  int64_t at;          // bytes of the backup's connection passed on before it
  bool still_sending;  // the engine is then still in the first file
  bool kill;           // the first server dies; else only the connection ends
};

class ServerKilledMidBackup : public SharedServers, public ::testing::WithParamInterface<Cut> {};

TEST_P(ServerKilledMidBackup, EveryFileCountedRestoresThroughEitherServer) {
  balancer_->Target(std::atoi(first_port_.c_str()));
  balancer_->CutAt(GetParam().at, [this] {
    if (GetParam().kill) {
      ::kill(first_pid_, SIGKILL);
      ::waitpid(first_pid_, nullptr, 0);
      first_pid_ = -1;
    }
    balancer_->Target(std::atoi(second_port_.c_str()));
  });
  // The engine's send buffer takes at most 4 MiB, the balancer's window
  // little: cut within the first 8 MiB, the first file is still being sent.
  MakeJob(12 * 1024 * 1024 + 123);
  Backup();
  ASSERT_TRUE(balancer_->cut_done()) << "the backup ended before the cut";
  ASSERT_EQ(Output(), "0\r\n") << Trace();
  const std::string log = SessionLog();

  // What the survivor gives back, and what a server started afresh on the
  // same store gives back, are the same whole files.
  std::map<std::string, std::string> files = AllFiles();
  std::vector<std::pair<std::string, int>> items;
  for (const auto& f : files) items.emplace_back(f.first, 1);
  std::map<std::string, std::string> restored = RestoreFiles(items);
  int whole = 0;
  for (const auto& [path, bytes] : files) {
    if (restored[path].empty()) continue;
    EXPECT_TRUE(restored[path] == bytes) << path << ": " << restored[path].size() << " bytes";
    ++whole;
  }
  // A file sent whole gets no answer: one whose connection broke before
  // anything was answered is not counted, even when it was stored.
  const size_t at = log.find("[Backed up Files : ");
  ASSERT_NE(at, std::string::npos) << log;
  const int counted = std::atoi(log.c_str() + at + 19);
  EXPECT_LE(counted, whole) << log;
  if (GetParam().still_sending) {
    EXPECT_EQ(whole, 3) << log;
    EXPECT_TRUE(Has(log, "Backup Completed     [Backed up Files : 3/3] \r\n")) << log;
  }

  StopServer();
  StartServer("127.0.0.1:0");
  std::vector<std::optional<std::string>> stored = StoredFiles(items);
  ASSERT_EQ(stored.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(stored[i].value_or(""), restored[items[i].first]) << items[i].first;
  }
}

// In the first file's blocks (the engine resumes it), and after the last
// file (the engine finds nothing confirmed). A server that
// only lost its connection keeps what arrived, and the other server goes
// on from there, ending the first one's hold on the account.
INSTANTIATE_TEST_SUITE_P(
    At, ServerKilledMidBackup,
    ::testing::Values(Cut{"KilledInTheFirstFile", int64_t{4} << 20, true, true},
                      Cut{"KilledAfterTheLastFile", (int64_t{12} << 20) + (8 << 10), false, true},
                      Cut{"CutInTheFirstFile", int64_t{4} << 20, true, false}),
    [](const ::testing::TestParamInfo<Cut>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbal::testing
