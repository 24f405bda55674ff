// The store's housekeeping: the check of a store, on stores damaged on
// purpose.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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

}  // namespace
}  // namespace nimbal::server
