// Removal of blobs that nothing names any more, and of packs left without
// blobs. Runs only under the collector's lock, which no transfer of any
// server holds at the time (each holds it shared while it may name blobs
// it has not committed).
#include <pqxx/nontransaction>

#include <algorithm>
#include <charconv>
#include <map>
#include <ctime>
#include <optional>
#include <string_view>

#include "server/server.h"
#include "server/store/shared/connection.h"
#include "server/store/shared/pg.h"

namespace nimbal::server::shared {

namespace {

constexpr size_t kBlobsPerTransaction = 512;
// A pack without blobs may be one a writer of another server is filling
// (its row is made before its bytes are put): only packs older than this
// are taken for left over.
constexpr int64_t kEmptyPackAgeSeconds = 3600;
// Pack numbers looked up per query when searching for leftover objects.
constexpr size_t kPacksPerLookup = 1000;

// The number of a pack object's name, when the name is exactly one the
// store gives (PackName): "pack-" and a number without leading zeros.
std::optional<int64_t> PackNumber(const std::string& name) {
  static constexpr std::string_view kStart = "pack-";
  if (name.size() <= kStart.size() || name.compare(0, kStart.size(), kStart) != 0) {
    return std::nullopt;
  }
  const char* first = name.data() + kStart.size();
  const char* last = name.data() + name.size();
  if (*first == '0' || *first == '-' || *first == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || end != last || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

bool SharedStore::FindLeftoverPacks(pqxx::connection& db, std::vector<std::string>* names,
                                    std::string* error) {
  names->clear();
  // The bucket is listed before the rows are read: an object listed was put
  // after its row was committed, so the rows read afterwards name it unless
  // its row has been removed since.
  std::vector<std::string> listed;
  if (!objects_->List("pack-", &listed, error)) return false;
  std::vector<int64_t> numbers;
  for (const std::string& name : listed) {
    if (std::optional<int64_t> n = PackNumber(name)) numbers.push_back(*n);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  try {
    pqxx::nontransaction q(db);
    for (size_t at = 0; at < numbers.size(); at += kPacksPerLookup) {
      // An array of numbers parsed above, so its text holds digits and
      // commas only.
      std::string array = "{";
      for (size_t i = at; i < std::min(numbers.size(), at + kPacksPerLookup); ++i) {
        if (i > at) array += ',';
        array += std::to_string(numbers[i]);
      }
      array += '}';
      for (const pqxx::row& r : q.exec_params(
               "SELECT n FROM unnest($1::bigint[]) AS n WHERE NOT EXISTS "
               "(SELECT 1 FROM packs p WHERE p.id = n) ORDER BY n",
               array)) {
        const int64_t pack = r[0].as<int64_t>();
        if (!IsOpen(pack)) names->push_back(PackName(pack));
      }
    }
  } catch (const std::exception& e) {
    *error = std::string("the database cannot be read: ") + e.what();
    return false;
  }
  return true;
}

int64_t SharedConnection::RemoveLeftoverPacks() {
  std::vector<std::string> leftovers;
  std::string error;
  if (!store_->FindLeftoverPacks(*db_, &leftovers, &error)) {
    LogLine("collector: leftover packs: %s", error.c_str());
    return 0;
  }
  int64_t removed = 0;
  for (const std::string& name : leftovers) {
    if (store_->objects()->Delete(name, &error)) {
      ++removed;
    } else {
      LogLine("collector: %s: %s", name.c_str(), error.c_str());
    }
  }
  if (removed > 0) {
    LogLine("collector: %lld leftover pack objects removed", static_cast<long long>(removed));
  }
  return removed;
}

void SharedConnection::RemoveEmptyPacks(const std::vector<int64_t>& packs) {
  for (int64_t pack : packs) {
    if (store_->IsOpen(pack)) continue;
    // The row goes first, and only while no blob names the pack: once it
    // has gone, nothing can name the pack again, and its object is removed.
    bool gone = Transaction([&](pqxx::work& tx) {
      return tx.exec_params(
                     "DELETE FROM packs p WHERE id=$1 AND NOT EXISTS "
                     "(SELECT 1 FROM blobs b WHERE b.pack = p.id)",
                     pack)
                 .affected_rows() == 1;
    });
    if (!gone) continue;
    std::string error;
    if (!store_->objects()->Delete(SharedStore::PackName(pack), &error)) {
      LogLine("collector: pack %lld: %s", static_cast<long long>(pack), error.c_str());
    }
  }
}

bool SharedConnection::SweepReleased(std::vector<int64_t>* touched) {
  // Each key released costs one look-up in the index of blocks by blob, so
  // a deletion costs what it released, not what the store holds. A key
  // named again since (or released twice) finds its blob named, or gone.
  for (;;) {
    size_t taken = 0;
    bool ok = Transaction([&](pqxx::work& tx) {
      taken = 0;
      std::map<int64_t, int64_t> freed;  // pack, bytes
      pqxx::result r = tx.exec_params(
          "WITH c AS (DELETE FROM released WHERE id IN "
          "(SELECT id FROM released ORDER BY id LIMIT $1) RETURNING hash), "
          "gone AS (DELETE FROM blobs b WHERE b.hash IN (SELECT hash FROM c) AND NOT EXISTS "
          "(SELECT 1 FROM blocks k WHERE k.blob = b.hash) RETURNING b.pack, b.length) "
          "SELECT (SELECT COUNT(*) FROM c), g.pack, g.length FROM (SELECT 1) one "
          "LEFT JOIN gone g ON true",
          static_cast<int64_t>(kBlobsPerTransaction));
      for (const pqxx::row& row : r) {
        taken = row[0].as<size_t>();
        if (row[1].is_null()) continue;
        freed[row[1].as<int64_t>()] += row[2].as<int64_t>();
      }
      for (const auto& [pack, bytes] : freed) {
        tx.exec_params("UPDATE packs SET live = live - $2 WHERE id = $1", pack, bytes);
        touched->push_back(pack);
      }
      return true;
    });
    if (!ok) return false;
    if (taken < kBlobsPerTransaction) break;
  }
  std::sort(touched->begin(), touched->end());
  touched->erase(std::unique(touched->begin(), touched->end()), touched->end());
  return true;
}

void SharedConnection::CollectReleased(std::vector<BlobHash> candidates) {
  // The keys a deletion released are in the released table already (put
  // there with the deletion): while a transfer of any server holds the
  // blobs they wait there for the next deletion or round of housekeeping.
  if (candidates.empty() || holds_blobs_) return;
  CollectorLock lock(*db_);
  if (!lock.held()) return;  // a transfer may name blobs it has not committed
  std::vector<int64_t> touched;
  if (SweepReleased(&touched)) RemoveEmptyPacks(touched);
}

void SharedConnection::CollectGarbage() {
  CollectorLock lock(*db_);
  if (!lock.held()) return;
  std::vector<int64_t> empty;
  if (!SweepReleased(&empty)) return;
  (void)RemoveUnfinishedCompactions();
  bool ok = Transaction([&](pqxx::work& tx) {
    for (const pqxx::row& r : tx.exec_params(
             "SELECT id FROM packs p WHERE created < $1 AND NOT EXISTS "
             "(SELECT 1 FROM blobs b WHERE b.pack = p.id)",
             static_cast<int64_t>(std::time(nullptr)) - kEmptyPackAgeSeconds)) {
      empty.push_back(r[0].as<int64_t>());
    }
    return true;
  });
  if (!ok) return;
  std::sort(empty.begin(), empty.end());
  empty.erase(std::unique(empty.begin(), empty.end()), empty.end());
  RemoveEmptyPacks(empty);
  // Objects whose row went before them (a crash between the two steps of
  // RemoveEmptyPacks). No other collector runs meanwhile, so no row is
  // removed between the listing and the look-up.
  (void)RemoveLeftoverPacks();
}

}  // namespace nimbal::server::shared
