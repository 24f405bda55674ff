// The blocks of each content and the blobs that hold their bytes.
#include <pqxx/nontransaction>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "server/store/shared/connection.h"
#include "server/store/shared/pg.h"

namespace nimbal::server::shared {

namespace {

constexpr const char* kBlockColumns =
    "SELECT seq, raw_length, sent_length, weak, md5, byte_sum, sent_weak, file_offset, blob "
    "FROM blocks ";

// A block row as the session wants it. A row whose md5 or blob key has
// another length than those are is damaged: reading it fails (the callers
// log it and answer their failure) rather than hand on a zeroed checksum
// or a key that names nothing.
StoredBlock ReadBlock(int64_t content, const pqxx::row& r) {
  StoredBlock b;
  b.content = content;
  b.seq = r[0].as<int32_t>();
  BlockDescription& d = b.record.description;
  d.raw_length = r[1].as<int32_t>();
  d.sent_length = r[2].as<int32_t>();
  d.weak_checksum = static_cast<uint32_t>(r[3].as<int64_t>());
  auto damaged = [&](const char* what, size_t length) {
    return std::runtime_error("block " + std::to_string(b.seq) + " of content " +
                              std::to_string(content) + " has a " + what + " of " +
                              std::to_string(length) + " bytes");
  };
  const std::string md5 = ReadBytes(r[4]);
  if (md5.size() != d.md5.size()) throw damaged("checksum", md5.size());
  std::memcpy(d.md5.data(), md5.data(), md5.size());
  d.byte_sum = static_cast<uint32_t>(r[5].as<int64_t>());
  d.sent_weak_checksum = static_cast<uint32_t>(r[6].as<int64_t>());
  b.record.file_offset = r[7].as<int64_t>();
  const std::string blob = ReadBytes(r[8]);
  if (blob.size() != b.blob.size()) throw damaged("blob key", blob.size());
  std::memcpy(b.blob.data(), blob.data(), blob.size());
  return b;
}

pqxx::binarystring Key(const BlobHash& h) { return pqxx::binarystring(h.data(), h.size()); }

}  // namespace

void SharedConnection::PrepareStatements() {
  db_->prepare("find_blob", "SELECT pack, \"offset\", length FROM blobs WHERE hash=$1");
  db_->prepare("insert_blob",
               "INSERT INTO blobs(hash, pack, \"offset\", length) VALUES($1,$2,$3,$4) "
               "ON CONFLICT (hash) DO NOTHING");
  db_->prepare("add_to_pack",
               "UPDATE packs SET live = live + $2, size = GREATEST(size, $3) WHERE id=$1");
  db_->prepare("insert_block",
               "INSERT INTO blocks(content_id, seq, raw_length, sent_length, weak, md5, byte_sum, "
               "sent_weak, file_offset, blob) VALUES($1,$2,$3,$4,$5,$6,$7,$8,$9,$10)");
}

int64_t SharedConnection::CountBlocks(int64_t content) {
  try {
    pqxx::nontransaction q(*db_);
    return q.exec_params1("SELECT COUNT(*) FROM blocks WHERE content_id=$1", content)[0]
        .as<int64_t>();
  } catch (const std::exception& e) {
    Failed("count blocks", e);
    return 0;
  }
}

bool SharedConnection::ForEachBlock(int64_t content,
                                    const std::function<bool(const StoredBlock&)>& fn) {
  // A chunk at a time, so that a file of millions of blocks is not held in
  // memory whole and `fn` may use this connection between chunks.
  constexpr int kChunk = 4096;
  int32_t after = -1;
  while (true) {
    std::vector<StoredBlock> chunk;
    try {
      pqxx::nontransaction q(*db_);
      for (const pqxx::row& r :
           q.exec_params(std::string(kBlockColumns) +
                             "WHERE content_id=$1 AND seq>$2 ORDER BY seq LIMIT $3",
                         content, after, kChunk)) {
        chunk.push_back(ReadBlock(content, r));
      }
    } catch (const std::exception& e) {
      Failed("blocks", e);
      return false;
    }
    for (const StoredBlock& b : chunk) {
      if (!fn(b)) return false;
    }
    if (chunk.size() < static_cast<size_t>(kChunk)) return true;
    after = chunk.back().seq;
  }
}

std::optional<StoredBlock> SharedConnection::BlockAt(int64_t content, int32_t seq) {
  try {
    pqxx::nontransaction q(*db_);
    pqxx::result r = q.exec_params(std::string(kBlockColumns) + "WHERE content_id=$1 AND seq=$2",
                                   content, seq);
    if (r.empty()) return std::nullopt;
    return ReadBlock(content, r[0]);
  } catch (const std::exception& e) {
    Failed("block", e);
    return std::nullopt;
  }
}

std::optional<BlobLocation> SharedConnection::FindBlob(const BlobHash& hash) {
  try {
    pqxx::nontransaction q(*db_);
    pqxx::result r = q.exec_prepared("find_blob", Key(hash));
    if (r.empty()) return std::nullopt;
    return BlobLocation{r[0][0].as<int64_t>(), r[0][1].as<int64_t>(), r[0][2].as<int32_t>()};
  } catch (const std::exception& e) {
    Failed("blob lookup", e);
    return std::nullopt;
  }
}

bool SharedConnection::InsertBlocks(const std::vector<StoredBlock>& blocks,
                                    const std::vector<std::pair<BlobHash, BlobLocation>>& blobs,
                                    bool durable, std::map<BlobHash, BlobHash>* rekeyed_out) {
  std::map<BlobHash, BlobHash> rekeyed;
  bool ok = Transaction(
      [&](pqxx::work& tx) {
        // A key taken meanwhile by another connection's blob (of any
        // server) may name other bytes: such a blob is filed under a
        // random key instead, and so are this batch's blocks that name it.
        rekeyed.clear();
        // Each pack's live bytes and the length its object has at least,
        // for the compaction; the packs in order, as every batch takes
        // their rows' locks.
        std::map<int64_t, std::pair<int64_t, int64_t>> packs;  // live added, end
        for (const auto& [hash, where] : blobs) {
          auto& [live, end] = packs[where.pack];
          live += where.length;
          end = std::max<int64_t>(end, where.offset + where.length);
        }
        for (const auto& [pack, added] : packs) {
          tx.exec_prepared("add_to_pack", pack, added.first, added.second);
        }
        for (const auto& [hash, where] : blobs) {
          BlobHash key = hash;
          for (int attempt = 0;; ++attempt) {
            if (tx.exec_prepared("insert_blob", Key(key), where.pack, where.offset, where.length)
                    .affected_rows() == 1) {
              break;
            }
            std::optional<BlobHash> fresh = RandomBlobKey();
            if (!fresh || attempt == 3) return false;
            key = *fresh;
          }
          if (key != hash) rekeyed[hash] = key;
        }
        for (const StoredBlock& blk : blocks) {
          const BlockDescription& d = blk.record.description;
          auto it = rekeyed.find(blk.blob);
          const BlobHash& key = it == rekeyed.end() ? blk.blob : it->second;
          tx.exec_prepared("insert_block", blk.content, blk.seq, d.raw_length, d.sent_length,
                           static_cast<int64_t>(d.weak_checksum),
                           pqxx::binarystring(d.md5.data(), d.md5.size()),
                           static_cast<int64_t>(d.byte_sum),
                           static_cast<int64_t>(d.sent_weak_checksum), blk.record.file_offset,
                           Key(key));
        }
        return true;
      },
      durable);
  if (ok && rekeyed_out) *rekeyed_out = std::move(rekeyed);
  return ok;
}

}  // namespace nimbal::server::shared
