// Where restored files go: the restore list's paths (restore.txt) and the
// destination settings (restdestdir.txt: the mode, the folder, the base
// folder of the folder-relative form), through the restore engine as the
// restore command calls it, one file after the other. The server answers
// each file with one small block.
//
// The drives are folders of a private sandbox (C: and D:, and the share
// \\srv\docs). Below the chosen destination lie two symbolic links to a
// folder outside it, where a restore below the destination must never
// write. Whatever the paths and settings, a restore below a chosen
// destination (modes 1 and 4) writes nothing outside it, and no file but the
// restored ones (under their own or their versioned name) is left anywhere.
//
// Input: the mode line of restdestdir.txt (up to a zero byte), one byte
// choosing the destination folder, the base folder (up to a zero byte),
// then restore.txt.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "engine/entry/run_context.h"
#include "engine/protocol/coding.h"
#include "engine/restore/restore_block_header.h"
#include "engine/restore/restore_engine.h"
#include "engine/restore/restore_list.h"
#include "engine/restore/restore_paths.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/transfer_progress.h"
#include "engine/transport/testing/fake_connection.h"
#include "platform/crypto/aes_cipher.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace fs = std::filesystem;

namespace {

// At most this many files of one list are restored (the rest are parsed).
constexpr size_t kMaxFiles = 4;

struct Sandbox {
  nimbal::testing::TempDir root;
  fs::path c, d, share, escape, exchange;

  Sandbox() {
    fs::path r = root.path();
    c = r / "c";
    d = r / "d";
    share = r / "share";
    escape = r / "escape";
    exchange = r / "exchange";
    fs::create_directories(exchange);
    // Read once by the process, before anything maps a path.
    setenv("NIMBAL_DRIVES", ("C=" + c.string() + ";D=" + d.string()).c_str(), 1);
    setenv("NIMBAL_SHARES", ("//srv/docs=" + share.string()).c_str(), 1);
  }

  void Reset() {
    std::error_code ec;
    for (const fs::path& p : {c, d, share, escape}) fs::remove_all(p, ec);
    for (const fs::path& p : {c / "dest" / "C", d, share, escape}) fs::create_directories(p);
    // Links a path from the server could try to walk through.
    fs::create_directory_symlink(escape, c / "dest" / "C" / "trap");
    fs::create_directory_symlink(escape, c / "dest" / "trap");
  }
};

Sandbox& TheSandbox() {
  static Sandbox sandbox;
  return sandbox;
}

std::unique_ptr<nimbal::CBlockCipher> FastCipher() {
  return std::make_unique<nimbal::CBlockCipher>(nimbal::platform::crypto::AesCipher::Create(1));
}

// The server's answer to one file: not compressed, one block, the end.
std::string OneBlockAnswer() {
  static const std::string answer = [] {
    auto cipher = FastCipher();
    const std::string content = "restored";
    nimbal::CipherBuffer out;
    size_t n = 0;
    FUZZ_CHECK(cipher->EncryptBlockAES(content.data(), content.size(), &out, &n) == 0);
    std::string reply;
    nimbal::coding::PutInt32(&reply, 1);
    nimbal::RestoreBlockHeader{static_cast<int32_t>(content.size()), static_cast<int32_t>(n)}
        .EncodeTo(&reply);
    reply.append(reinterpret_cast<const char*>(out.get()), n);
    nimbal::RestoreBlockHeader{0, 0}.EncodeTo(&reply);
    return reply;
  }();
  return answer;
}

// The name a file of a server path has on the host: its last component.
std::string LastComponent(const std::string& path) {
  size_t at = path.rfind('\\');
  return at == std::string::npos ? path : path.substr(at + 1);
}

bool Below(const fs::path& path, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  Sandbox& box = TheSandbox();
  box.Reset();
  nimbal::EncryptionKeyMode = 0;

  FuzzInput in(data, size);
  std::string mode_line = in.UntilZero();
  static const char* const kDestinations[] = {"C:\\dest", "C:\\dest\\", "C:\\dest\\new", "",
                                              "C:\\dest\\C"};
  const std::string destination = kDestinations[in.Byte() % 5];
  std::string base = in.UntilZero();
  std::string list_text = in.Rest();
  auto no_newline = [](std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char ch) { return ch == '\r' || ch == '\n'; }),
            s.end());
    return s;
  };
  mode_line = no_newline(mode_line);
  base = no_newline(base);
  const std::string exchange = box.exchange.string();
  auto write = [&](const char* name, const std::string& text) {
    FILE* f = std::fopen((box.exchange / name).c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  write("restdestdir.txt", "0\r\n" + mode_line + "\r\n" + destination + "\r\n" + base + "\r\n");
  write("restore.txt", list_text);

  nimbal::RestoreList list;
  nimbal::ParseRestoreFileNimbalE(exchange, &list);
  auto settings = nimbal::ReadRestoreDestination(exchange);
  FUZZ_CHECK(settings.has_value());
  const bool below_destination =
      !destination.empty() &&
      (settings->mode == nimbal::kRestoreMirror || settings->mode == nimbal::kRestoreRelative);

  std::set<std::string> names;  // the names a restored file may have
  for (size_t i = 0; i < list.size() && i < kMaxFiles; ++i) {
    const int32_t version = nimbal::TextToInt(list.versions[i]);
    names.insert(LastComponent(list.paths[i]));
    names.insert(LastComponent(nimbal::VersionedPath(list.paths[i], version)));
    nimbal::transport::testing::FakeConnection server;
    server.input = OneBlockAnswer();
    nimbal::protocol::CProtocolClient client(&server);
    nimbal::CRestoreEngine engine(&client);
    engine.SetCipherFactory(FastCipher);
    std::string path = list.paths[i];
    std::string final_path;
    int64_t restored = 0;
    nimbal::QuietProgress progress;
    (void)engine.DoFullRestore(&final_path, &path, "ann", "DEF", version, &restored,
                               "07-15-2008 14:03:09", exchange, &progress);
    (void)engine.TakeCommits(true);
  }

  // What the restores left, walked without following links.
  const fs::path dest_folder = box.c / "dest";
  for (const fs::path& drive : {box.c, box.d, box.share, box.escape}) {
    for (auto it = fs::recursive_directory_iterator(drive); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_symlink() || it->is_directory()) continue;
      const fs::path& p = it->path();
      if (!names.count(p.filename().string())) {
        std::fprintf(stderr, "unexpected file %s\n", p.c_str());
        FUZZ_CHECK(names.count(p.filename().string()));
      }
      if (below_destination && !Below(p, dest_folder)) {
        std::fprintf(stderr, "restored outside the destination: %s\n", p.c_str());
        FUZZ_CHECK(Below(p, dest_folder));
      }
    }
  }
  return 0;
}
