// The store's housekeeping: the check of a store (on stores damaged on
// purpose), the expiry of pending transfers, the collector, and the
// compaction of packs (also cut short by a kill at each of its steps).
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/coding.h"

#include "server/store/embedded/embedded_store.h"
#include "server/admin.h"
#include "server/server.h"
#include "server/store/embedded/sqlite_util.h"
#include "server/store/store_testing.h"
#include "server/test_client.h"
#include "server/wire.h"

namespace nimbal::server {
namespace {

namespace fs = std::filesystem;

std::string ServerProgram() {
  const char* bin = std::getenv("NIMBAL_BIN_DIR");
  if (bin && *bin) return std::string(bin) + "/nimbal-server";
  return (fs::read_symlink("/proc/self/exe").parent_path() / "nimbal-server").string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A server folder with an account and files stored through the store's own
// interface, as a session stores them.
class StoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbal-housekeeping-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string error;
    store_ = EmbeddedStore::Open(dir_, &error);
    ASSERT_TRUE(store_) << error;
    auto conn = store_->Connect(&error);
    ASSERT_TRUE(conn) << error;
    db_.reset(static_cast<Database*>(conn.release()));
    ASSERT_TRUE(db_->AddAccount("ann", "secret", 1LL << 40, 1000, &error)) << error;
    account_ = db_->FindAccount("ann")->id;
    writer_ = db_->NewBlobWriter();
    ASSERT_TRUE(writer_);
  }
  void TearDown() override {
    writer_.reset();
    db_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }

  // Stores a version of `path` whose blocks are `blocks`, each its own blob.
  void StoreFile(const std::string& path, const std::vector<std::string>& blocks) {
    FileHeaderRecord header;
    header.creation_time = "01-02-2008 10:00:00";
    header.modification_time = "03-10-2008 11:10:46";
    header.file_size = static_cast<int64_t>(blocks.size()) * 1000;
    std::optional<UploadRecord> upload = Upload(path, blocks, header);
    ASSERT_TRUE(upload);
    ASSERT_TRUE(db_->CommitUpload(account_, *upload, 1LL << 40));
  }

  // Starts a transfer of `path` (a block longer than `blocks`) and stores
  // `blocks` of it.
  UploadRecord StartUpload(const std::string& path, const std::vector<std::string>& blocks) {
    FileHeaderRecord header;
    header.file_size = static_cast<int64_t>(blocks.size()) * 1000 + 1000;
    std::optional<UploadRecord> upload = Upload(path, blocks, header);
    EXPECT_TRUE(upload);
    return upload.value_or(UploadRecord{});
  }

  // Starts a transfer of `path` and stores `blocks` of it, each its own blob
  // (or the one already stored with the same bytes), synced and written as
  // a session writes them; null when a step failed.
  std::optional<UploadRecord> Upload(const std::string& path,
                                     const std::vector<std::string>& blocks,
                                     const FileHeaderRecord& header) {
    auto upload = db_->CreateUpload(account_, path, header, 1, true, false);
    if (!upload) return std::nullopt;
    std::vector<StoredBlock> rows;
    std::vector<std::pair<BlobHash, BlobLocation>> blobs;
    for (size_t i = 0; i < blocks.size(); ++i) {
      StoredBlock b;
      b.content = upload->content;
      b.seq = static_cast<int32_t>(i);
      b.record.description.raw_length = 1000;
      b.record.description.sent_length = static_cast<int32_t>(blocks[i].size());
      b.record.file_offset = static_cast<int64_t>(i) * 1000;
      b.blob = BlobKey(blocks[i], 0);
      if (!db_->FindBlob(b.blob)) {
        BlobLocation where;
        if (!writer_->Append(blocks[i], &where)) return std::nullopt;
        blobs.emplace_back(b.blob, where);
      }
      rows.push_back(b);
    }
    if (!writer_->Sync() || !db_->InsertBlocks(rows, blobs)) return std::nullopt;
    return upload;
  }

  // The blocks of the latest version of `path`, read back as a restore
  // reads them.
  std::vector<std::string> ReadBack(const std::string& path) {
    return testing::ReadBack(db_.get(), account_, path);
  }

  // Starts the pack of the next stored file.
  void NewPack() {
    writer_ = db_->NewBlobWriter();
    ASSERT_TRUE(writer_);
  }

  // Reopens the store after Close().
  void Reopen() {
    std::string error;
    store_ = EmbeddedStore::Open(dir_, &error);
    ASSERT_TRUE(store_) << error;
    auto conn = store_->Connect(&error);
    ASSERT_TRUE(conn) << error;
    db_.reset(static_cast<Database*>(conn.release()));
  }

