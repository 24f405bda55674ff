// The pack writer and the blob rows, below the protocol.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "server/store/embedded/embedded_store.h"

namespace nimbal::server {
namespace {

class Folder {
 public:
  explicit Folder(const std::string& parent) {
    std::string tmpl = parent + "/nimbal-store-XXXXXX";
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string RandomText(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n));
  return s;
}

// Blobs of awkward sizes (one byte, around the 4 KiB alignment, larger than
// a write buffer) with syncs between them, read back while they are still
// buffered, queued or written, and after the writer is gone; on the disk of
// the temporary folder and on tmpfs, whose rules for writes that bypass the
// page cache differ.
TEST(PackWriterTest, BlobsReadBackWhereverTheyLie) {
  std::vector<std::string> parents = {std::filesystem::temp_directory_path().string()};
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) parents.push_back("/dev/shm");
  for (const std::string& parent : parents) {
    SCOPED_TRACE(parent);
    Folder folder(parent);
    ASSERT_FALSE(folder.path().empty());
    std::string error;
    auto db = Database::Open(folder.path() + "/server.db", &error);
    ASSERT_TRUE(db) << error;
    BlobStore store(folder.path());
    const std::vector<size_t> sizes = {1,     4095, 4096, 4097,    65582, 3 << 20, 7,
                                       8191,  1,    5 << 20, 12345, 4096,  100};
    std::vector<std::string> blobs;
    std::vector<BlobLocation> where;
    {
      PackWriter writer(&store, db.get());
      for (size_t i = 0; i < sizes.size(); ++i) {
        blobs.push_back(RandomText(sizes[i]));
        BlobLocation w;
        ASSERT_TRUE(writer.Append(blobs.back(), &w));
        where.push_back(w);
        if (i % 3 == 1) {
          ASSERT_TRUE(writer.Sync());
        }
        if (i % 4 == 2) {
          ASSERT_TRUE(writer.SyncInBackground().get());
        }
        for (size_t k : {i, i / 2, size_t{0}}) {
          std::string back;
          ASSERT_TRUE(writer.Read(where[k], &back)) << k;
          ASSERT_EQ(back, blobs[k]) << "blob " << k << " after " << i;
        }
      }
      ASSERT_TRUE(writer.Sync());
    }
    for (size_t k = 0; k < blobs.size(); ++k) {
      std::string back;
      ASSERT_TRUE(store.Read(where[k], &back));
      EXPECT_EQ(back, blobs[k]) << k;
      EXPECT_EQ(where[k].pack, where[0].pack);
      if (k > 0) {
        EXPECT_EQ(where[k].offset, where[k - 1].offset + where[k - 1].length);
      }
    }
  }
}

// Two connections may file different bytes under one key before either has
// committed; the later one's blob then gets another key, and its blocks
// name that one.
TEST(DatabaseTest, AKeyTakenByOtherBytesIsFiledUnderAnotherKey) {
  Folder folder(std::filesystem::temp_directory_path().string());
  std::string error;
  auto db = Database::Open(folder.path() + "/server.db", &error);
  ASSERT_TRUE(db) << error;
  BlobHash key = BlobKey("first bytes", 0);
  StoredBlock block;
  block.blob = key;
  block.record.description.raw_length = 11;
  block.record.description.sent_length = 11;
  const BlobLocation first{1, 0, 11}, second{2, 4096, 11};
  block.content = 10;
  std::map<BlobHash, BlobHash> rekeyed;
  ASSERT_TRUE(db->InsertBlocks({block}, {{key, first}}, true, &rekeyed));
  EXPECT_TRUE(rekeyed.empty());
  block.content = 20;
  ASSERT_TRUE(db->InsertBlocks({block}, {{key, second}}, true, &rekeyed));
  auto a = db->BlockAt(10, 0);
  auto b = db->BlockAt(20, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->blob, key);
  EXPECT_NE(b->blob, key);
  // Blocks of later batches are told the new key.
  ASSERT_EQ(rekeyed.size(), 1u);
  EXPECT_EQ(rekeyed.begin()->first, key);
  EXPECT_EQ(rekeyed.begin()->second, b->blob);
  auto wa = db->FindBlob(a->blob);
  auto wb = db->FindBlob(b->blob);
  ASSERT_TRUE(wa && wb);
  EXPECT_EQ(wa->pack, first.pack);
  EXPECT_EQ(wb->pack, second.pack);
  EXPECT_EQ(wb->offset, second.offset);
}

// The commits of a batch of files share one transaction: nothing of it is
// seen before the group ends, and a file refused for the quota in the
// middle takes only itself back.
TEST(DatabaseTest, AGroupOfCommitsKeepsEachCommitOrRefusalAlone) {
  Folder folder(std::filesystem::temp_directory_path().string());
  std::string error;
  auto db = Database::Open(folder.path() + "/server.db", &error);
  ASSERT_TRUE(db) << error;
  ASSERT_TRUE(db->AddAccount("ann", "a password", 250, 1000, &error)) << error;
  std::optional<AccountRecord> ann = db->FindAccount("ann");
  ASSERT_TRUE(ann);
  std::optional<int64_t> set = db->NextBackupSet(ann->id);
  ASSERT_TRUE(set);
  std::vector<UploadRecord> uploads;
  for (auto [path, size] : {std::pair<const char*, int64_t>{"C:\\a", 100}, {"C:\\b", 200},
                            {"C:\\c", 100}}) {
    FileHeaderRecord header;
    header.creation_time = header.modification_time = "01-02-2026 03:04:05";
    header.file_size = size;
    std::optional<UploadRecord> u = db->CreateUpload(ann->id, path, header, *set, true, false);
    ASSERT_TRUE(u);
    uploads.push_back(*u);
  }
  auto other = Database::Open(folder.path() + "/server.db", &error);
  ASSERT_TRUE(other) << error;
  std::vector<bool> stored, refused;
  bool seen_inside = true;
  int64_t used = -1;
  ASSERT_TRUE(db->Grouped([&] {
    for (const UploadRecord& u : uploads) {
      bool over = false;
      stored.push_back(db->CommitUpload(ann->id, u, 250, false, &used, &over).has_value());
      refused.push_back(over);
      if (over) {
        ASSERT_TRUE(db->DeleteUpload(u.id));
      }
    }
    seen_inside = other->LatestVersion(ann->id, "C:\\a").has_value();
  }, false));
  EXPECT_FALSE(seen_inside);
  EXPECT_EQ(stored, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(refused, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(used, 200);
  EXPECT_TRUE(other->LatestVersion(ann->id, "C:\\a").has_value());
  EXPECT_FALSE(other->LatestVersion(ann->id, "C:\\b").has_value());
  EXPECT_FALSE(other->FindUpload(ann->id, "C:\\b").has_value());
  EXPECT_TRUE(other->LatestVersion(ann->id, "C:\\c").has_value());
  EXPECT_FALSE(other->FindUpload(ann->id, "C:\\c").has_value());
}

// A full transfer begins without a write of its own: its row is written by
// the connection's next transaction, before anything that names it, and
// replaces a transfer of the path left unfinished as a row written at once
// does. Its content number is its own, whichever connection began it.
TEST(DatabaseTest, ATransferBegunWithoutAWriteIsWrittenBeforeWhatNamesIt) {
  Folder folder(std::filesystem::temp_directory_path().string());
  std::string error;
  auto db = Database::Open(folder.path() + "/server.db", &error);
  auto other = Database::Open(folder.path() + "/server.db", &error);
  ASSERT_TRUE(db && other) << error;
  ASSERT_TRUE(db->AddAccount("ann", "a password", 1 << 20, 1000, &error)) << error;
  const int64_t ann = db->FindAccount("ann")->id;
  FileHeaderRecord header;
  header.creation_time = header.modification_time = "01-02-2026 03:04:05";
  header.file_size = 11;
  auto block_of = [](const UploadRecord& u) {
    StoredBlock b;
    b.content = u.content;
    b.blob = BlobKey("some bytes " + std::to_string(u.content), 0);
    b.record.description.raw_length = 11;
    b.record.description.sent_length = 11;
    return b;
  };
  auto insert = [&](const UploadRecord& u) {
    StoredBlock b = block_of(u);
    return db->InsertBlocks({b}, {{b.blob, BlobLocation{1, 11 * u.content, 11}}}, false);
  };
  // A transfer of C:\a broken after one block, written at once.
  std::optional<UploadRecord> broken = db->CreateUpload(ann, "C:\\a", header, 1, true, false);
  ASSERT_TRUE(broken && insert(*broken));

  std::optional<UploadRecord> a = db->CreateUpload(ann, "C:\\a", header, 2, true, false, false);
  std::optional<UploadRecord> b = db->CreateUpload(ann, "C:\\b", header, 2, true, false, false);
  std::optional<UploadRecord> c = db->CreateUpload(ann, "C:\\c", header, 2, true, false, false);
  std::optional<UploadRecord> d = other->CreateUpload(ann, "C:\\d", header, 2, true, false, false);
  ASSERT_TRUE(a && b && c && d);
  std::set<int64_t> contents{broken->content, a->content, b->content, c->content, d->content};
  EXPECT_EQ(contents.size(), 5u);
  // Nothing written yet: the broken transfer is still the one held.
  std::optional<UploadRecord> held = other->FindUpload(ann, "C:\\a");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->content, broken->content);
  EXPECT_EQ(held->blocks, 1);
  EXPECT_FALSE(other->FindUpload(ann, "C:\\b"));

  // The batch of b's block writes the three rows first.
  ASSERT_TRUE(insert(*b));
  held = other->FindUpload(ann, "C:\\a");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->content, a->content);
  EXPECT_EQ(held->blocks, 0);
  EXPECT_EQ(other->CountBlocks(broken->content), 0);
  held = other->FindUpload(ann, "C:\\b");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->blocks, 1);
  EXPECT_EQ(held->held_length, 11);
  EXPECT_TRUE(other->FindUpload(ann, "C:\\c"));

