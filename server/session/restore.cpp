// Restore (601): the blocks of each asked version, as stored.
#include <cstdlib>

#include "engine/protocol/coding.h"
#include "server/session/session.h"

namespace nimbal::server {

bool Session::Restore() {
  int32_t count = 0;
  std::string plain;
  ListHold hold;
  if (!ReadPackedList(true, &count, &plain, false, &hold)) return false;
  NulList fields(std::move(plain), static_cast<size_t>(count) * 2);
  Log("cmd=601 files=%d", count);
  std::string out;
  std::string blob;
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
    bool ok = db_->ForEachBlock(v->content, [&](const StoredBlock& b) {
      std::optional<BlobLocation> where = db_->FindBlob(b.blob);
      if (!where || !db_->ReadBlob(*where, &blob)) {
        Log("cmd=601 path=%s version %d: block %d unreadable", path.c_str(), v->version, b.seq);
        return false;
      }
      RestoreBlockHeader{b.record.description.raw_length, static_cast<int32_t>(blob.size())}
          .EncodeTo(&out);
      out.append(blob);
      if (out.size() >= kWriteChunk) {
        if (!conn_->Write(out)) return false;
        out.clear();
      }
      return true;
    });
    if (!ok) return false;  // the client deletes the partial file and asks again
    RestoreBlockHeader{0, 0}.EncodeTo(&out);
    Log("cmd=601 path=%s version=%d sent", path.c_str(), v->version);
  }
  return conn_->Write(out);
}

}  // namespace nimbal::server