  int64_t Count(const std::string& table) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open((dir_ + "/server.db").c_str(), &db) == SQLITE_OK) {
      sqlite::Stmt s(db, ("SELECT COUNT(*) FROM " + table).c_str());
      if (s.Step() == SQLITE_ROW) n = s.Int(0);
    }
    sqlite3_close(db);
    return n;
  }

  // Ends every connection of the store, as a stopped server leaves it.
  void Close() {
    writer_.reset();
    db_.reset();
    store_.reset();
  }

  bool Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open((dir_ + "/server.db").c_str(), &db) == SQLITE_OK &&
              sqlite::Exec(db, sql.c_str());
    sqlite3_close(db);
    return ok;
  }

  std::vector<std::string> PackFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/blobs")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Runs the program; answers its exit status and standard output.
  int Run(const std::string& args, std::string* out) {
    int rc = std::system((ServerProgram() + " " + args + " >" + dir_ + "/out 2>" + dir_ + "/err")
                             .c_str());
    *out = ReadAll(dir_ + "/out") + ReadAll(dir_ + "/err");
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  std::string dir_;
  std::unique_ptr<EmbeddedStore> store_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<BlobWriter> writer_;
  int64_t account_ = 0;
};

std::vector<std::string> Blocks(const std::string& seed, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(seed + "#" + std::to_string(i) + std::string(300, 'x'));
  return out;
}

class CheckTest : public StoreFixture {};

TEST_F(CheckTest, EachDamageIsFoundAndReportedAndTheStoreIsLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(CheckTest*)> damage;
    bool found_without_reading;  // else only --read-data finds it
    const char* says;
  };
  const std::vector<Case> cases = {
      {"healthy", [](CheckTest*) {}, false, nullptr},
      {"pack removed", [](CheckTest* t) { fs::remove(t->PackFiles().front()); }, true,
       "is missing"},
      {"pack cut short",
       [](CheckTest* t) {
         const std::string pack = t->PackFiles().front();
         fs::resize_file(pack, 500);
       },
       true, "beyond the end of the pack file"},
      {"byte changed",
       [](CheckTest* t) {
         std::fstream f(t->PackFiles().front(), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5);
         f.put('?');
       },
       false, "do not match its key"},
      {"blob row lost",
       [](CheckTest* t) {
         ASSERT_TRUE(t->Sql("DELETE FROM blobs WHERE hash = (SELECT hash FROM blobs LIMIT 1)"));
       },
       true, "which is not stored"},
      {"blob count too low",
       [](CheckTest* t) {
         ASSERT_TRUE(t->Sql("UPDATE blobs SET refs = refs - 1 WHERE hash = "
                            "(SELECT hash FROM blobs LIMIT 1)"));
       },
       true, "blocks naming it"},
      {"live bytes of a pack miscounted",
       [](CheckTest* t) {
         ASSERT_TRUE(t->Sql("UPDATE packs SET live = live + 7 WHERE id = (SELECT MIN(id) FROM packs)"));
       },
       true, "live bytes, its blobs hold"},
      {"block row lost",
       [](CheckTest* t) { ASSERT_TRUE(t->Sql("DELETE FROM blocks WHERE seq = 1")); }, true,
       "are missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    StoreFile("C:\\docs\\a.txt", Blocks("a", 3));
    StoreFile("C:\\docs\\b.txt", Blocks("b", 2));
    Close();
    c.damage(this);
    const std::string db_before = ReadAll(dir_ + "/server.db");
    std::string out;
    EXPECT_EQ(Run("check " + dir_, &out), c.found_without_reading ? 1 : 0) << out;
    EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), c.says ? 1 : 0) << out;
    if (c.says) {
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("5 blobs, 5 blocks, 2 versions"), std::string::npos) << out;
      EXPECT_NE(out.find("5 match their key"), std::string::npos) << out;
    }
    EXPECT_EQ(ReadAll(dir_ + "/server.db"), db_before);
  }
}

TEST_F(CheckTest, ABlobFiledUnderARandomKeyIsNoFault) {
  StoreFile("C:\\a", Blocks("same", 1));
  // A second connection stored the same bytes meanwhile and found the key
  // taken when it wrote its rows: its copy is filed under a random key.
  const std::string bytes = Blocks("same", 1)[0];
  BlobLocation where;
  ASSERT_TRUE(writer_->Append(bytes, &where));
  ASSERT_TRUE(writer_->Sync());
  auto upload = db_->CreateUpload(account_, "C:\\b", FileHeaderRecord{}, 1, true, false);
  ASSERT_TRUE(upload);
  StoredBlock b;
  b.content = upload->content;
  b.record.description.raw_length = 1000;
  b.record.description.sent_length = static_cast<int32_t>(bytes.size());
  b.blob = BlobKey(bytes, 0);
  std::map<BlobHash, BlobHash> rekeyed;
  ASSERT_TRUE(db_->InsertBlocks({b}, {{b.blob, where}}, true, &rekeyed));
  ASSERT_EQ(rekeyed.size(), 1u);
  Close();
  std::string out;
  EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), 0) << out;
  EXPECT_NE(out.find("1 match their key, 1 are filed under a random key"), std::string::npos)
      << out;
}

