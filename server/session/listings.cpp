// Listings: the backup set (604, 605), the remote content (800) and the
// versions of one file (606).
#include "engine/protocol/coding.h"
#include "server/session/session.h"

namespace nimbal::server {

bool Session::BackupSetList(bool raw) {
  bool mode2 = false;
  // List mode 2 sends two numbers after the code; no other mode sends
  // anything. The client writes them with the code, so they are normally
  // here already (WaitReadable answers at once); a client that writes them
  // apart is waited for a while.
  if (!raw && conn_->WaitReadable(server_->config().list_wait_ms)) {
    int32_t a = 0, b = 0;
    if (!conn_->ReadInt32(&a) || !conn_->ReadInt32(&b)) return false;
    mode2 = true;
  }
  std::vector<ListingEntry> entries = db_->LatestVersions(account_->id);
  Log("cmd=%d%s files=%zu", raw ? 604 : 605, mode2 ? " mode=2" : "", entries.size());
  if (entries.empty()) return conn_->WriteInt32(0);
  std::string plain;
  for (const ListingEntry& e : entries) {
    plain += e.path + "/" + std::to_string(e.version) + "/" + std::to_string(e.size) + "/" +
             e.modification_time + "|";
    plain.push_back('\0');
  }
  if (plain.size() > static_cast<size_t>(INT32_MAX)) return false;
  std::string packed = CompressList(plain);
  std::string out;
  coding::PutInt32(&out, static_cast<int32_t>(plain.size()));
  if (mode2) coding::PutInt32(&out, static_cast<int32_t>(entries.size()));
  coding::PutInt32(&out, static_cast<int32_t>(packed.size()));
  out += packed;
  return conn_->Write(out);
}

bool Session::RemoteContent() {
  std::vector<ListingEntry> entries = db_->LatestVersions(account_->id);
  Log("cmd=800 files=%zu", entries.size());
  if (entries.empty()) return conn_->WriteInt32(0);
  std::string plain;
  for (const ListingEntry& e : entries) {
    plain += e.path + "/" + std::to_string(e.version) + "/" + std::to_string(e.size) + "/" +
             e.modification_time + "/";
    plain.push_back('\0');
  }
  std::string packed = CompressList(plain);
  std::string out;
  coding::PutInt32(&out, static_cast<int32_t>(entries.size()));
  coding::PutInt32(&out, static_cast<int32_t>(plain.size()));
  coding::PutInt32(&out, static_cast<int32_t>(packed.size()));
  out += packed;
  return conn_->Write(out);
}

bool Session::GetVersions() {
  int32_t len = 0;
  if (!conn_->ReadInt32(&len)) return false;
  if (len <= 0) {
    Log("cmd=606 without a path");
    return true;
  }
  if (len > kMaxPathBytes) {
    Log("cmd=606 path length %d out of range", len);
    return false;
  }
  std::string path(static_cast<size_t>(len), '\0');
  if (!conn_->ReadExact(path.data(), path.size())) return false;
  path = TextUpToNul(path);
  std::string text;
  for (const VersionRecord& v : db_->Versions(account_->id, path)) {
    text += std::to_string(v.version) + "/" + std::to_string(v.size) + "/" +
            v.modification_time + "\n";
  }
  Log("cmd=606 path=%s bytes=%zu", path.c_str(), text.size());
  std::string out;
  coding::PutInt32(&out, static_cast<int32_t>(text.size()));
  out += text;
  return conn_->Write(out);
}

}  // namespace nimbal::server
