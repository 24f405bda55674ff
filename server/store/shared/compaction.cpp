// Compaction of the shared store's packs. A pack object is written once and
// never changed; when most of its blobs are no longer named, the ones that
// are are copied into a new pack object, the rows switched to the copies in
// one transaction, and the old objects removed only after that commit.
//
// Several servers share the database and the bucket, so the order of the
// steps is what keeps every crash harmless:
// - the round runs under the collector's lock, taken exclusively: no
//   transfer of any server names blobs it has not committed and no restore
//   reads a blob by a location read before the switch, and no other
//   collector or compaction runs;
// - a new pack's row is committed (marked `compacting`) before its object
//   is put, so the leftover search never takes the object for a leftover;
//   a crash before the switch leaves marked rows, whose rows and objects
//   the next collection or compaction removes;
// - the switch unmarks the new packs, moves the rows and removes the old
//   packs' rows at once; a crash after it leaves old objects that no row
//   names, which the leftover search removes.
#include <pqxx/nontransaction>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "server/server.h"
#include "server/store/housekeeping_steps.h"
#include "server/store/shared/connection.h"
#include "server/store/shared/pg.h"

namespace nimbal::server::shared {

namespace {

// A new pack object is started past this many bytes, as writers do.
constexpr size_t kMaxPackBytes = 32 << 20;
// Candidate packs read per round: the emptiest first.
constexpr int kCandidatesPerRound = 1000;

struct Move {
  std::string key;
  int64_t from = 0;
  BlobLocation to;
};

struct FreshPack {
  int64_t id = 0;
  std::string bytes;
};

}  // namespace

int64_t SharedConnection::RemoveUnfinishedCompactions() {
  std::vector<int64_t> packs;
  try {
    pqxx::nontransaction q(*db_);
    for (const pqxx::row& r : q.exec("SELECT id FROM packs WHERE compacting ORDER BY id")) {
      packs.push_back(r[0].as<int64_t>());
    }
  } catch (const std::exception& e) {
    Failed("unfinished compaction", e);
    return 0;
  }
  int64_t removed = 0;
  for (int64_t pack : packs) {
    // The switch that would have named the pack never committed, so no
    // blob names it; the row goes first, as every removal of a pack does.
    bool gone = Transaction([&](pqxx::work& tx) {
      return tx.exec_params(
                     "DELETE FROM packs p WHERE id=$1 AND compacting AND NOT EXISTS "
                     "(SELECT 1 FROM blobs b WHERE b.pack = p.id)",
                     pack)
                 .affected_rows() == 1;
    });
    if (!gone) continue;
    std::string error;
    if (store_->objects()->Delete(SharedStore::PackName(pack), &error)) {
      ++removed;
    } else {
      LogLine("compaction: %s: %s", SharedStore::PackName(pack).c_str(), error.c_str());
    }
  }
  return removed;
}

std::optional<CompactionCounts> SharedConnection::Compact(const CompactionSettings& settings) {
  auto step = [&](const char* name) {
    if (settings.at_step) settings.at_step(name);
  };
  CompactionCounts counts;
  CollectorLock lock(*db_);
  if (lock.failed()) return std::nullopt;
  if (!lock.held()) {
    counts.busy = true;
    return counts;
  }
  // Blobs released since the last collection are not copied, and a round
  // cut short earlier is cleared first.
  std::vector<int64_t> touched;
  if (!SweepReleased(&touched)) return std::nullopt;
  RemoveEmptyPacks(touched);
  (void)RemoveUnfinishedCompactions();
  counts.leftovers_removed = RemoveLeftoverPacks();

  std::vector<PackCandidate> candidates;
  try {
    pqxx::nontransaction q(*db_);
    // A pack whose rows show no length yet gets its blobs' rows later (a
    // writer of some server is filling it): never a candidate.
    for (const pqxx::row& r : q.exec_params(
             "SELECT id, live, size FROM packs WHERE NOT compacting AND size > 0 AND live > 0 "
             "AND live * 100 < size * $1 ORDER BY live::float8 / size, id LIMIT $2",
             settings.live_below_percent, kCandidatesPerRound)) {
      PackCandidate c{r[0].as<int64_t>(), r[1].as<int64_t>(), r[2].as<int64_t>()};
      if (!store_->IsOpen(c.pack)) candidates.push_back(c);
    }
  } catch (const std::exception& e) {
    Failed("compaction", e);
    return std::nullopt;
  }
  const std::vector<PackCandidate> chosen =
      PacksOfARound(candidates, settings.bytes_per_round, &counts.more);
  if (chosen.empty()) return counts;
  step("chosen");

  // Copy the named blobs, pack by pack, checking each against its key. A
  // pack with a blob that fails its check is left whole: nothing of it is
  // copied and it is not removed.
  std::vector<Move> moves;
  std::vector<FreshPack> fresh;
  std::vector<PackCandidate> emptied;  // chosen packs whose named blobs were all copied
  ObjectStore* objects = store_->objects();
  for (const PackCandidate& c : chosen) {
    const std::string name = SharedStore::PackName(c.pack);
    struct Row {
      std::string key;
      int64_t offset = 0;
      int64_t length = 0;
    };
    std::vector<Row> rows;
    int64_t named = 0, first = -1, end = 0;
    try {
      pqxx::nontransaction q(*db_);
      for (const pqxx::row& r : q.exec_params(
               "SELECT hash, \"offset\", length FROM blobs b WHERE pack=$1 AND EXISTS "
               "(SELECT 1 FROM blocks k WHERE k.blob = b.hash) ORDER BY \"offset\"",
               c.pack)) {
        Row row{ReadBytes(r[0]), r[1].as<int64_t>(), r[2].as<int64_t>()};
        if (row.offset < 0 || row.length < 0) {
          LogLine("compaction: %s: a blob row names bytes outside the pack; left as it is",
                  name.c_str());
          named = -1;
          break;
        }
        named += row.length;
        if (first < 0) first = row.offset;
        end = std::max(end, row.offset + row.length);
        rows.push_back(std::move(row));
      }
    } catch (const std::exception& e) {
      Failed("compaction", e);
      return std::nullopt;
    }
    if (named < 0) continue;
    // The named blobs' bytes: one ranged read from the first to the end of
    // the last when they lie close together, else one read per blob, so
    // that a round reads little more than it copies.
    const bool one_read = !rows.empty() && end - first <= 2 * named;
    std::string span;
    std::vector<std::string> apart;
    bool readable = true;
    std::string error;
    auto read = [&](int64_t offset, int64_t length, std::string* out) {
      ObjectResult got = objects->GetRange(name, offset, length, out, &error);
      if (got == ObjectResult::kOk) return true;
      // A pack missing or cut short is a fault for the check to report,
      // and a failed read one for a later round: the pack stays as it is.
      LogLine("compaction: %s: %s; left as it is", name.c_str(),
              got == ObjectResult::kMissing ? "missing from the object store" : error.c_str());
      return false;
    };
    if (one_read) {
      readable = read(first, end - first, &span);
    } else {
      for (const Row& row : rows) {
        apart.emplace_back();
        if (!(readable = read(row.offset, row.length, &apart.back()))) break;
      }
    }
    if (!readable) continue;

    std::vector<std::pair<Move, std::string_view>> staged;
    bool damaged = false;
    try {
      pqxx::nontransaction q(*db_);
      for (size_t i = 0; i < rows.size(); ++i) {
        Move m;
        m.key = std::move(rows[i].key);
        m.from = c.pack;
        const std::string_view data =
            one_read ? std::string_view(span).substr(static_cast<size_t>(rows[i].offset - first),
                                                     static_cast<size_t>(rows[i].length))
                     : std::string_view(apart[i]);
        bool fits = IsProbeKey(m.key, data);
        // A random key is only given when a content key of the same bytes
        // was taken: the blob that took it vouches for these.
        for (int probe = 0; probe < kBlobKeyProbes && !fits; ++probe) {
          const BlobHash k = BlobKey(data, probe);
          fits = !q.exec_params("SELECT 1 FROM blobs WHERE hash=$1",
                                pqxx::binarystring(k.data(), k.size()))
                      .empty();
        }
        if (!fits) {
          LogLine("compaction: blob %s (%s): its bytes do not match its key; the blob and "
                  "its pack are left where they are",
                  KeyText(m.key).c_str(), name.c_str());
          ++counts.blobs_damaged;
          damaged = true;
          continue;
        }
        staged.emplace_back(std::move(m), data);
      }
    } catch (const std::exception& e) {
      Failed("compaction", e);
      return std::nullopt;
    }
    if (damaged) continue;
    for (auto& [m, data] : staged) {
      if (fresh.empty() || fresh.back().bytes.size() >= kMaxPackBytes) {
        // The row is committed before the object is put (and marked, so
        // that it goes if the switch never comes).
        try {
          pqxx::nontransaction q(*db_);
          fresh.push_back(
              FreshPack{q.exec_params1("INSERT INTO packs(created, compacting) VALUES($1, true) "
                                     "RETURNING id",
                                     static_cast<int64_t>(std::time(nullptr)))[0]
                          .as<int64_t>(),
                      {}});
        } catch (const std::exception& e) {
          Failed("compaction", e);
          return std::nullopt;
        }
      }
      FreshPack& to = fresh.back();
      m.to = BlobLocation{to.id, static_cast<int64_t>(to.bytes.size()),
                          static_cast<int32_t>(data.size())};
      to.bytes.append(data);
      counts.bytes_copied += m.to.length;
      moves.push_back(std::move(m));
    }
    emptied.push_back(c);
  }
  if (emptied.empty()) return counts;
  step("copied");

  // Each new object is put whole and its length read back before any row
  // names it.
  for (const FreshPack& p : fresh) {
    std::string error;
    const std::string name = SharedStore::PackName(p.id);
    int64_t size = -1;
    if (!objects->Put(name, p.bytes, &error)) {
      LogLine("compaction: %s: %s", name.c_str(), error.c_str());
      (void)RemoveUnfinishedCompactions();
      return std::nullopt;
    }
    if (objects->Size(name, &size, &error) != ObjectResult::kOk ||
        size != static_cast<int64_t>(p.bytes.size())) {
      LogLine("compaction: %s: the object store holds %lld bytes of %zu put%s%s", name.c_str(),
              static_cast<long long>(size), p.bytes.size(), error.empty() ? "" : ": ",
              error.c_str());
      (void)RemoveUnfinishedCompactions();
      return std::nullopt;
    }
  }
  step("synced");

  // Switch the rows in one transaction. What is left in an old pack after
  // its named blobs moved must be unnamed; anything else stops the switch.
  bool ok = Transaction([&](pqxx::work& tx) {
    for (const Move& m : moves) {
      if (tx.exec_params("UPDATE blobs SET pack=$2, \"offset\"=$3 WHERE hash=$1 AND pack=$4",
                         Bytes(m.key), m.to.pack, m.to.offset, m.from)
              .affected_rows() != 1) {
        return false;
      }
    }
    for (const FreshPack& p : fresh) {
      const auto size = static_cast<int64_t>(p.bytes.size());
      tx.exec_params("UPDATE packs SET compacting = false, live = $2, size = $2 WHERE id = $1",
                     p.id, size);
    }
    for (const PackCandidate& c : emptied) {
      tx.exec_params(
          "DELETE FROM blobs b WHERE pack=$1 AND NOT EXISTS "
          "(SELECT 1 FROM blocks k WHERE k.blob = b.hash)",
          c.pack);
      if (!tx.exec_params("SELECT 1 FROM blobs WHERE pack=$1 LIMIT 1", c.pack).empty()) {
        return false;
      }
      tx.exec_params("DELETE FROM packs WHERE id=$1", c.pack);
    }
    return true;
  });
  if (!ok) {
    LogLine("compaction: the rows could not be switched; the old packs stay in use");
    (void)RemoveUnfinishedCompactions();
    return std::nullopt;
  }
  step("committed");

  bool first = true;
  for (const PackCandidate& c : emptied) {
    std::string error;
    if (objects->Delete(SharedStore::PackName(c.pack), &error)) {
      counts.bytes_returned += c.size;
    } else {
      // Named by no row now: the leftover search removes it later.
      LogLine("compaction: %s: %s", SharedStore::PackName(c.pack).c_str(), error.c_str());
    }
    ++counts.packs;
    if (first) step("removed one");
    first = false;
  }
  for (const FreshPack& p : fresh) counts.bytes_returned -= static_cast<int64_t>(p.bytes.size());
  counts.blobs_moved = static_cast<int64_t>(moves.size());
  step("done");
  return counts;
}

}  // namespace nimbal::server::shared