TEST_F(CheckTest, AFolderThatIsNoStoreOrAWrongUsageIsAnError) {
  Close();
  std::string out;
  EXPECT_EQ(Run("check " + dir_ + "/nothing", &out), 1) << out;
  EXPECT_EQ(Run("check " + dir_ + " --frobnicate", &out), 2) << out;
}

class ExpiryTest : public StoreFixture {};

TEST_F(ExpiryTest, AnOldPendingTransferGoesWithTheBlobsOnlyItNamed) {
  const std::vector<std::string> kept = Blocks("kept", 2);
  StoreFile("C:\\kept", kept);
  // The pending transfer shares its first block with the stored version.
  UploadRecord upload = StartUpload("C:\\pending", {kept[0], Blocks("own", 1)[0]});
  ASSERT_EQ(Count("blobs"), 3);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));

  // Not yet old enough.
  EXPECT_EQ(store_->ExpireUploads(now - 3600), 0);
  EXPECT_TRUE(db_->FindUpload(account_, "C:\\pending"));
  // Old enough, but a backup of the account runs and may resume it.
  ASSERT_TRUE(db_->AcquireBackup(account_, false, nullptr));
  EXPECT_EQ(store_->ExpireUploads(now + 1), 0);
  EXPECT_TRUE(db_->FindUpload(account_, "C:\\pending"));
  db_->ReleaseBackup(account_);

  EXPECT_EQ(store_->ExpireUploads(now + 1), 1);
  EXPECT_FALSE(db_->FindUpload(account_, "C:\\pending"));
  EXPECT_EQ(Count("blocks"), 2);
  EXPECT_EQ(Count("blobs"), 2);  // the shared blob stays
  // The stored version reads back whole.
  EXPECT_EQ(ReadBack("C:\\kept"), kept);
  (void)upload;
  Close();
  std::string out;
  EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), 0) << out;
}

TEST_F(ExpiryTest, ACommitOfATransferNoLongerPendingIsRefusedAndMakesNothing) {
  // The transfer's row goes while its connection still means to commit it:
  // expired by the housekeeping (its blocks removed), or replaced by a new
  // transfer of the path on another connection.
  struct Case {
    const char* path;
    std::function<void(StoreFixture*, const char*)> drop;
  };
  StoreFile("C:\\kept", Blocks("kept", 1));
  for (const Case& c : std::vector<Case>{
           {"C:\\expired",
            [](StoreFixture* f, const char*) {
              ASSERT_EQ(f->store_->ExpireUploads(static_cast<int64_t>(std::time(nullptr)) + 1),
                        1);
            }},
           {"C:\\replaced", [](StoreFixture* f, const char* path) {
              std::string error;
              auto other = f->store_->Connect(&error);
              ASSERT_TRUE(other) << error;
              ASSERT_TRUE(other->CreateUpload(f->account_, path, FileHeaderRecord{}, 2, true,
                                              false));
            }}}) {
    SCOPED_TRACE(c.path);
    NewPack();
    UploadRecord upload = StartUpload(c.path, Blocks(c.path, 2));
    c.drop(this, c.path);
    const int64_t versions = Count("versions");
    EXPECT_FALSE(db_->CommitUpload(account_, upload, 1LL << 40));
    EXPECT_FALSE(db_->LatestVersion(account_, c.path));
    EXPECT_EQ(Count("versions"), versions);
    Close();
    std::string out;
    EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), 0) << out;
    Reopen();
  }
}

TEST_F(ExpiryTest, AResumeStartsTheTimeAgainAndTheSettingTakesUnits) {
  UploadRecord upload = StartUpload("C:\\p", Blocks("p", 1));
  ASSERT_TRUE(Sql("UPDATE uploads SET touched = 1000"));
  ASSERT_TRUE(db_->TouchUpload(upload.id));
  EXPECT_EQ(store_->ExpireUploads(static_cast<int64_t>(std::time(nullptr)) - 60), 0);

  struct Case {
    const char* text;
    int64_t seconds;  // -1: refused
  };
  for (const Case& c : std::vector<Case>{{"7d", 7 * 86400},
                                         {"12h", 12 * 3600},
                                         {"30m", 1800},
                                         {"45", 45},
                                         {"45s", 45},
                                         {"7 days", -1},
                                         {"-1d", -1},
                                         {"d", -1}}) {
    SCOPED_TRACE(c.text);
    std::ofstream(dir_ + "/server.conf") << "pending_transfer_expiry = " << c.text << "\n";
    ServerConfig config;
    std::string error;
    EXPECT_EQ(LoadServerConfig(dir_, &config, &error), c.seconds >= 0) << error;
    if (c.seconds >= 0) {
      EXPECT_EQ(config.pending_transfer_expiry_seconds, c.seconds);
    }
  }
}