  // Committed or dropped as any other transfer.
  int64_t used = -1;
  ASSERT_TRUE(db->Grouped([&] {
    EXPECT_TRUE(db->CommitUpload(ann, *b, 1 << 20, false, &used).has_value());
    EXPECT_TRUE(db->DeleteUpload(c->id));
  }, false));
  ASSERT_TRUE(db->SyncLog());
  std::optional<VersionRecord> stored = other->LatestVersion(ann, "C:\\b");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, b->content);
  EXPECT_EQ(other->CountBlocks(b->content), 1);
  EXPECT_FALSE(other->FindUpload(ann, "C:\\b"));
  EXPECT_FALSE(other->FindUpload(ann, "C:\\c"));

  // A connection finds what it began, as the others then do.
  held = other->FindUpload(ann, "C:\\d");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->content, d->content);
  EXPECT_TRUE(db->FindUpload(ann, "C:\\d"));
}

// A database whose blob keys were written as 32-byte hashes by an earlier
// version still names the same blobs.
TEST(DatabaseTest, LongBlobKeysOfAnEarlierVersionAreShortened) {
  Folder folder(std::filesystem::temp_directory_path().string());
  const std::string path = folder.path() + "/server.db";
  std::string error;
  {
    auto db = Database::Open(path, &error);
    ASSERT_TRUE(db) << error;
    sqlite3* h = db->handle();
    const std::string long_key(32, '\x5a');
    // Runs an insert whose ?1 is the long key.
    auto insert = [&](const char* sql) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) != SQLITE_OK) return false;
      sqlite3_bind_blob(s, 1, long_key.data(), 32, SQLITE_TRANSIENT);
      bool done = sqlite3_step(s) == SQLITE_DONE;
      sqlite3_finalize(s);
      return done;
    };
    ASSERT_TRUE(insert("INSERT INTO blobs(hash, pack, offset, length) VALUES(?1, 3, 4096, 77);"));
    ASSERT_TRUE(insert(
        "INSERT INTO blocks(content_id, seq, raw_length, sent_length, weak, md5, byte_sum, "
        "sent_weak, file_offset, blob) VALUES(5, 0, 70, 77, 0, zeroblob(16), 0, 0, 0, ?1);"));
    ASSERT_EQ(sqlite3_exec(h, "PRAGMA user_version = 0;", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto db = Database::Open(path, &error);
  ASSERT_TRUE(db) << error;
  auto block = db->BlockAt(5, 0);
  ASSERT_TRUE(block);
  BlobHash want;
  want.fill(0x5a);
  EXPECT_EQ(block->blob, want);
  auto where = db->FindBlob(block->blob);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->pack, 3);
  EXPECT_EQ(where->offset, 4096);
  EXPECT_EQ(where->length, 77);
}

}  // namespace
}  // namespace nimbal::server
