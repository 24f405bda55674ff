// What the shared store adds to what every store does (the server's own
// store and session tests run on it too): pack objects, and the locks that
// several server processes share. Two SharedStore objects on one database
// and bucket stand for two server processes.
#include "server/store/shared/shared_store.h"

#include <gtest/gtest.h>

#include <atomic>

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
  void StoreFile(StoreConnection* c, const std::string& path, const std::string& data) {
    FileHeaderRecord header;
    header.creation_time = "01-02-2026 03:04:05";
    header.modification_time = header.creation_time;
    header.file_size = static_cast<int64_t>(data.size());
    auto upload = c->CreateUpload(account_, path, header, 1, true, false, true);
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
    ASSERT_TRUE(c->CommitUpload(account_, *upload, 1LL << 40, true, nullptr, nullptr));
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
  auto v = a_->LatestVersion(account_, "C:\\keep");
  ASSERT_TRUE(v);
  std::string out;
  ASSERT_TRUE(a_->ForEachBlock(v->content, [&](const StoredBlock& b) {
    auto where = a_->FindBlob(b.blob);
    return where && a_->ReadBlob(*where, &out);
  }));
  EXPECT_TRUE(out == data);
}

}  // namespace
}  // namespace nimbal::server::shared