class CollectorTest : public StoreFixture {};

TEST_F(CollectorTest, ADeletionCostsTheSameWhateverTheNumberOfUnrelatedBlocks) {
  // The database's steps of the collector's statements stand for the rows it
  // visits: a pass over the blocks would make them grow with the store.
  std::vector<int64_t> steps;
  for (int unrelated : {20, 2000}) {
    SCOPED_TRACE(unrelated);
    TearDown();
    SetUp();
    StoreFile("C:\\other", Blocks("other", unrelated));
    StoreFile("C:\\gone", Blocks("gone", 4));
    std::vector<BlobHash> released;
    ASSERT_EQ(db_->DeletePaths(account_, {"C:\\gone"}, &released), 1);
    ASSERT_EQ(released.size(), 4u);
    const int64_t before = db_->collector_steps();
    db_->CollectReleased(released);
    steps.push_back(db_->collector_steps() - before);
    EXPECT_EQ(Count("blobs"), unrelated);
    EXPECT_EQ(ReadBack("C:\\other"), Blocks("other", unrelated));
  }
  EXPECT_GT(steps[0], 0);
  EXPECT_LE(steps[1], steps[0] + steps[0] / 10) << steps[0] << " then " << steps[1];
}

TEST_F(CollectorTest, BlobsReleasedWhileATransferHoldsThemAreCollectedLater) {
  StoreFile("C:\\kept", Blocks("kept", 2));
  StoreFile("C:\\gone", Blocks("gone", 3));
  std::string error;
  auto transfer = store_->Connect(&error);
  ASSERT_TRUE(transfer) << error;
  transfer->HoldBlobs();
  std::vector<BlobHash> released;
  ASSERT_EQ(db_->DeletePaths(account_, {"C:\\gone"}, &released), 1);
  db_->CollectReleased(released);
  EXPECT_EQ(Count("blobs"), 5);  // the transfer may be about to name them
  // A pending transfer replaced by a new one releases its blocks as well.
  UploadRecord pending = StartUpload("C:\\pending", Blocks("pending", 2));
  ASSERT_TRUE(db_->CreateUpload(account_, "C:\\pending", FileHeaderRecord{}, 1, true, false));
  EXPECT_EQ(Count("blobs"), 7);
  (void)pending;
  transfer->ReleaseBlobs();

  store_->CollectGarbage();
  EXPECT_EQ(Count("blobs"), 2);
  EXPECT_EQ(ReadBack("C:\\kept"), Blocks("kept", 2));
  // Once nothing is named in a pack (and no writer appends to it), its
  // file goes too.
  writer_.reset();
  released.clear();
  ASSERT_EQ(db_->DeletePaths(account_, {"C:\\kept"}, &released), 1);
  db_->CollectReleased(released);
  Close();
  EXPECT_EQ(Count("blobs"), 0);
  EXPECT_EQ(Count("packs"), 0);
  EXPECT_TRUE(PackFiles().empty());
  std::string out;
  EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), 0) << out;
}

TEST_F(CollectorTest, AnEarlierStoreHasItsCountsMadeFromItsRows) {
  const std::vector<std::string> a = Blocks("a", 3);
  StoreFile("C:\\a", a);
  UploadRecord b = StartUpload("C:\\b", {a[0], a[1]});  // shares two blobs
  ASSERT_TRUE(db_->CommitUpload(account_, b, 1LL << 40));
  Close();
  // The store as the version before the counts left it.
  ASSERT_TRUE(Sql("DROP INDEX blobs_unreferenced; DROP TRIGGER blocks_release; "
                  "UPDATE blobs SET refs = 0; UPDATE packs SET live = 0; "
                  "PRAGMA user_version = 2;"));
  Reopen();
  Close();
  std::string out;
  EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), 0) << out;
  EXPECT_EQ(Count("blobs WHERE refs = 2"), 2);
  EXPECT_EQ(Count("packs WHERE live = (SELECT SUM(length) FROM blobs)"), 1);
  // The removal of a version counts down through the trigger.
  Reopen();
  std::vector<BlobHash> released;
  ASSERT_EQ(db_->DeletePaths(account_, {"C:\\a"}, &released), 1);
  db_->CollectReleased(released);
  EXPECT_EQ(Count("blobs"), 2);
  EXPECT_EQ(ReadBack("C:\\b"), std::vector<std::string>({a[0], a[1]}));
}

