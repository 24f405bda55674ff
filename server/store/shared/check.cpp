// The shared store's check: every row names bytes that exist and, with the
// data read, every blob's bytes match its key; pack objects that no row
// names are listed as leftovers. Reads only.
#include <openssl/sha.h>

#include <pqxx/nontransaction>

#include <cstring>
#include <map>

#include "server/store/housekeeping_steps.h"
#include "server/store/shared/pg.h"
#include "server/store/shared/shared_store.h"

namespace nimbal::server::shared {

bool SharedStore::Check(bool read_data, const std::function<void(const std::string&)>& problem,
                        CheckCounts* counts, std::string* error) {
  CheckCounts local;
  if (!counts) counts = &local;
  auto report = [&](const std::string& line) {
    ++counts->problems;
    problem(line);
  };
  try {
    pqxx::connection db(database_);
    // Pack objects no row names: no fault, listed apart. Found before the
    // snapshot is taken, so that every object listed has its row in it.
    if (!FindLeftoverPacks(db, &counts->leftovers, error)) return false;
    for (std::string& name : counts->leftovers) name = objects_->config().prefix + name;
    // One snapshot for the whole check, so that rows written meanwhile by
    // running servers do not show as faults.
    pqxx::transaction<pqxx::repeatable_read, pqxx::read_only> q(db);
    counts->versions = q.exec1("SELECT COUNT(*) FROM versions")[0].as<int64_t>();
    counts->uploads = q.exec1("SELECT COUNT(*) FROM uploads")[0].as<int64_t>();
    counts->packs = q.exec1("SELECT COUNT(*) FROM packs")[0].as<int64_t>();

    // Blocks: each names a blob of the index, as long as it was sent.
    for (const pqxx::row& r : q.exec(
             "SELECT k.content_id, k.seq, k.sent_length, b.length, b.hash IS NULL, k.blob "
             "FROM blocks k LEFT JOIN blobs b ON b.hash = k.blob ORDER BY k.content_id, k.seq")) {
      ++counts->blocks;
      const std::string name = "block " + r[1].as<std::string>() + " of content " +
                               r[0].as<std::string>();
      if (r[4].as<bool>()) {
        report(name + ": names blob " + KeyText(ReadBytes(r[5])) + ", which is not stored");
      } else if (r[2].as<int64_t>() != r[3].as<int64_t>()) {
        report(name + ": was sent as " + r[2].as<std::string>() + " bytes, its blob holds " +
               r[3].as<std::string>());
      }
    }

    // Blobs, pack by pack: each lies within its pack object, and (with the
    // data read) its bytes fit its key.
    std::map<int64_t, int64_t> sizes;  // -1: missing
    int64_t loaded_pack = -1;
    std::string pack_bytes;
    for (const pqxx::row& r :
         q.exec("SELECT hash, pack, \"offset\", length FROM blobs ORDER BY pack, \"offset\"")) {
      ++counts->blobs;
      const std::string key = ReadBytes(r[0]);
      const int64_t pack = r[1].as<int64_t>();
      const int64_t offset = r[2].as<int64_t>();
      const int64_t length = r[3].as<int64_t>();
      const std::string name = "blob " + KeyText(key) + " (" + PackName(pack) + ")";
      auto it = sizes.find(pack);
      if (it == sizes.end()) {
        int64_t size = -1;
        std::string e;
        ObjectResult found = objects_->Size(PackName(pack), &size, &e);
        if (found == ObjectResult::kFailed) {
          *error = e;
          return false;
        }
        it = sizes.emplace(pack, found == ObjectResult::kOk ? size : -1).first;
        if (it->second < 0) report(PackName(pack) + ": named by blobs, missing from the store");
      }
      if (it->second < 0) continue;
      if (offset < 0 || length < 0 || offset + length > it->second) {
        report(name + ": lies beyond the end of the pack (" + std::to_string(it->second) +
               " bytes)");
        continue;
      }
      if (!read_data) continue;
      if (loaded_pack != pack) {
        std::string e;
        if (objects_->Get(PackName(pack), &pack_bytes, &e) != ObjectResult::kOk) {
          report(PackName(pack) + ": cannot be read: " + e);
          loaded_pack = -1;
          continue;
        }
        loaded_pack = pack;
      }
      const std::string data = pack_bytes.substr(static_cast<size_t>(offset),
                                                 static_cast<size_t>(length));
      if (IsProbeKey(key, data)) {
        ++counts->blobs_verified;
        continue;
      }
      // A random key is only given when a content key of the same bytes
      // was taken, so the blob that took it is still there.
      bool taken = false;
      for (int probe = 0; probe < kBlobKeyProbes && !taken; ++probe) {
        BlobHash k = BlobKey(data, probe);
        taken = !q.exec_params("SELECT 1 FROM blobs WHERE hash=$1",
                               pqxx::binarystring(k.data(), k.size()))
                     .empty();
      }
      if (taken) {
        ++counts->blobs_random_key;
      } else {
        report(name + ": its bytes do not match its key");
      }
    }

    // Each pack's live bytes (see LiveBytesFault), and the length its row
    // gives its object (the compaction's other measure), which is at least
    // where its blobs end.
    for (const pqxx::row& r : q.exec(
             "SELECT p.id, p.live, COALESCE(t.bytes, 0), p.size, COALESCE(t.reach, 0) "
             "FROM packs p LEFT JOIN (SELECT pack, SUM(length)::bigint AS bytes, "
             "MAX(\"offset\" + length) AS reach FROM blobs GROUP BY pack) t ON t.pack = p.id "
             "WHERE p.live != COALESCE(t.bytes, 0) OR p.size < COALESCE(t.reach, 0) "
             "ORDER BY p.id")) {
      const int64_t pack = r[0].as<int64_t>();
      const int64_t live = r[1].as<int64_t>(), bytes = r[2].as<int64_t>();
      const int64_t size = r[3].as<int64_t>(), reach = r[4].as<int64_t>();
      if (live != bytes) report(LiveBytesFault(PackName(pack), live, bytes));
      if (size < reach) {
        report(PackName(pack) + ": counts " + std::to_string(size) +
               " bytes in its object, its blobs reach byte " + std::to_string(reach));
      }
    }
    return true;
  } catch (const std::exception& e) {
    *error = std::string("the database cannot be read: ") + e.what();
    return false;
  }
}

}  // namespace nimbal::server::shared
