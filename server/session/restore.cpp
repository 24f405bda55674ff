// Restore (601): the blocks of each asked version, as stored.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/protocol/coding.h"
#include "server/session/session.h"

namespace nimbal::server {
namespace {

// Blobs of a file mostly lie one after another in a pack: those that do are
// read together, up to this many bytes, instead of one read per block.
constexpr int64_t kReadRunBytes = 1 << 20;
// Files whose look-ups share one read transaction of the store.
constexpr int32_t kFilesPerRead = 256;

// The blocks of a file waiting to be sent, whose blobs all lie in one
// stretch of one pack.
class ReadRun {
 public:
  // Whether the blob can join the run (the run's stretch stays within
  // kReadRunBytes); an empty run takes any blob.
  [[nodiscard]] bool Takes(const BlobLocation& where) const {
    if (pieces_.empty()) return true;
    const int64_t end = std::max(end_, where.offset + where.length);
    return where.pack == pack_ && where.offset >= start_ && where.offset <= end_ &&
           end - start_ <= kReadRunBytes;
  }

  void Add(const StoredBlock& block, const BlobLocation& where) {
    if (pieces_.empty()) {
      pack_ = where.pack;
      start_ = where.offset;
      end_ = where.offset;
    }
    end_ = std::max(end_, where.offset + where.length);
    pieces_.push_back({block.seq, block.record.description.raw_length, where.offset - start_,
                       where.length});
  }

  [[nodiscard]] bool empty() const { return pieces_.empty(); }

  // Reads the stretch and appends each block's header and bytes to out.
  // False when the stretch cannot be read whole; *failed_seq then names the
  // run's first block.
  [[nodiscard]] bool ReadInto(BlockStore& blocks, std::string* buffer, std::string* out,
                              int32_t* failed_seq) {
    const BlobLocation stretch{pack_, start_, static_cast<int32_t>(end_ - start_)};
    if (!blocks.ReadBlob(stretch, buffer) ||
        buffer->size() != static_cast<size_t>(stretch.length)) {
      *failed_seq = pieces_.front().seq;
      return false;
    }
    for (const Piece& p : pieces_) {
      RestoreBlockHeader{p.raw_length, p.length}.EncodeTo(out);
      out->append(*buffer, static_cast<size_t>(p.at), static_cast<size_t>(p.length));
    }
    pieces_.clear();
    return true;
  }

 private:
  struct Piece {
    int32_t seq;
    int32_t raw_length;
    int64_t at;  // from the start of the stretch
    int32_t length;
  };
  std::vector<Piece> pieces_;
  int64_t pack_ = 0;
  int64_t start_ = 0;
  int64_t end_ = 0;
};

}  // namespace

bool Session::Restore() {
  int32_t count = 0;
  std::string plain;
  ListHold hold;
  if (!ReadPackedList(true, &count, &plain, false, &hold)) return false;
  NulList fields(std::move(plain), static_cast<size_t>(count) * 2);
  Log("cmd=601 files=%d", count);
  std::string out;
  std::string buffer;
  ReadRun run;
  // The blobs are held while they are read, as a transfer holds them: the
  // collector and the compaction of packs wait, so that no blob goes or
  // moves between the look-up of its place and the read.
  const bool held = db_->HoldsBlobs();
  if (!held) db_->HoldBlobs();
  struct LetGo {
    StoreConnection* db;
    bool held;
    ~LetGo() {
      if (!held) db->ReleaseBlobs();
    }
  } let_go{db_.get(), held};
  for (int32_t i = 0; i < count; ++i) {
    // The look-ups of many files share one read of the database, which is
    // let go now and then: while it lasts, the database's log cannot be
    // written back past it.
    if (i % kFilesPerRead == 0) db_->EndLookups();
    std::string path = 2 * static_cast<size_t>(i) < fields.size() ? fields[2 * i] : "";
    std::string vtext = 2 * static_cast<size_t>(i) + 1 < fields.size() ? fields[2 * i + 1] : "";
    char* end = nullptr;
    long version = std::strtol(vtext.c_str(), &end, 10);
    std::optional<VersionRecord> v;
    if (!vtext.empty() && end && *end == '\0' && version > 0 && version <= INT32_MAX) {
      v = db_->FindVersion(account_->id, path, static_cast<int32_t>(version));
    }
    if (!v) {
      Log("cmd=601 path=%s version=%s not held", path.c_str(), vtext.c_str());
      coding::PutInt32(&out, kRestoreNothingFollows);
      continue;
    }
    coding::PutInt32(&out, v->no_compression ? kRestoreUncompressed : kRestoreCompressed);
    int32_t failed_seq = -1;
    // Sends the blocks gathered so far, and the bytes once enough are due.
    auto flush = [&] {
      if (!run.empty() && !run.ReadInto(*db_, &buffer, &out, &failed_seq)) return false;
      if (out.size() >= kWriteChunk) {
        if (!conn_->Write(out)) return false;
        out.clear();
      }
      return true;
    };
    bool ok = db_->ForEachBlockAndBlob(v->content, [&](const StoredBlock& b,
                                                       const BlobLocation* where) {
      if (where == nullptr) {
        failed_seq = b.seq;
        return false;
      }
      if (!run.Takes(*where) && !flush()) return false;
      run.Add(b, *where);
      return true;
    });
    if (ok) ok = flush();
    if (!ok) {
      // The client deletes the partial file and asks again.
      if (failed_seq >= 0) {
        Log("cmd=601 path=%s version %d: block %d unreadable", path.c_str(), v->version,
            failed_seq);
      }
      return false;
    }
    RestoreBlockHeader{0, 0}.EncodeTo(&out);
    Log("cmd=601 path=%s version=%d sent", path.c_str(), v->version);
  }
  return conn_->Write(out);
}

}  // namespace nimbal::server