// The seed of a test's random kills: NIMBAL_KILL_SEED when set, to run a
// failure again, else a new one. It is printed and kept with the result.
using testing::KillSeed;

// `nimbal-server run` started as an operator starts it, its log read
// through a pipe as the server writes it.
class ServerRun {
 public:
  using Clock = std::chrono::steady_clock;

  ServerRun() = default;
  ServerRun(const ServerRun&) = delete;
  ServerRun& operator=(const ServerRun&) = delete;
  ~ServerRun() { (void)Kill(); }

  // Starts the server on a free port of 127.0.0.1; false when it does not
  // say that it listens.
  bool Start(const std::string& dir) {
    int log[2];
    if (::pipe2(log, O_CLOEXEC) != 0) return false;
    const std::string program = ServerProgram();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::dup2(log[1], STDERR_FILENO);
      // Its exit status tells a clean stop from a fault. A sanitized build
      // would also turn memory still held at exit into a failed status:
      // that is the business of other tests, not of this one.
      const char* options = std::getenv("ASAN_OPTIONS");
      const std::string asan = std::string(options ? options : "") + ":detect_leaks=0";
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "run", dir.c_str(), "--listen", "127.0.0.1:0",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(log[1]);
    fd_ = log[0];
    lines_.clear();
    buffer_.clear();
    std::string line;
    if (!WaitFor("listening on 127.0.0.1:", &line)) return false;
    listening_ = Clock::now();
    port_ = std::atoi(line.c_str() + line.find("127.0.0.1:") + 10);
    return port_ > 0;
  }

  // Reads the log until a line holds `text` (that line in *line); false
  // when the log ends (the server ended) or after two minutes, a bound
  // for a loaded machine only.
  bool WaitFor(const std::string& text, std::string* line = nullptr) {
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
    for (size_t next = 0;; ++next) {
      while (next == lines_.size()) {
        if (fd_ < 0 || Clock::now() > deadline || !ReadSome(deadline)) return false;
      }
      if (lines_[next].find(text) != std::string::npos) {
        if (line) *line = lines_[next];
        return true;
      }
    }
  }

  // Kills the server at once and reads the rest of its log; true when the
  // kill ended it (it had not ended by itself).
  bool Kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    Drain();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Stops the server as an operator does; true when it exited with 0.
  bool Stop() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    Drain();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Whether the log read so far holds `text`.
  bool Said(const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  std::string Log() const {
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }
  int port() const { return port_; }
  // When the server said it listens: its housekeeping starts then.
  Clock::time_point listening() const { return listening_; }

 private:
  bool ReadSome(Clock::time_point deadline) {
    pollfd p{fd_, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 1))) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
      lines_.push_back(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
    }
    return true;
  }

  void Drain() {
    while (fd_ >= 0 && ReadSome(Clock::now() + std::chrono::seconds(10))) {
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  Clock::time_point listening_;
  std::string buffer_;
  std::vector<std::string> lines_;
};

// Three packs: the first and third mostly hold blobs of deleted files, the
// second mostly live ones.
class CompactionTest : public StoreFixture {
 public:
  // Blocks large enough that a pack's space is more than its alignment.
  static std::vector<std::string> Big(const std::string& seed, int n) {
    std::vector<std::string> out = Blocks(seed, n);
    for (std::string& b : out) b += std::string(20000, static_cast<char>('a' + b.size() % 7));
    return out;
  }

  void Fill() {
    struct Pack {
      const char* kept;
      int kept_blocks;
      const char* gone;
      int gone_blocks;
    };
    for (const Pack& p : std::vector<Pack>{{"k1", 2, "g1", 8}, {"k2", 8, "g2", 2},
                                           {"k3", 3, "g3", 7}}) {
      NewPack();
      StoreFile(std::string("C:\\") + p.kept, Big(p.kept, p.kept_blocks));
      StoreFile(std::string("C:\\") + p.gone, Big(p.gone, p.gone_blocks));
      kept_[std::string("C:\\") + p.kept] = Big(p.kept, p.kept_blocks);
    }
    writer_.reset();  // its pack closed
    std::vector<BlobHash> released;
    ASSERT_EQ(db_->DeletePaths(account_, {"C:\\g1", "C:\\g2", "C:\\g3"}, &released), 3);
    db_->CollectReleased(released);
    ASSERT_EQ(Count("blobs"), 13);
    ASSERT_EQ(PackFiles().size(), 3u);
  }

  // Every kept file reads back byte for byte and the check finds nothing.
  void ExpectAllThere(bool leftovers_allowed) {
    for (const auto& [path, blocks] : kept_) EXPECT_EQ(ReadBack(path), blocks) << path;
    std::string out;
    EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), 0) << out;
    EXPECT_NE(out.find("13 blobs"), std::string::npos) << out;
    if (!leftovers_allowed) {
      EXPECT_EQ(out.find("leftover"), std::string::npos) << out;
    }
  }

  // The latest version of every kept file, restored through the server on
  // `port` as a client restores it: each file's blocks, or what failed.
  std::map<std::string, std::vector<std::string>> RestoredThroughServer(
      int port, const std::string& root_cert) {
    std::map<std::string, std::vector<std::string>> out;
    testing::TestClient c;
    if (!c.Connect(port, root_cert)) return {{"", {"no connection"}}};
    auto login = c.Login("ann", "secret", testing::DefaultKeyMessage(), "MACHINE-0001");
    if (!login || login->status != kStatusSuccess) return {{"", {"log-in refused"}}};
    std::vector<std::string> texts;
    for (const auto& [path, blocks] : kept_) {
      texts.push_back(path);
      texts.push_back("1");
    }
    // Packed list order B, with the count of files in place of texts.
    std::string packed = testing::PackOrderB(texts);
    coding::EncodeFixed32(packed.data(), static_cast<uint32_t>(kept_.size()));
    std::string request;
    coding::PutInt32(&request, kCommandRestoreFile);
    if (!c.Write(request + packed)) return {{"", {"request not sent"}}};
    for (const auto& [path, blocks] : kept_) {
      std::vector<std::string>& read = out[path];
      std::optional<int32_t> flag = c.ReadInt32();
      if (flag != kRestoreCompressed) {
        read.push_back("restore flag " + (flag ? std::to_string(*flag) : "not read"));
        return out;
      }
      for (;;) {
        std::optional<int32_t> plain = c.ReadInt32(), length = c.ReadInt32();
        if (!plain || !length) {
          read.push_back("cut short");
          return out;
        }
        if (*plain == 0 && *length == 0) break;
        read.push_back(c.ReadBytes(static_cast<size_t>(*length)).value_or("cut short"));
      }
    }
    return out;
  }

  std::map<std::string, std::vector<std::string>> kept_;
};

