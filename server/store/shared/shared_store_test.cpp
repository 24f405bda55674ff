// What the shared store adds to what every store does (the server's own
// store and session tests run on it too): pack objects, and the locks that
// several server processes share. Two SharedStore objects on one database
// and bucket stand for two server processes.
#include "server/store/shared/shared_store.h"

#include <gtest/gtest.h>

#include <pqxx/connection>
#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>
#include <csignal>
#include <map>
#include <ctime>
#include <functional>

#include "server/store/shared/pg.h"
#include "server/store/store_testing.h"
#include "server/store/shared/test_servers.h"

namespace nimbal::server::shared {
namespace {

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    bool missing = false;
    servers_ = testing::SharedServers::Start(&error, &missing);
    if (!servers_) {
      if (missing && !testing::RequireTestServers()) GTEST_SKIP() << error;
      FAIL() << error;
    }
    first_ = Open();
    second_ = Open();
    ASSERT_TRUE(first_ && second_);
    a_ = Connect(first_.get());
    ASSERT_TRUE(a_->AddAccount("ann", "pw", 1 << 30, 1000, &error)) << error;
    account_ = a_->FindAccount("ann")->id;
  }

  std::unique_ptr<SharedStore> Open() {
    std::string error;
    auto store = SharedStore::Open(servers_->database, servers_->object_config(), &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  std::unique_ptr<StoreConnection> Connect(SharedStore* store) {
    std::string error;
    auto c = store->Connect(&error);
    EXPECT_NE(c, nullptr) << error;
    return c;
  }

  // Stores `data` as a one-block version of `path`.
  void StoreFile(StoreConnection* c, const std::string& path, const std::string& data,
                 int64_t account = 0) {
    if (account == 0) account = account_;
    FileHeaderRecord header;
    header.creation_time = "01-02-2026 03:04:05";
    header.modification_time = header.creation_time;
    header.file_size = static_cast<int64_t>(data.size());
    auto upload = c->CreateUpload(account, path, header, 1, true, false, true);
    ASSERT_TRUE(upload);
    StoredBlock block;
    block.content = upload->content;
    block.seq = 1;
    block.record.description.raw_length = static_cast<int32_t>(data.size());
    block.record.description.sent_length = static_cast<int32_t>(data.size());
    block.blob = BlobKey(data, 0);
    // Bytes stored already are named again, as a transfer does.
    std::vector<std::pair<BlobHash, BlobLocation>> blobs;
    if (!c->FindBlob(block.blob)) {
      auto writer = c->NewBlobWriter();
      BlobLocation where;
      ASSERT_TRUE(writer->Append(data, &where));
      ASSERT_TRUE(writer->Sync());
      blobs.emplace_back(block.blob, where);
    }
    ASSERT_TRUE(c->InsertBlocks({block}, blobs, true, nullptr));
    ASSERT_TRUE(c->CommitUpload(account, *upload, 1LL << 40, true, nullptr, nullptr));
  }

  // Runs `sql` on the database of `database` (a damage done on purpose).
  static void Sql(const std::string& database, const std::string& sql) {
    pqxx::connection db(database);
    pqxx::work tx(db);
    tx.exec(sql);
    tx.commit();
  }
  // Rows of a table.
  static int64_t Count(const std::string& database, const std::string& table) {
    pqxx::connection db(database);
    pqxx::work tx(db);
    return tx.exec1("SELECT COUNT(*) FROM " + table)[0].as<int64_t>();
  }

  std::unique_ptr<testing::SharedServers> servers_;
  std::unique_ptr<SharedStore> first_;
  std::unique_ptr<SharedStore> second_;
  std::unique_ptr<StoreConnection> a_;
  int64_t account_ = 0;
};

TEST_F(SharedStoreTest, BlobsAreReadBeforeTheirPutAndFromTheObjectStoreAfter) {
  auto writer = a_->NewBlobWriter();
  std::vector<std::string> blobs;
  std::vector<BlobLocation> where;
  for (int i = 0; i < 40; ++i) {
    // 40 blobs of 1 MiB: more than one pack.
    blobs.emplace_back(1 << 20, static_cast<char>('a' + i % 26));
    blobs.back()[0] = static_cast<char>(i);
    where.emplace_back();
    ASSERT_TRUE(writer->Append(blobs.back(), &where.back()));
  }
  EXPECT_NE(where.front().pack, where.back().pack);
  std::string out;
  ASSERT_TRUE(writer->Read(where.back(), &out));
  EXPECT_TRUE(out == blobs.back()) << "a blob not yet put is read from the writer";
  ASSERT_TRUE(writer->Sync());

  // Another server reads every blob from the object store.
  auto b = Connect(second_.get());
  for (size_t i = 0; i < blobs.size(); ++i) {
    ASSERT_TRUE(b->ReadBlob(where[i], &out)) << i;
    EXPECT_TRUE(out == blobs[i]) << i;
  }
  std::vector<std::string> names;
  std::string error;
  ASSERT_TRUE(first_->objects()->List("pack-", &names, &error)) << error;
  EXPECT_EQ(names.size(), 2u);
}

TEST_F(SharedStoreTest, OneBackupPerAccountAcrossServers) {
  auto b = Connect(second_.get());
  std::atomic<int> cuts = 0;
  ASSERT_TRUE(a_->AcquireBackup(account_, false, [&] { ++cuts; }));
  EXPECT_FALSE(b->AcquireBackup(account_, false, nullptr)) << "another server's backup runs";

  // The take-over ends the holder's database connection: its hold goes,
  // and so does anything it would still write.
  ASSERT_TRUE(b->AcquireBackup(account_, true, nullptr));
  EXPECT_EQ(cuts, 0) << "the holder is in another process";
  EXPECT_FALSE(a_->FindAccount("ann").has_value()) << "the old holder's connection has ended";

  // The hold ends with its connection, however that ends.
  b.reset();
  auto c = Connect(first_.get());
  EXPECT_TRUE(c->AcquireBackup(account_, false, nullptr));
}

TEST_F(SharedStoreTest, ATakeOverWithinOneServerCutsTheHolderAndWaitsForIt) {
  auto b = Connect(first_.get());
  StoreConnection* holder = a_.get();
  ASSERT_TRUE(a_->AcquireBackup(account_, false, [&] { holder->ReleaseBackup(account_); }));
  EXPECT_TRUE(b->AcquireBackup(account_, true, nullptr));
  EXPECT_TRUE(a_->FindAccount("ann").has_value()) << "the holder let go by itself";
  EXPECT_FALSE(a_->AcquireBackup(account_, false, nullptr));
}

TEST_F(SharedStoreTest, ACommitOfATransferTakenOverMeanwhileIsRefused) {
  FileHeaderRecord header;
  header.creation_time = header.modification_time = "01-02-2026 03:04:05";
  header.file_size = 3;
  auto stale = a_->CreateUpload(account_, "C:\\f", header, 1, true, false, true);
  ASSERT_TRUE(stale);
  auto b = Connect(second_.get());
  auto fresh = b->CreateUpload(account_, "C:\\f", header, 1, true, false, true);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(a_->CommitUpload(account_, *stale, 1 << 20, true, nullptr, nullptr));
  EXPECT_TRUE(b->CommitUpload(account_, *fresh, 1 << 20, true, nullptr, nullptr));
  EXPECT_EQ(b->Versions(account_, "C:\\f").size(), 1u);
}

TEST_F(SharedStoreTest, DeletionFreesPacksUnlessAnotherServersTransferHoldsBlobs) {
  StoreFile(a_.get(), "C:\\d\\one", std::string(1000, 'x'));
  std::string error;
  std::vector<std::string> names;
  ASSERT_TRUE(first_->objects()->List("pack-", &names, &error)) << error;
  ASSERT_EQ(names.size(), 1u);

  std::vector<BlobHash> released;
  ASSERT_EQ(a_->DeletePaths(account_, {"C:\\d"}, &released), 1);
  ASSERT_EQ(released.size(), 1u);

  // A transfer on another server may name the blob without having
  // committed it: nothing is collected meanwhile.
  auto b = Connect(second_.get());
  b->HoldBlobs();
  a_->CollectReleased(released);
  ASSERT_TRUE(first_->objects()->List("pack-", &names, &error)) << error;
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(a_->FindBlob(released[0]).has_value());

  b->ReleaseBlobs();
  a_->CollectReleased(released);
  ASSERT_TRUE(first_->objects()->List("pack-", &names, &error)) << error;
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(a_->FindBlob(released[0]).has_value());
}

TEST_F(SharedStoreTest, ABlobStillNamedSurvivesTheCollector) {
  const std::string data(500, 'y');
  StoreFile(a_.get(), "C:\\keep", data);
  StoreFile(a_.get(), "C:\\drop", data);  // a second block naming the same bytes
  std::vector<BlobHash> released;
  ASSERT_EQ(a_->DeletePaths(account_, {"C:\\drop"}, &released), 1);
  a_->CollectReleased(released);
  first_->CollectGarbage();
  EXPECT_TRUE(server::testing::ReadBack(a_.get(), account_, "C:\\keep") ==
              std::vector<std::string>{data});
}


TEST_F(SharedStoreTest, LeftoverPackObjectsAreListedByTheCheckAndRemovedByTheCollector) {
  const std::string kept(1000, 'k');
  StoreFile(a_.get(), "C:\\kept", kept);

  // Another server's transfer: its pack is put, the rows naming its blob
  // are still to be committed. It does not hold the collector's lock, so
  // only the pack's row keeps its object.
  auto b = Connect(second_.get());
  auto live_writer = b->NewBlobWriter();
  const std::string live(700, 'l');
  BlobLocation live_at;
  ASSERT_TRUE(live_writer->Append(live, &live_at));
  ASSERT_TRUE(live_writer->Sync());

  // A leftover: a pack whose row went and whose object stayed, as a crash
  // between the two leaves it.
  auto dead_writer = a_->NewBlobWriter();
  BlobLocation dead_at;
  ASSERT_TRUE(dead_writer->Append(std::string(500, 'd'), &dead_at));
  ASSERT_TRUE(dead_writer->Sync());
  dead_writer.reset();
  Sql(servers_->database, "DELETE FROM packs WHERE id = " + std::to_string(dead_at.pack));
  const std::string leftover = SharedStore::PackName(dead_at.pack);

  // Objects not named the way the store names packs are not its own.
  std::string error;
  for (const char* other : {"pack-007", "pack-12x", "notes"}) {
    ASSERT_TRUE(first_->objects()->Put(other, "x", &error)) << error;
  }

  std::vector<std::string> problems;
  CheckCounts counts;
  ASSERT_TRUE(first_->Check(
      false, [&](const std::string& line) { problems.push_back(line); }, &counts, &error))
      << error;
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
  EXPECT_EQ(counts.problems, 0);
  EXPECT_EQ(counts.leftovers, std::vector<std::string>{leftover});
  int64_t size = 0;
  EXPECT_EQ(first_->objects()->Size(leftover, &size, &error), ObjectResult::kOk)
      << "the check removed a leftover";

  second_->CollectGarbage();
  EXPECT_EQ(first_->objects()->Size(leftover, &size, &error), ObjectResult::kMissing);
  for (const std::string& name :
       {SharedStore::PackName(live_at.pack), std::string("pack-007"), std::string("pack-12x"),
        std::string("notes")}) {
    EXPECT_EQ(first_->objects()->Size(name, &size, &error), ObjectResult::kOk) << name;
  }
  // The transfer commits its rows after the collection and its bytes are
  // whole; so are the stored file's.
  std::string out;
  ASSERT_TRUE(a_->ReadBlob(live_at, &out));
  EXPECT_TRUE(out == live);
  EXPECT_TRUE(server::testing::ReadBack(a_.get(), account_, "C:\\kept") ==
              std::vector<std::string>{kept});

  counts = CheckCounts();
  ASSERT_TRUE(first_->Check(
      false, [&](const std::string& line) { ADD_FAILURE() << line; }, &counts, &error))
      << error;
  EXPECT_TRUE(counts.leftovers.empty()) << ::testing::PrintToString(counts.leftovers);
}

TEST_F(SharedStoreTest, CheckFindsEachDamageAndChangesNothing) {
  const std::string first(3000, 'f');
  const std::string second(2000, 's');
  struct Case {
    const char* name;
    // Damages the store of `database` whose pack `pack` holds `first`.
    std::function<void(SharedStore*, const std::string& database, const std::string& pack)>
        damage;
    bool found_without_reading;  // else only reading the data finds it
    const char* says;
  };
  const std::vector<Case> cases = {
      {"healthy", [](SharedStore*, const std::string&, const std::string&) {}, false, nullptr},
      {"pack object removed",
       [](SharedStore* store, const std::string&, const std::string& pack) {
         std::string error;
         ASSERT_TRUE(store->objects()->Delete(pack, &error)) << error;
       },
       true, "missing from the store"},
      {"row naming bytes beyond its pack",
       [](SharedStore*, const std::string& database, const std::string&) {
         Sql(database, "UPDATE blobs SET \"offset\" = \"offset\" + 1 WHERE length = 3000");
       },
       true, "lies beyond the end of the pack"},
      {"bytes changed in the pack",
       [&](SharedStore* store, const std::string&, const std::string& pack) {
         std::string changed = first;
         changed[100] = '?';
         std::string error;
         ASSERT_TRUE(store->objects()->Put(pack, changed, &error)) << error;
       },
       false, "do not match its key"},
      {"blob row lost",
       [](SharedStore*, const std::string& database, const std::string&) {
         Sql(database, "DELETE FROM blobs WHERE length = 2000");
       },
       true, "which is not stored"},
      {"live bytes of a pack miscounted",
       [](SharedStore*, const std::string& database, const std::string&) {
         Sql(database, "UPDATE packs SET live = live - 1 WHERE id = (SELECT MIN(id) FROM packs)");
       },
       true, "live bytes, its blobs hold"},
      {"length of a pack's object counted short",
       [](SharedStore*, const std::string& database, const std::string&) {
         Sql(database, "UPDATE packs SET size = 10 WHERE id = (SELECT MIN(id) FROM packs)");
       },
       true, "its blobs reach byte"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own: a new database, and a folder of the bucket.
    std::string error;
    std::optional<std::string> database = servers_->cluster->NewDatabase(&error);
    ASSERT_TRUE(database) << error;
    ObjectStoreConfig objects = servers_->object_config();
    objects.prefix = "check" + std::to_string(++n) + "/";
    auto store = SharedStore::Open(*database, objects, &error);
    ASSERT_TRUE(store) << error;
    auto conn = Connect(store.get());
    ASSERT_TRUE(conn->AddAccount("bob", "pw", 1 << 30, 1000, &error)) << error;
    const int64_t account = conn->FindAccount("bob")->id;
    StoreFile(conn.get(), "C:\\a", first, account);
    StoreFile(conn.get(), "C:\\b", second, account);
    auto where = conn->FindBlob(BlobKey(first, 0));
    ASSERT_TRUE(where);
    conn.reset();
    c.damage(store.get(), *database, SharedStore::PackName(where->pack));

    const std::vector<int64_t> rows_before = {Count(*database, "blobs"),
                                              Count(*database, "blocks"),
                                              Count(*database, "packs")};
    for (bool read_data : {false, true}) {
      std::vector<std::string> problems;
      CheckCounts counts;
      ASSERT_TRUE(store->Check(
          read_data, [&](const std::string& line) { problems.push_back(line); }, &counts,
          &error))
          << error;
      const bool expected = c.says && (read_data || c.found_without_reading);
      EXPECT_EQ(counts.problems, static_cast<int64_t>(problems.size()));
      EXPECT_EQ(!problems.empty(), expected) << read_data << ": " << ::testing::PrintToString(problems);
      if (expected) {
        EXPECT_NE(problems.front().find(c.says), std::string::npos) << problems.front();
      }
      if (!c.says && read_data) {
        EXPECT_EQ(counts.blobs_verified, 2);
        EXPECT_EQ(counts.versions, 2);
      }
    }
    EXPECT_EQ(rows_before, (std::vector<int64_t>{Count(*database, "blobs"),
                                                 Count(*database, "blocks"),
                                                 Count(*database, "packs")}))
        << "the check changed the store";
  }
}

TEST_F(SharedStoreTest, AnOldPendingTransferGoesWithTheBlobsOnlyItNamed) {
  const std::string kept(1500, 'k');
  const std::string own(1200, 'o');
  StoreFile(a_.get(), "C:\\kept", kept);
  // A transfer broken after two blocks: one names the stored version's
  // blob, the other a blob of its own.
  FileHeaderRecord header;
  header.creation_time = header.modification_time = "01-02-2026 03:04:05";
  header.file_size = 1 << 20;
  auto upload = a_->CreateUpload(account_, "C:\\pending", header, 1, true, false, true);
  ASSERT_TRUE(upload);
  BlobLocation own_where;
  {
    auto writer = a_->NewBlobWriter();
    ASSERT_TRUE(writer->Append(own, &own_where));
    ASSERT_TRUE(writer->Sync());
  }
  std::vector<StoredBlock> blocks(2);
  for (int i = 0; i < 2; ++i) {
    const std::string& data = i == 0 ? kept : own;
    blocks[i].content = upload->content;
    blocks[i].seq = i;
    blocks[i].record.description.raw_length = static_cast<int32_t>(data.size());
    blocks[i].record.description.sent_length = static_cast<int32_t>(data.size());
    blocks[i].record.file_offset = i == 0 ? 0 : static_cast<int64_t>(kept.size());
    blocks[i].blob = BlobKey(data, 0);
  }
  ASSERT_TRUE(a_->InsertBlocks(blocks, {{blocks[1].blob, own_where}}, true, nullptr));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string error;
  std::vector<std::string> packs;
  ASSERT_TRUE(first_->objects()->List("pack-", &packs, &error)) << error;
  ASSERT_EQ(packs.size(), 2u);

  // Not old enough yet.
  EXPECT_EQ(first_->ExpireUploads(now - 3600), 0);
  EXPECT_TRUE(a_->FindUpload(account_, "C:\\pending"));
  // Old enough, but a backup of the account runs on another server and may
  // resume it.
  auto b = Connect(second_.get());
  ASSERT_TRUE(b->AcquireBackup(account_, false, nullptr));
  EXPECT_EQ(first_->ExpireUploads(now + 1), 0);
  EXPECT_TRUE(a_->FindUpload(account_, "C:\\pending"));
  b.reset();  // that server's connection ends, and its hold with it

  EXPECT_EQ(first_->ExpireUploads(now + 1), 1);
  EXPECT_FALSE(a_->FindUpload(account_, "C:\\pending"));
  // A commit that comes after the expiry (its blocks are gone) is refused
  // and makes nothing.
  EXPECT_FALSE(a_->CommitUpload(account_, *upload, 1LL << 40, true, nullptr, nullptr));
  EXPECT_FALSE(a_->LatestVersion(account_, "C:\\pending"));
  EXPECT_FALSE(a_->FindBlob(blocks[1].blob)) << "the blob only the transfer named is collected";
  ASSERT_TRUE(first_->objects()->List("pack-", &packs, &error)) << error;
  EXPECT_EQ(packs, std::vector<std::string>{SharedStore::PackName(a_->FindBlob(blocks[0].blob)->pack)})
      << "its pack goes with it";
  // The stored version still reads back whole, and the store is sound.
  EXPECT_TRUE(server::testing::ReadBack(a_.get(), account_, "C:\\kept") ==
              std::vector<std::string>{kept});
  CheckCounts counts;
  ASSERT_TRUE(first_->Check(true, [](const std::string& line) { ADD_FAILURE() << line; }, &counts,
                            &error))
      << error;
  EXPECT_EQ(counts.uploads, 0);
}

TEST_F(SharedStoreTest, BlobsReleasedWhileATransferHoldsThemGoAtTheNextRound) {
  const std::string kept(1500, 'k');
  StoreFile(a_.get(), "C:\\kept", kept);
  StoreFile(a_.get(), "C:\\gone", std::string(1100, 'g'));
  // A transfer of another server may name blobs it has not committed.
  auto b = Connect(second_.get());
  b->HoldBlobs();
  std::vector<BlobHash> released;
  ASSERT_EQ(a_->DeletePaths(account_, {"C:\\gone"}, &released), 1);
  a_->CollectReleased(released);
  // A pending transfer replaced by a new one releases its blocks too.
  StoreFile(a_.get(), "C:\\pending", std::string(900, 'p'));
  FileHeaderRecord header;
  auto pending = a_->CreateUpload(account_, "C:\\pending2", header, 1, true, false, true);
  ASSERT_TRUE(pending);
  StoredBlock block;
  block.content = pending->content;
  block.blob = BlobKey(std::string(900, 'p'), 0);
  ASSERT_TRUE(a_->InsertBlocks({block}, {}, true, nullptr));
  ASSERT_EQ(a_->DeletePaths(account_, {"C:\\pending"}, &released), 1);
  ASSERT_TRUE(a_->CreateUpload(account_, "C:\\pending2", header, 1, true, false, true));
  EXPECT_EQ(Count(servers_->database, "blobs"), 3);
  EXPECT_GT(Count(servers_->database, "released"), 0);
  b->ReleaseBlobs();

  // The next round of housekeeping collects them, from the keys the
  // deletions left, without a pass over every block.
  second_->CollectGarbage();
  EXPECT_EQ(Count(servers_->database, "blobs"), 1);
  EXPECT_EQ(Count(servers_->database, "released"), 0);
  EXPECT_EQ(Count(servers_->database, "packs"), 1);
  std::string error;
  std::vector<std::string> names;
  ASSERT_TRUE(first_->objects()->List("pack-", &names, &error)) << error;
  EXPECT_EQ(names.size(), 1u);
  EXPECT_TRUE(server::testing::ReadBack(a_.get(), account_, "C:\\kept") ==
              std::vector<std::string>{kept});
}

TEST_F(SharedStoreTest, AnEarlierDatabaseHasItsPackCountsAndReleasedKeysMadeFromItsRows) {
  const std::string a(1500, 'a');
  const std::string b(700, 'b');
  StoreFile(a_.get(), "C:\\a", a);
  StoreFile(a_.get(), "C:\\b", b);
  a_.reset();
  // The database as the first schema left it, with a deletion made then.
  Sql(servers_->database,
      "DROP TRIGGER blocks_release ON blocks; DROP FUNCTION blocks_released(); "
      "DROP TABLE released; ALTER TABLE packs DROP COLUMN live, DROP COLUMN size, "
      "DROP COLUMN compacting; DELETE FROM schema_steps WHERE version > 1");
  Sql(servers_->database,
      "DELETE FROM blocks WHERE content_id IN (SELECT content_id FROM versions WHERE size = 700); "
      "DELETE FROM versions WHERE size = 700");
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(Count(servers_->database, "released"), 1);
  EXPECT_EQ(Count(servers_->database, "packs WHERE live = size AND size IN (1500, 700)"), 2);
  store->CollectGarbage();
  EXPECT_EQ(Count(servers_->database, "blobs"), 1);
  EXPECT_EQ(Count(servers_->database, "packs"), 1);
  std::string error;
  CheckCounts counts;
  ASSERT_TRUE(store->Check(true, [](const std::string& line) { ADD_FAILURE() << line; }, &counts,
                           &error))
      << error;
  EXPECT_EQ(counts.blobs_verified, 1);
}

TEST_F(SharedStoreTest, ABlockRowWhoseBytesHaveTheWrongLengthIsAFailureNotZeros) {
  for (const char* damage : {"UPDATE blocks SET md5 = '\\x0102'::bytea",
                             "UPDATE blocks SET blob = '\\x01020304'::bytea"}) {
    SCOPED_TRACE(damage);
    StoreFile(a_.get(), "C:\\f", std::string(800, 'f'));
    auto v = a_->LatestVersion(account_, "C:\\f");
    ASSERT_TRUE(v);
    ASSERT_TRUE(a_->BlockAt(v->content, 1));
    Sql(servers_->database, damage);
    EXPECT_FALSE(a_->BlockAt(v->content, 1));
    int seen = 0;
    EXPECT_FALSE(a_->ForEachBlock(v->content, [&](const StoredBlock&) { return ++seen, true; }));
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(a_->DeletePaths(account_, {"C:\\f"}, nullptr), 1);
  }
}

// Compaction, on stores of their own (a new database and a folder of the
// bucket each): three packs, the first and third mostly holding blobs of
// deleted files, the second mostly live ones.
class SharedCompactionTest : public SharedStoreTest {
 protected:
  static std::vector<std::string> Big(const std::string& seed, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(seed + "#" + std::to_string(i) + std::string(20000, 'a' + i % 7));
    }
    return out;
  }

  // A store of its own, with an account, as a new server folder has it.
  void Fresh() {
    std::string error;
    std::optional<std::string> database = servers_->cluster->NewDatabase(&error);
    ASSERT_TRUE(database) << error;
    database_ = *database;
    config_ = servers_->object_config();
    config_.prefix = "compact" + std::to_string(++stores_) + "/";
    conn_.reset();
    store_ = SharedStore::Open(database_, config_, &error);
    ASSERT_TRUE(store_) << error;
    conn_ = Connect(store_.get());
    ASSERT_TRUE(conn_->AddAccount("cid", "pw", 1LL << 40, 1000, &error)) << error;
    account_ = conn_->FindAccount("cid")->id;
    kept_.clear();
    tag_.clear();
  }

  // Stores each file as a version, every block its own blob, all in one
  // pack.
  void StorePack(const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
    auto writer = conn_->NewBlobWriter();
    std::vector<std::pair<UploadRecord, std::vector<StoredBlock>>> rows;
    std::vector<std::pair<BlobHash, BlobLocation>> blobs;
    for (const auto& [path, blocks] : files) {
      FileHeaderRecord header;
      header.creation_time = header.modification_time = "01-02-2026 03:04:05";
      header.file_size = static_cast<int64_t>(blocks.size()) * 1000;
      auto upload = conn_->CreateUpload(account_, path, header, 1, true, false, true);
      ASSERT_TRUE(upload);
      rows.emplace_back(*upload, std::vector<StoredBlock>());
      for (size_t i = 0; i < blocks.size(); ++i) {
        StoredBlock b;
        b.content = upload->content;
        b.seq = static_cast<int32_t>(i);
        b.record.description.raw_length = 1000;
        b.record.description.sent_length = static_cast<int32_t>(blocks[i].size());
        b.record.file_offset = static_cast<int64_t>(i) * 1000;
        b.blob = BlobKey(blocks[i], 0);
        BlobLocation where;
        ASSERT_TRUE(writer->Append(blocks[i], &where));
        blobs.emplace_back(b.blob, where);
        rows.back().second.push_back(b);
      }
    }
    ASSERT_TRUE(writer->Sync());
    for (size_t f = 0; f < rows.size(); ++f) {
      ASSERT_TRUE(conn_->InsertBlocks(rows[f].second, f == 0 ? blobs : decltype(blobs)(), true,
                                      nullptr));
      ASSERT_TRUE(conn_->CommitUpload(account_, rows[f].first, 1LL << 40, true, nullptr, nullptr));
    }
  }

  void Fill() {
    struct File {
      const char* name;
      int blocks;
      bool kept;
    };
    // The first pack's named blobs lie at both of its ends, the third's
    // together: they are read blob by blob, and in one read.
    for (const std::vector<File>& pack : std::vector<std::vector<File>>{
             {{"k1", 1, true}, {"g1", 8, false}, {"k4", 1, true}},
             {{"k2", 8, true}, {"g2", 2, false}},
             {{"k3", 3, true}, {"g3", 7, false}}}) {
      std::vector<std::pair<std::string, std::vector<std::string>>> files;
      for (const File& f : pack) {
        const std::string path = std::string("C:\\") + f.name;
        files.emplace_back(path, Big(f.name + tag_, f.blocks));
        if (f.kept) kept_[path] = files.back().second;
      }
      StorePack(files);
    }
    std::vector<BlobHash> released;
    ASSERT_EQ(conn_->DeletePaths(account_, {"C:\\g1", "C:\\g2", "C:\\g3"}, &released), 3);
    conn_->CollectReleased(released);
    ASSERT_EQ(Count(database_, "blobs"), 13);
    ASSERT_EQ(Objects().size(), 3u);
  }

  std::vector<std::string> Objects() {
    std::vector<std::string> names;
    std::string error;
    EXPECT_TRUE(store_->objects()->List("pack-", &names, &error)) << error;
    return names;
  }

  // Every kept file reads back byte for byte (through a server started
  // afresh) and the check with the data read finds nothing wrong.
  void ExpectAllThere(bool leftovers_allowed) {
    std::string error;
    auto fresh = SharedStore::Open(database_, config_, &error);
    ASSERT_TRUE(fresh) << error;
    auto c = Connect(fresh.get());
    for (const auto& [path, blocks] : kept_) {
      EXPECT_EQ(server::testing::ReadBack(c.get(), account_, path), blocks) << path;
    }
    CheckCounts counts;
    ASSERT_TRUE(fresh->Check(true, [](const std::string& line) { ADD_FAILURE() << line; },
                             &counts, &error))
        << error;
    EXPECT_EQ(counts.blobs_verified, 13);
    if (!leftovers_allowed) {
      EXPECT_TRUE(counts.leftovers.empty()) << ::testing::PrintToString(counts.leftovers);
    }
  }

  // A killed server's database session, and the collector's lock it held,
  // end once the database has noticed the connection closed (at once when
  // it was waiting for the server, after the statement when it was
  // running one): the next round would otherwise find the lock held.
  void WaitForKilledSessions() {
    pqxx::connection db(database_);
    for (int i = 0; i < 1200; ++i) {
      pqxx::nontransaction q(db);
      if (q.exec_params1("SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                         "database = (SELECT oid FROM pg_database WHERE datname = "
                         "current_database()) AND classid = $1::bigint::oid AND "
                         "objid = $2::bigint::oid AND objsubid = 2",
                         static_cast<int64_t>(kLockClass), static_cast<int64_t>(kCollectorLock))[0]
              .as<int64_t>() == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the killed server's session still holds the collector's lock";
  }

  // Runs a round of compaction in a child process, as a server of its own,
  // killed when it reaches `step`; false when it ended otherwise.
  bool CompactKilledAt(const std::string& step) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      std::string error;
      auto store = SharedStore::Open(database_, config_, &error);
      CompactionSettings settings;
      settings.at_step = [&](const char* at) {
        if (step == at) ::raise(SIGKILL);
      };
      if (store) (void)store->Compact(settings);
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return false;
    WaitForKilledSessions();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::string database_;
  ObjectStoreConfig config_;
  std::unique_ptr<SharedStore> store_;
  std::unique_ptr<StoreConnection> conn_;
  std::map<std::string, std::vector<std::string>> kept_;
  int stores_ = 0;
  std::string tag_;  // added to the bytes of each block
};

TEST_F(SharedCompactionTest, PacksUnderTheThresholdAreCopiedRoundByRound) {
  Fresh();
  Fill();
  const std::vector<std::string> before = Objects();
  // A restore on another server holds the blobs: the round does nothing.
  std::string error;
  auto other = SharedStore::Open(database_, config_, &error);
  ASSERT_TRUE(other) << error;
  auto restore = Connect(other.get());
  restore->HoldBlobs();
  CompactionSettings settings;
  settings.bytes_per_round = 1;  // one pack a round
  std::optional<CompactionCounts> round = store_->Compact(settings);
  ASSERT_TRUE(round);
  EXPECT_TRUE(round->busy);
  EXPECT_EQ(Objects(), before);
  restore->ReleaseBlobs();

  int64_t copied = 0, returned = 0;
  for (bool more : {true, false}) {
    round = store_->Compact(settings);
    ASSERT_TRUE(round);
    EXPECT_FALSE(round->busy);
    EXPECT_EQ(round->packs, 1);
    EXPECT_EQ(round->more, more);
    EXPECT_EQ(round->blobs_damaged, 0);
    copied += round->bytes_copied;
    returned += round->bytes_returned;
  }
  // The first pack (2 of 10 blobs named) went first, then the third (3 of
  // 10); the second (8 of 10) stays, beside the two new packs.
  std::vector<std::string> after = Objects();
  EXPECT_EQ(after.size(), 3u);
  EXPECT_FALSE(std::count(after.begin(), after.end(), before[0]));
  EXPECT_TRUE(std::count(after.begin(), after.end(), before[1]));
  EXPECT_FALSE(std::count(after.begin(), after.end(), before[2]));
  EXPECT_EQ(copied, 5 * static_cast<int64_t>(Big("k1", 1)[0].size()));
  EXPECT_EQ(returned, 15 * static_cast<int64_t>(Big("k1", 1)[0].size()));
  round = store_->Compact(settings);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->packs, 0);
  EXPECT_FALSE(round->more);
  // Each pack's live bytes are those of its blobs.
  EXPECT_EQ(Count(database_, "packs p WHERE live = (SELECT SUM(length) FROM blobs b "
                             "WHERE b.pack = p.id)"),
            3);
  ExpectAllThere(false);
}

TEST_F(SharedCompactionTest, AKillAtAnyStepLosesNothing) {
  for (const char* step : {"chosen", "copied", "synced", "committed", "removed one", "done"}) {
    SCOPED_TRACE(step);
    Fresh();
    Fill();
    ASSERT_TRUE(CompactKilledAt(step));
    ExpectAllThere(true);
    // A server's start and its housekeeping clear what the kill left, and
    // the compaction then ends.
    store_->CollectGarbage();
    std::optional<CompactionCounts> round = store_->Compact(CompactionSettings{});
    ASSERT_TRUE(round);
    EXPECT_EQ(Objects().size(), 2u) << ::testing::PrintToString(Objects());
    EXPECT_EQ(Count(database_, "packs"), 2);
    ExpectAllThere(false);
  }
}

TEST_F(SharedCompactionTest, KillsAtRandomMomentsLoseNothing) {
  std::mt19937 random(server::testing::KillSeed());

  // A round in a child process, a server of its own, killed `kill_after`
  // after its start.
  auto round = [&](std::optional<std::chrono::microseconds> kill_after, bool* killed) {
    const std::chrono::microseconds ran = server::testing::RunKillable(
        [&](const std::function<void()>& started) {
          std::string error;
          auto store = SharedStore::Open(database_, config_, &error);
          if (!store) return false;
          started();
          return store->Compact(CompactionSettings{}).has_value();
        },
        kill_after, killed);
    WaitForKilledSessions();
    return ran;
  };

  Fresh();
  Fill();
  bool killed = false;
  const std::chrono::microseconds whole = round(std::nullopt, &killed);
  ASSERT_FALSE(killed);
  std::uniform_int_distribution<int64_t> moment(0, whole.count() + whole.count() / 4);

  int cut_short = 0;
  constexpr int kKills = 8;
  for (int i = 0; i < kKills; ++i) {
    const std::chrono::microseconds at(moment(random));
    SCOPED_TRACE("kill " + std::to_string(i) + " after " + std::to_string(at.count()) + " us");
    // The store is emptied and filled again with other bytes: as good as a
    // new one, and quicker to have.
    std::vector<BlobHash> released;
    ASSERT_EQ(conn_->DeletePaths(account_, {"C:\\k1", "C:\\k2", "C:\\k3", "C:\\k4"}, &released),
              4);
    conn_->CollectReleased(released);
    ASSERT_TRUE(Objects().empty()) << ::testing::PrintToString(Objects());
    tag_ = "." + std::to_string(i);
    Fill();
    (void)round(at, &killed);
    cut_short += killed;

    ExpectAllThere(true);
    store_->CollectGarbage();
    ASSERT_TRUE(store_->Compact(CompactionSettings{}));
    EXPECT_EQ(Objects().size(), 2u) << ::testing::PrintToString(Objects());
    EXPECT_EQ(Count(database_, "packs"), 2);
    ExpectAllThere(false);
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("%d of %d rounds killed before they ended (a whole round: %lld us)\n", cut_short,
              kKills, static_cast<long long>(whole.count()));
}

TEST_F(SharedCompactionTest, ABlobWhoseBytesChangedIsNotCopiedAndItsPackStays) {
  Fresh();
  Fill();
  // A byte of a named blob of the first pack changes in the object store.
  auto where = conn_->FindBlob(BlobKey(Big("k4", 1)[0], 0));
  ASSERT_TRUE(where);
  const std::string name = SharedStore::PackName(where->pack);
  std::string bytes, error;
  ASSERT_EQ(store_->objects()->Get(name, &bytes, &error), ObjectResult::kOk) << error;
  bytes[static_cast<size_t>(where->offset) + 10] ^= 1;
  ASSERT_TRUE(store_->objects()->Put(name, bytes, &error)) << error;

  std::optional<CompactionCounts> round = store_->Compact(CompactionSettings{});
  ASSERT_TRUE(round);
  EXPECT_EQ(round->blobs_damaged, 1);
  EXPECT_EQ(round->packs, 1) << "the third pack is compacted all the same";
  std::vector<std::string> objects = Objects();
  EXPECT_TRUE(std::count(objects.begin(), objects.end(), name)) << "the pack stays";
  EXPECT_EQ(conn_->FindBlob(BlobKey(Big("k4", 1)[0], 0))->pack, where->pack);
  // The check shows the blob, and only it; the other files read back.
  std::vector<std::string> problems;
  CheckCounts counts;
  ASSERT_TRUE(store_->Check(true, [&](const std::string& line) { problems.push_back(line); },
                            &counts, &error))
      << error;
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_NE(problems[0].find("do not match its key"), std::string::npos) << problems[0];
  EXPECT_NE(problems[0].find(name), std::string::npos) << problems[0];
  for (const char* path : {"C:\\k2", "C:\\k3"}) {
    EXPECT_EQ(server::testing::ReadBack(conn_.get(), account_, path), kept_[path]) << path;
  }
}

}  // namespace
}  // namespace nimbal::server::shared
