// A caller's view of a backup: a folder tree under drive C, the reference
// server started as its operator starts it, the lists built by commands 2
// and 13, NimbalEClient started with command 1, and a reader of what the
// server holds of each file, decrypted and uncompressed here.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry/run_context.h"
#include "engine/protocol/coding.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/block_compression.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "server/test_client.h"
#include "tests/testing/process.h"
#include "tests/testing/reference_server.h"

namespace nimbal::testing {

inline constexpr int32_t kRestoreFile = 601;
inline constexpr int32_t kEndSession = 444;
inline constexpr int32_t kNothingHeld = -1;
inline constexpr int32_t kStoredUncompressed = 1;

class BackupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ReferenceServerProcess::Built()) GTEST_SKIP() << "nimbal-server is not built";
    ASSERT_NO_FATAL_FAILURE(server_.Init());
    ASSERT_NO_FATAL_FAILURE(server_.AddAccount("ann", "secret", quota_));
    StartServer("127.0.0.1:0");
    program_.Write("UserName.txt", "ann");
    std::filesystem::copy_file(server_.RootCertFile(), program_ / "rootcert.pem");
    connect_port_ = port_;
  }
  void TearDown() override { StopServer(); }

  int Admin(const std::vector<std::string>& args) { return server_.Admin(args); }
  void StartServer(const std::string& listen) {
    server_.Start(listen);
    port_ = server_.port_text();
  }
  void StopServer() { server_.Stop(); }
  void KillServer() { server_.Kill(); }

  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> extra = {
        {"NIMBAL_DRIVES", "C=" + drive_c_.path() + ";D=" + drive_d_.path()}, {"TZ", "UTC"}};
    if (!shares_.empty()) extra["NIMBAL_SHARES"] = shares_;
    return EngineEnv(program_.path(), runtime_.path(), extra, wait_percent_);
  }

  void WriteInput(const std::string& key_choice = "DEF") {
    InputLines in;
    in.key_choice = key_choice;
    exchange_.Write("DLLInput.txt", InputText(connect_port_, in));
  }

  ProcessResult Engine(const std::string& command_text, int timeout_ms = 240000) {
    ProcessResult r = RunNimbalEClient(command_text, Env(), server_dir_.path(), timeout_ms);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // Command 2 (the server's list of the backup set into Backupfile.txt) and
  // command 13 (the lists from the selection pairs), then the lists copied
  // into the exchange folder as the caller does.
  void BuildLists(const std::vector<std::string>& selection_pairs) {
    std::string pairs;
    for (const std::string& line : selection_pairs) pairs += line + "\r\n";
    WriteInput();
    std::string text = exchange_.Read("DLLInput.txt");
    // Mode 1 of the input: three numbers after the machine number ask for
    // the file list with its count.
    InputLines with_numbers;
    with_numbers.backup_set_numbers = true;
    exchange_.Write("DLLInput.txt", InputText(connect_port_, with_numbers));
    std::filesystem::remove(program_ / "NimbalEann/Backupfile.txt");
    Engine("2<" + exchange_.path() + ">");
    exchange_.Write("DLLInput.txt", text);
    program_.Write("NimbalEann/DLLInput.txt", pairs);
    Engine("13");
    ASSERT_EQ(program_.Read("NimbalEann/DLLOutput.txt"), "1\r\n");
    exchange_.Write("ToBackup.txt", program_.Read("NimbalEann/ToBackup.txt"));
    exchange_.Write("notToBackup.txt", program_.Read("NimbalEann/notToBackup.txt"));
  }

  // Command 1 with this test's exchange folder; DLLOutput.txt removed first.
  ProcessResult Backup() {
    WriteInput();
    std::filesystem::remove(exchange_ / "DLLOutput.txt");
    return Engine("1<" + exchange_.path() + ">");
  }

  std::string Output() const { return exchange_.Read("DLLOutput.txt"); }
  bool HasOutput() const { return std::filesystem::exists(exchange_ / "DLLOutput.txt"); }
  std::string Account(const std::string& name) const {
    return program_.Read("NimbalEann/" + name);
  }
  void WriteAccount(const std::string& name, const std::string& text) {
    program_.Write("NimbalEann/" + name, text);
  }
  std::string Trace() const { return Account("ITraceFile.txt"); }
  bool Traced(const std::string& text) const { return Trace().find(text) != std::string::npos; }
  void SetRegistry(const std::string& key, const std::string& value) {
    std::string ini = program_.Read("UserName.ini");
    if (ini.empty()) ini = "[Registry]\r\n";
    ini += key + "=" + value + "\r\n";
    program_.Write("UserName.ini", ini);
  }
  std::string Registry(const std::string& key) const {
    std::string ini = "\n" + program_.Read("UserName.ini");
    std::string needle = "\n" + key + "=";
    size_t at = ini.rfind(needle);
    if (at == std::string::npos) return "(missing)";
    size_t start = at + needle.size();
    return ini.substr(start, ini.find_first_of("\r\n", start) - start);
  }

  // The session logs of the account's backups, oldest first (restores
  // write their own, which are left out).
  std::vector<std::string> SessionLogNames() const {
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(program_ / "NimbalEann/Session", ec)) {
      std::string name = e.path().filename().string();
      if (name.rfind("Restore", 0) == 0) continue;
      found.emplace_back(e.last_write_time(), name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(f.second);
    return names;
  }
  // The newest backup session log's text, with its time stamps kept.
  std::string SessionLog() const {
    std::vector<std::string> names = SessionLogNames();
    return names.empty() ? "" : Account("Session/" + names.back());
  }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // A file below drive C with these bytes.
  void MakeFile(const std::string& relative, const std::string& bytes) {
    drive_c_.Write(relative, bytes);
  }
  // Bytes that do not compress, of a given size, from a seed.
  static std::string Noise(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      out[i] = static_cast<char>(x);
    }
    return out;
  }
  // Text that compresses well.
  static std::string Text(size_t size, const std::string& word) {
    std::string out;
    while (out.size() < size) out += word + " " + std::to_string(out.size()) + "\n";
    out.resize(size);
    return out;
  }

  // What the server holds of versions of files, read back with one 601 and
  // decrypted and uncompressed here; nullopt for a version it does not hold.
  // Command 3 of the given versions of the files into D:\restore, each in
  // a folder named by its drive and its own folders below it; the restored
  // bytes per path ("" when the file did not come back).
  std::map<std::string, std::string> RestoreFiles(
      const std::vector<std::pair<std::string, int>>& items) {
    std::string list;
    for (const auto& [path, version] : items) {
      list += path + "/" + std::to_string(version) + "/0/03-10-2008 09:05:07/\r\n";
    }
    std::filesystem::remove_all(drive_d_ / "restore");
    std::filesystem::create_directories(drive_d_ / "restore");
    exchange_.Write("restore.txt", list);
    exchange_.Write("restdestdir.txt", "0\r\n1\r\nD:\\restore\r\n\r\n");
    WriteInput();
    std::filesystem::remove(exchange_ / "DLLOutput.txt");
    Engine("3<" + exchange_.path() + ">");
    EXPECT_EQ(Output(), "402\r\n") << Trace().substr(Trace().size() > 4000 ? Trace().size() - 4000 : 0);
    std::map<std::string, std::string> restored;
    for (const auto& item : items) {
      std::string relative = "restore/C" + item.first.substr(2);
      for (char& c : relative) {
        if (c == '\\') c = '/';
      }
      restored[item.first] =
          std::filesystem::exists(drive_d_ / relative) ? drive_d_.Read(relative) : "";
    }
    return restored;
  }

  std::vector<std::optional<std::string>> StoredFiles(
      const std::vector<std::pair<std::string, int>>& items) {
    std::vector<std::optional<std::string>> out;
    server::testing::TestClient c;
    EXPECT_TRUE(c.Connect(std::atoi(port_.c_str()), server_dir_ / "rootcert.pem"));
    auto login = c.Login("ann", "secret", server::testing::DefaultKeyMessage(), "12345");
    EXPECT_TRUE(login && login->status == 402);
    if (!login || login->status != 402) return out;
    std::vector<std::string> texts;
    for (const auto& [path, version] : items) {
      texts.push_back(path);
      texts.push_back(std::to_string(version));
    }
    std::string req;
    coding::PutInt32(&req, kRestoreFile);
    std::string packed = server::testing::PackOrderB(texts);
    coding::EncodeFixed32(packed.data(), static_cast<uint32_t>(items.size()));
    req += packed;
    EXPECT_TRUE(c.Write(req));
    CBlockCipher cipher;
    for (const auto& item : items) {
      auto flag = c.ReadInt32();
      if (!flag) {
        ADD_FAILURE() << "restore cut short at " << item.first;
        return out;
      }
      if (*flag == kNothingHeld) {
        out.emplace_back(std::nullopt);
        continue;
      }
      std::string content;
      while (true) {
        auto plain = c.ReadInt32();
        auto len = c.ReadInt32();
        if (!plain || !len) {
          ADD_FAILURE() << "restore cut short in " << item.first;
          return out;
        }
        if (*plain == 0 && *len == 0) break;
        auto data = c.ReadBytes(static_cast<size_t>(*len));
        if (!data) return out;
        CipherBuffer decrypted;
        size_t decrypted_length = 0;
        (void)cipher.DecryptBlockAES(data->data(), data->size(), &decrypted, &decrypted_length);
        if (decrypted == nullptr) {
          ADD_FAILURE() << "a stored block of " << item.first << " does not decrypt";
          content += "<undecryptable>";
          continue;
        }
        if (*flag == kStoredUncompressed) {
          content.append(reinterpret_cast<const char*>(decrypted.get()), decrypted_length);
        } else {
          std::string block(static_cast<size_t>(*plain), '\0');
          if (UncompressBlock(decrypted.get(), decrypted_length, block.data(), block.size()) !=
              kCompressionOk) {
            ADD_FAILURE() << "a stored block of " << item.first << " does not uncompress";
          }
          content += block;
        }
      }
      out.emplace_back(std::move(content));
    }
    (void)c.WriteInt32(kEndSession);
    return out;
  }
  std::optional<std::string> Stored(const std::string& path, int version) {
    std::vector<std::optional<std::string>> got = StoredFiles({{path, version}});
    return got.empty() ? std::nullopt : got[0];
  }

  ReferenceServerProcess server_;
  const TempDir& server_dir_ = server_.dir();
  TempDir program_;
  TempDir exchange_;
  TempDir runtime_;
  TempDir drive_c_;
  TempDir drive_d_;  // where restores go
  std::string quota_ = "5G";
  std::string wait_percent_ = "2";
  // Network shares the engine may connect (NIMBAL_SHARES), when set.
  std::string shares_;
  std::string port_;          // the server's
  std::string connect_port_;  // where the engine connects (the server or a relay)
};

}  // namespace nimbal::testing