TEST_F(CompactionTest, PacksUnderTheThresholdAreCopiedRoundByRound) {
  Fill();
  const std::vector<std::string> before = PackFiles();
  std::string error;
  auto restore = store_->Connect(&error);
  ASSERT_TRUE(restore) << error;
  restore->HoldBlobs();
  CompactionSettings settings;
  settings.bytes_per_round = 1;  // one pack a round
  std::optional<CompactionCounts> round = store_->Compact(settings);
  ASSERT_TRUE(round);
  EXPECT_TRUE(round->busy);
  EXPECT_EQ(PackFiles(), before);
  restore->ReleaseBlobs();

  int64_t copied = 0, returned = 0;
  for (bool more : {true, false}) {
    round = store_->Compact(settings);
    ASSERT_TRUE(round);
    EXPECT_FALSE(round->busy);
    EXPECT_EQ(round->packs, 1);
    EXPECT_EQ(round->more, more);
    copied += round->bytes_copied;
    returned += round->bytes_returned;
  }
  // The first pack (2 of 10 blobs named) went first, then the third (3 of
  // 10); the second (8 of 10) stays, beside the two new packs.
  std::vector<std::string> after = PackFiles();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_FALSE(std::count(after.begin(), after.end(), before[0]));
  EXPECT_TRUE(std::count(after.begin(), after.end(), before[1]));
  EXPECT_FALSE(std::count(after.begin(), after.end(), before[2]));
  EXPECT_EQ(copied, 5 * static_cast<int64_t>(Big("k1", 1)[0].size()));
  EXPECT_GT(returned, 0);
  round = store_->Compact(settings);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->packs, 0);
  EXPECT_FALSE(round->more);
  ExpectAllThere(false);
}

TEST_F(CompactionTest, AKillAtAnyStepLosesNothing) {
  for (const char* step : {"chosen", "copied", "synced", "committed", "removed one", "done"}) {
    SCOPED_TRACE(step);
    TearDown();
    SetUp();
    kept_.clear();
    Fill();
    Close();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string error;
      auto store = EmbeddedStore::Open(dir_, &error);
      CompactionSettings settings;
      settings.at_step = [&](const char* at) {
        if (std::string(at) == step) ::raise(SIGKILL);
      };
      if (store) (void)store->Compact(settings);
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    Reopen();
    ExpectAllThere(true);
    // A server's start and its housekeeping clear what the kill left, and
    // the compaction then ends.
    store_->CollectGarbage();
    ASSERT_TRUE(store_->Compact(CompactionSettings{}));
    EXPECT_EQ(PackFiles().size(), 2u);
    EXPECT_EQ(Count("packs"), 2);
    ExpectAllThere(false);
  }
}

