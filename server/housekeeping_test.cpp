// The store's housekeeping: the check of a store (on stores damaged on
// purpose) and the expiry of pending transfers.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/embedded/embedded_store.h"
#include "server/server.h"
#include "server/store/embedded/sqlite_util.h"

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
    auto upload = db_->CreateUpload(account_, path, header, 1, true, false);
    ASSERT_TRUE(upload);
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
      BlobLocation where;
      ASSERT_TRUE(writer_->Append(blocks[i], &where));
      blobs.emplace_back(b.blob, where);
      rows.push_back(b);
    }
    ASSERT_TRUE(writer_->Sync());
    ASSERT_TRUE(db_->InsertBlocks(rows, blobs));
    ASSERT_TRUE(db_->CommitUpload(account_, *upload, 1LL << 40));
  }

  // Starts a transfer of `path` and stores `blocks` of it, each its own blob
  // (or the one already stored with the same bytes).
  UploadRecord StartUpload(const std::string& path, const std::vector<std::string>& blocks) {
    FileHeaderRecord header;
    header.file_size = static_cast<int64_t>(blocks.size()) * 1000 + 1000;
    auto upload = db_->CreateUpload(account_, path, header, 1, true, false);
    EXPECT_TRUE(upload);
    if (!upload) return {};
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
        EXPECT_TRUE(writer_->Append(blocks[i], &where));
        blobs.emplace_back(b.blob, where);
      }
      rows.push_back(b);
    }
    EXPECT_TRUE(writer_->Sync());
    EXPECT_TRUE(db_->InsertBlocks(rows, blobs));
    return *upload;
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
  auto version = db_->LatestVersion(account_, "C:\\kept");
  ASSERT_TRUE(version);
  std::vector<std::string> read;
  ASSERT_TRUE(db_->ForEachBlock(version->content, [&](const StoredBlock& b) {
    auto where = db_->FindBlob(b.blob);
    std::string data;
    if (!where || !db_->ReadBlob(*where, &data)) return false;
    read.push_back(data);
    return true;
  }));
  EXPECT_EQ(read, kept);
  (void)upload;
  Close();
  std::string out;
  EXPECT_EQ(Run("check " + dir_ + " --read-data", &out), 0) << out;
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

}  // namespace
}  // namespace nimbal::server
