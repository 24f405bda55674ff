// The caller's side of a restore against the reference server: a server
// folder and a running nimbal-server, an account, files put on it as a
// backup puts them (compressed, encrypted, whole or as deltas), and the real
// NimbalEClient started on an exchange folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry/run_context.h"
#include "engine/protocol/coding.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/block_compression.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "server/store/embedded/database.h"
#include "server/test_client.h"
#include "server/wire.h"
#include "tests/testing/process.h"
#include "tests/testing/reference_server.h"

namespace nimbal::testing {

inline constexpr char kListTime[] = "07-15-2008 14:03:09";
inline constexpr size_t kBlock = 30720;

// The Windows form of a host path under drive C (mapped to "/").
inline std::string Win(const std::string& host) {
  std::string out = "C:" + host;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// One file version to put on the server.
struct SeedFile {
  std::string path;  // Windows form
  std::string content;
  bool stored = false;  // blocks not compressed (an already-compressed type)
  std::string mtime = kListTime;
};

class RestoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ReferenceServerProcess::Built()) GTEST_SKIP() << "nimbal-server is not built";
    program_.Write("UserName.txt", "ann");
    ASSERT_NO_FATAL_FAILURE(server_.Init());
    TrustServer(program_);
    ASSERT_NO_FATAL_FAILURE(server_.AddAccount("ann", "secret"));
    StartServer();
  }
  void TearDown() override { server_.Stop(); }

  int Admin(const std::vector<std::string>& args) { return server_.Admin(args); }
  void StartServer() {
    server_.Start();
    port_ = server_.port();
  }

  static std::string Int(int32_t v) {
    std::string s;
    coding::PutInt32(&s, v);
    return s;
  }

  std::string Encrypt(CBlockCipher& cipher, const std::string& bytes) {
    CipherBuffer out;
    size_t n = 0;
    EXPECT_EQ(cipher.EncryptBlockAES(bytes.data(), bytes.size(), &out, &n), 0);
    return std::string(reinterpret_cast<const char*>(out.get()), n);
  }

  std::string BlockBytes(CBlockCipher& cipher, const std::string& piece, bool stored) {
    if (stored) return Encrypt(cipher, piece);
    std::string z(CompressionCapacity(piece.size()), '\0');
    size_t n = z.size();
    EXPECT_EQ(CompressBlock(piece.data(), piece.size(), z.data(), &n), kCompressionOk);
    z.resize(n);
    return Encrypt(cipher, z);
  }

  // Puts the files on the server as one backup set. A path the server holds
  // already goes as a delta: blocks equal to those of the version before
  // (whole blocks at the same place) are named, the rest sent as literals.
  void Seed(const std::vector<SeedFile>& files, CBlockCipher& cipher,
            const std::string& key_message = server::testing::DefaultKeyMessage()) {
    using namespace server;
    server::testing::TestClient c;
    ASSERT_TRUE(c.Connect(port_, server_dir_ / "rootcert.pem"));
    auto login = c.Login("ann", "secret", key_message, "12345");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, kStatusSuccess);
    std::vector<std::string> paths;
    for (const SeedFile& f : files) paths.push_back(f.path);
    ASSERT_TRUE(c.Write(Int(kCommandFilePathsBackup) + server::testing::PackOrderA({})));
    ASSERT_TRUE(c.ReadInt32());
    ASSERT_TRUE(c.Write(std::string("02-03-2008 09:05:07\0", 20)));
    ASSERT_TRUE(c.Write(server::testing::PackOrderB(paths)));
    auto statuses = c.ReadBytes(files.size() * BackedUpStatusRecord::kEncodedSize);
    ASSERT_TRUE(statuses);
    for (size_t i = 0; i < files.size(); ++i) {
      const SeedFile& f = files[i];
      FileHeaderRecord header;
      header.creation_time = f.mtime;
      header.modification_time = f.mtime;
      header.file_size = static_cast<int64_t>(f.content.size());
      header.no_compression = f.stored;
      std::string out = Int(kCommandFileHeader);
      header.EncodeTo(&out);
      bool delta = BackedUpStatusRecord::DecodeFrom(statuses->data() + 64 * i).earlier_version;
      if (delta) {
        auto count = c.ReadInt32();
        ASSERT_TRUE(count);
        ASSERT_TRUE(c.ReadBytes(static_cast<size_t>(*count) * ChecksumRecord::kEncodedSize));
      } else {
        out += Int(kCommandFullData);
      }
      const std::string& before = held_[f.path];
      for (size_t at = 0; at < f.content.size(); at += kBlock) {
        std::string piece = f.content.substr(at, kBlock);
        bool same = delta && piece.size() == kBlock && before.size() >= at + kBlock &&
                    before.compare(at, kBlock, piece) == 0;
        std::string data = same ? "" : BlockBytes(cipher, piece, f.stored);
        BlockDescription d;
        d.raw_length = static_cast<int32_t>(piece.size());
        d.sent_length = static_cast<int32_t>(data.size());
        if (!delta) {
          out += Int(static_cast<int32_t>(data.size())) + data;
          BlockRecord{d, static_cast<int64_t>(at)}.EncodeTo(&out);
        } else if (same) {
          DeltaRecord r;
          r.block_id = static_cast<int32_t>(at / kBlock) + 1;
          r.file_offset = static_cast<int64_t>(at);
          r.EncodeTo(&out);
        } else {
          DeltaRecord r;
          r.block_id = DeltaRecord::kLiteral;
          r.file_offset = static_cast<int64_t>(at);
          r.description = d;
          r.EncodeTo(&out);
          out += Int(static_cast<int32_t>(data.size())) + data;
        }
      }
      if (delta) {
        out.append(DeltaRecord::kEncodedSize, '\0');
      } else {
        out += Int(kEndMarker);
      }
      ASSERT_TRUE(c.Write(out));
      held_[f.path] = f.content;
    }
    ASSERT_TRUE(c.WriteInt32(kCommandEndSession));
    EXPECT_TRUE(c.ServerClosed());
  }

  // A cipher as a backup of a default-key account uses it.
  static std::unique_ptr<CBlockCipher> DefaultKeyCipher() { return std::make_unique<CBlockCipher>(); }

  // DLLInput.txt for the server, or for a relay in front of it.
  void WriteInput(const std::string& key_choice = "DEF", int port = 0) {
    InputLines in;
    in.key_choice = key_choice;
    exchange_.Write("DLLInput.txt", InputText(std::to_string(port ? port : port_), in));
  }

  // restore.txt: path/version/size/time/ per entry.
  void WriteList(const std::vector<std::pair<std::string, int>>& entries,
                 const std::map<std::string, size_t>& sizes = {}) {
    std::string text;
    for (const auto& [path, version] : entries) {
      auto s = sizes.find(path);
      text += path + "/" + std::to_string(version) + "/" +
              std::to_string(s == sizes.end() ? 0 : s->second) + "/" + kListTime + "/\r\n";
    }
    exchange_.Write("restore.txt", text);
  }

  void WriteDestination(int mode, const std::string& destination = "",
                        const std::string& base = "") {
    exchange_.Write("restdestdir.txt", "0\r\n" + std::to_string(mode) + "\r\n" + destination +
                                           "\r\n" + base + "\r\n");
  }

  // The engine trusts the root certificate of its program folder.
  void TrustServer(const TempDir& program) {
    program.Write("rootcert.pem", server_dir_.Read("rootcert.pem"));
  }

  ProcessResult RunRestore(const std::string& key_choice = "DEF", int port = 0) {
    WriteInput(key_choice, port);
    std::filesystem::remove(exchange_ / "DLLOutput.txt");
    ProcessResult r =
        RunNimbalEClient("3<" + exchange_.path() + ">", Env(program_.path()), server_dir_.path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // The engine's environment: its own program and runtime folders, and the
  // pauses between reconnections shortened.
  std::map<std::string, std::string> Env(const std::string& program) {
    return EngineEnv(program, runtime_.path());
  }

  std::string Output() { return exchange_.Read("DLLOutput.txt"); }
  std::string Account(const std::string& name) { return program_.Read("NimbalEann/" + name); }

  // The text of the newest session log of the account.
  std::string SessionLog() {
    std::string newest;
    std::filesystem::file_time_type when{};
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(program_ / "NimbalEann/Session", ec)) {
      if (newest.empty() || e.last_write_time() >= when) {
        newest = e.path().string();
        when = e.last_write_time();
      }
    }
    std::ifstream in(newest, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir program_;
  TempDir exchange_;
  TempDir runtime_;
  ReferenceServerProcess server_;
  const TempDir& server_dir_ = server_.dir();
  TempDir files_;
  int port_ = 0;
  std::map<std::string, std::string> held_;  // the last version put, by path
};

}  // namespace nimbal::testing