TEST_F(CompactionTest, KillsAtRandomMomentsLoseNothing) {
  std::mt19937 random(KillSeed());

  // A round in a child process, killed `kill_after` after its start.
  auto round = [&](std::optional<std::chrono::microseconds> kill_after, bool* killed) {
    return testing::RunKillable(
        [&](const std::function<void()>& started) {
          std::string error;
          auto store = EmbeddedStore::Open(dir_, &error);
          if (!store) return false;
          started();
          return store->Compact(CompactionSettings{}).has_value();
        },
        kill_after, killed);
  };

  // How long a whole round takes here: the kills fall within that time.
  Fill();
  Close();
  bool killed = false;
  const std::chrono::microseconds whole = round(std::nullopt, &killed);
  ASSERT_FALSE(killed);
  std::uniform_int_distribution<int64_t> moment(0, whole.count() + whole.count() / 4);

  int cut_short = 0;
  constexpr int kKills = 24;
  for (int i = 0; i < kKills; ++i) {
    const std::chrono::microseconds at(moment(random));
    SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(at.count()) + " us");
    TearDown();
    SetUp();
    kept_.clear();
    Fill();
    Close();
    (void)round(at, &killed);
    cut_short += killed;

    Reopen();
    ExpectAllThere(true);
    store_->CollectGarbage();
    ASSERT_TRUE(store_->Compact(CompactionSettings{}));
    EXPECT_EQ(PackFiles().size(), 2u);
    EXPECT_EQ(Count("packs"), 2);
    ExpectAllThere(false);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%d of %d rounds killed before they ended (a whole round: %lld us)\n", cut_short,
              kKills, static_cast<long long>(whole.count()));
}

// The server program itself, killed at random moments of the compaction
// its housekeeping starts with, then started again: what it restores, what
// the check finds and what its next round leaves are the same as after a
// compaction that ran through.
TEST_F(CompactionTest, TheServerKilledAtRandomMomentsOfItsCompactionLosesNothing) {
  std::mt19937 random(KillSeed());
  // The server's certificate and key, made once.
  const std::string keys = dir_ + "-keys";
  std::string error;
  ASSERT_TRUE(InitServerFolder(keys, {"127.0.0.1"}, &error)) << error;
  struct Remover {
    std::string dir;
    ~Remover() { fs::remove_all(dir); }
  } remove_keys{keys};
  auto fill = [&] {
    TearDown();
    SetUp();
    kept_.clear();
    Fill();
    Close();
    for (const char* name : {"server.pem", "server.key"}) {
      fs::copy_file(keys + "/" + name, dir_ + "/" + name);
    }
  };
  constexpr char kCompacted[] = "packs compacted";

  // How long the housekeeping takes from the server's start to the end of
  // the compaction: the kills fall within that time.
  ASSERT_NO_FATAL_FAILURE(fill());
  std::chrono::microseconds whole{};
  {
    ServerRun server;
    ASSERT_TRUE(server.Start(dir_)) << server.Log();
    ASSERT_TRUE(server.WaitFor(kCompacted)) << server.Log();
    whole = std::chrono::duration_cast<std::chrono::microseconds>(ServerRun::Clock::now() -
                                                                  server.listening());
    ASSERT_TRUE(server.Stop()) << server.Log();
  }
  std::uniform_int_distribution<int64_t> moment(0, whole.count() + whole.count() / 4);

  int cut_short = 0;
  constexpr int kKills = 8;
  for (int i = 0; i < kKills; ++i) {
    const std::chrono::microseconds at(moment(random));
    SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(at.count()) + " us");
    ASSERT_NO_FATAL_FAILURE(fill());
    {
      ServerRun server;
      ASSERT_TRUE(server.Start(dir_)) << server.Log();
      std::this_thread::sleep_until(server.listening() + at);
      ASSERT_TRUE(server.Kill()) << server.Log();
      cut_short += !server.Said(kCompacted);
    }
    // What the kill left: every file there, a leftover pack at most.
    Reopen();
    ExpectAllThere(true);
    Close();

    // The server started again finishes the compaction and restores every
    // file as it was stored.
    ServerRun server;
    ASSERT_TRUE(server.Start(dir_)) << server.Log();
    const auto deadline = ServerRun::Clock::now() + std::chrono::minutes(2);  // a bound only
    while ((PackFiles().size() != 2 || Count("packs") != 2) &&
           ServerRun::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::map<std::string, std::vector<std::string>> restored =
        RestoredThroughServer(server.port(), keys + "/rootcert.pem");
    ASSERT_FALSE(restored.count("")) << restored[""].front();
    for (const auto& [path, blocks] : kept_) {
      const std::vector<std::string>& got = restored[path];
      EXPECT_TRUE(got == blocks) << path << ": " << got.size() << " blocks restored, the last: "
                                 << (got.empty() ? "" : got.back().substr(0, 40));
    }
    ASSERT_TRUE(server.Stop()) << server.Log();
    EXPECT_EQ(PackFiles().size(), 2u);
    EXPECT_EQ(Count("packs"), 2);
    Reopen();
    ExpectAllThere(false);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "the server's log:\n" << server.Log();
      break;
    }
  }
  std::printf("%d of %d servers killed before their compaction ended (from the start of the "
              "housekeeping to its end: %lld us)\n",
              cut_short, kKills, static_cast<long long>(whole.count()));
}

