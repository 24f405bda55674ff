// The embedded store: the database file server.db and the pack folder
// "blobs" in the server's folder, served to the connections of one process.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/store/embedded/database.h"
#include "server/store/embedded/packs.h"
#include "server/store/store.h"

namespace nimbal::server {

class EmbeddedStore : public Store {
 public:
  // Opens the store of `folder`, creating the pack folder when missing.
  // With `read_only` nothing is created or brought up to date, and the
  // store serves Check() only.
  [[nodiscard]] static std::unique_ptr<EmbeddedStore> Open(const std::string& folder,
                                                           std::string* error,
                                                           bool read_only = false);

  [[nodiscard]] std::unique_ptr<StoreConnection> Connect(std::string* error) override;
  void CollectGarbage() override;
  [[nodiscard]] std::optional<int64_t> ExpireUploads(int64_t cutoff) override;
  [[nodiscard]] std::optional<CompactionCounts> Compact(
      const CompactionSettings& settings) override;
  [[nodiscard]] bool Check(bool read_data, const std::function<void(const std::string&)>& problem,
                           CheckCounts* counts, std::string* error) override;

  BlobStore* blobs() { return &blobs_; }
  std::string database_path() const { return folder_ + "/server.db"; }

  // The account's backup, held by one connection of this process (see
  // StoreConnection::AcquireBackup).
  [[nodiscard]] bool AcquireBackup(int64_t account, const Database* holder, bool takeover,
                                   std::function<void()> cut);
  void ReleaseBackup(int64_t account, const Database* holder);

 private:
  explicit EmbeddedStore(std::string folder);

  struct Holder {
    const Database* connection = nullptr;
    std::function<void()> cut;
  };

  std::string folder_;
  bool read_only_ = false;
  BlobStore blobs_;
  std::mutex mutex_;
  std::condition_variable released_;
  std::map<int64_t, Holder> backups_;
};

}  // namespace nimbal::server