TEST_F(CompactionTest, ABlobWhoseBytesChangedIsNotCopiedAndItsPackStays) {
  Fill();
  const std::string changed = Big("k1", 2)[1];
  auto where = db_->FindBlob(BlobKey(changed, 0));
  db_->EndLookups();
  ASSERT_TRUE(where);
  Close();
  const std::string pack = dir_ + "/blobs/pack-" + std::to_string(where->pack) + ".dat";
  {
    std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(where->offset + 10);
    f.put('?');
  }
  Reopen();
  std::optional<CompactionCounts> round = store_->Compact(CompactionSettings{});
  ASSERT_TRUE(round);
  EXPECT_EQ(round->blobs_damaged, 1);
  EXPECT_EQ(round->packs, 1) << "the third pack is compacted all the same";
  EXPECT_TRUE(fs::exists(pack)) << "the pack stays";
  EXPECT_EQ(db_->FindBlob(BlobKey(changed, 0))->pack, where->pack);
  db_->EndLookups();
  for (const char* path : {"C:\\k2", "C:\\k3"}) {
    EXPECT_EQ(ReadBack(path), kept_[path]) << path;
  }
  // The check shows the blob, and nothing else.
  std::string out;
  EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), 1) << out;
  const size_t at = out.find("its bytes do not match its key");
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("its bytes do not match its key", at + 1), std::string::npos) << out;
}

TEST_F(CompactionTest, TheServersHousekeepingCompactsAndRemovesLeftoversFromItsStart) {
  Fill();
  Close();
  std::ofstream(dir_ + "/blobs/pack-999.dat") << "left by a crash";
  // The server's certificate and key, from a folder of their own.
  const std::string keys = dir_ + "/keys";
  std::string error;
  ASSERT_TRUE(InitServerFolder(keys, {"127.0.0.1"}, &error)) << error;
  for (const char* name : {"server.pem", "server.key"}) {
    fs::copy_file(keys + "/" + name, dir_ + "/" + name);
  }
  ServerConfig config;
  config.folder = dir_;
  config.listen_address = "127.0.0.1";
  config.port = 0;
  Server server(config);
  ASSERT_TRUE(server.Start(&error)) << error;
  // The first round runs as the server starts; the wait is only a bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (PackFiles().size() != 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server.Stop();
  EXPECT_EQ(PackFiles().size(), 2u);
  EXPECT_FALSE(fs::exists(dir_ + "/blobs/pack-999.dat"));
  Reopen();
  ExpectAllThere(false);
}

TEST_F(CompactionTest, TheSettingsAreCheckedWhenTheServerReadsThem) {
  struct Case {
    const char* line;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{"compact_below_percent = 0", true},
                                         {"compact_below_percent = 100", true},
                                         {"compact_below_percent = 101", false},
                                         {"compact_below_percent = half", false},
                                         {"compact_mib_per_round = 1", true},
                                         {"compact_mib_per_round = 0", false}}) {
    SCOPED_TRACE(c.line);
    std::ofstream(dir_ + "/server.conf") << c.line << "\n";
    ServerConfig config;
    std::string error;
    EXPECT_EQ(LoadServerConfig(dir_, &config, &error), c.accepted) << error;
  }
}

TEST_F(CompactionTest, APackFileNamedByNoRowIsALeftoverNotAFault) {
  Fill();
  Close();
  const std::string stray = dir_ + "/blobs/pack-999.dat";
  std::ofstream(stray) << "bytes of a pack whose row was removed";
  std::ofstream(dir_ + "/blobs/notes.txt") << "not a pack";
  std::string out;
  EXPECT_EQ(Run("check " + dir_, &out), 0) << out;
  EXPECT_NE(out.find("leftover: pack file " + stray), std::string::npos) << out;
  EXPECT_EQ(out.find("notes.txt"), std::string::npos) << out;
  Reopen();
  CompactionSettings nothing_to_compact;
  nothing_to_compact.live_below_percent = 0;
  std::optional<CompactionCounts> round = store_->Compact(nothing_to_compact);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->leftovers_removed, 1);
  EXPECT_EQ(round->packs, 0);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(dir_ + "/blobs/notes.txt"));
  ExpectAllThere(false);
}

}  // namespace
}  // namespace nimbal::server
