// The restore of one file as the engine receives it: the flag, then blocks
// (an 8-byte header and the cipher's output) up to the end header. The
// harness plays the server: it encrypts the blocks it is given, as the
// server holds them, and lets the fuzzer change headers or take over the
// stream at a chosen point.
//
// Whatever arrives, a restore that fails leaves the file that was there as
// it was and nothing beside it, and one that succeeds leaves exactly the
// bytes the blocks carried.
//
// Input: one byte for the flag (0 compressed, 1 not, 2 "nothing follows"),
// then block specifications until the input ends:
//   0  a block: two bytes of length L, then L bytes of content;
//   1  a block whose header lengths are changed: two int32 added to the
//      plain and data lengths, then one byte of length L and L bytes;
//   2  the rest of the input goes to the engine as it stands.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "engine/entry/run_context.h"
#include "engine/protocol/coding.h"
#include "engine/restore/restore_block_header.h"
#include "engine/restore/restore_engine.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/block_compression.h"
#include "engine/transfer/transfer_progress.h"
#include "engine/transport/testing/fake_connection.h"
#include "platform/crypto/aes_cipher.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;

namespace {

constexpr char kOldContent[] = "the content before the restore";

std::string Win(const std::string& host) {
  std::string out = "C:" + host;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::unique_ptr<nimbal::CBlockCipher> FastCipher() {
  return std::make_unique<nimbal::CBlockCipher>(nimbal::platform::crypto::AesCipher::Create(1));
}

std::string Encrypt(const std::string& bytes) {
  static auto cipher = FastCipher();  // the default key, as for "DEF" accounts
  nimbal::CipherBuffer out;
  size_t n = 0;
  FUZZ_CHECK(cipher->EncryptBlockAES(bytes.data(), bytes.size(), &out, &n) == 0);
  return std::string(reinterpret_cast<const char*>(out.get()), n);
}

std::string Compress(const std::string& bytes) {
  std::string out(nimbal::CompressionCapacity(bytes.size()), '\0');
  size_t n = out.size();
  FUZZ_CHECK(nimbal::CompressBlock(bytes.data(), bytes.size(), out.data(), &n) ==
             nimbal::kCompressionOk);
  out.resize(n);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  static nimbal::testing::TempDir exchange;
  static nimbal::testing::TempDir files;
  static const bool ready = [] {
    exchange.Write("restdestdir.txt", "0\r\n3\r\n\r\n\r\n");  // in place
    return true;
  }();
  (void)ready;
  nimbal::EncryptionKeyMode = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(files.path())) {
    std::filesystem::remove_all(e.path(), ec);
  }
  files.Write("a.txt", kOldContent);

  FuzzInput in(data, size);
  uint8_t flag_choice = in.Byte() % 3;
  int32_t flag = flag_choice == 2 ? nimbal::kRestoreNothingFollows : flag_choice;
  std::string reply;
  nimbal::coding::PutInt32(&reply, flag);
  std::string expected;
  bool exact = true;  // every block well-formed: the result is known
  bool raw_tail = false;
  while (!in.empty()) {
    uint8_t kind = in.Byte() % 3;
    if (kind == 2) {
      reply += in.Rest();
      raw_tail = true;
      exact = false;
      break;
    }
    int32_t plain_delta = 0;
    int32_t data_delta = 0;
    std::string content;
    if (kind == 0) {
      size_t n = in.Byte();
      n |= static_cast<size_t>(in.Byte() & 0x7F) << 8;
      content = in.Bytes(n);
    } else {
      plain_delta = in.Int32();
      data_delta = in.Int32();
      content = in.Piece();
      if (plain_delta != 0 || data_delta != 0) exact = false;
    }
    if (content.empty()) continue;  // an empty block would read as the end
    std::string sent = Encrypt(flag == 0 ? Compress(content) : content);
    nimbal::RestoreBlockHeader header{
        static_cast<int32_t>(static_cast<uint32_t>(content.size()) + static_cast<uint32_t>(plain_delta)),
        static_cast<int32_t>(static_cast<uint32_t>(sent.size()) + static_cast<uint32_t>(data_delta))};
    header.EncodeTo(&reply);
    reply += sent;
    expected += content;
  }
  if (!raw_tail) nimbal::RestoreBlockHeader{0, 0}.EncodeTo(&reply);

  nimbal::transport::testing::FakeConnection server;
  server.input = reply;
  nimbal::protocol::CProtocolClient client(&server);
  nimbal::CRestoreEngine engine(&client);
  engine.SetCipherFactory(FastCipher);
  std::string path = Win(files / "a.txt");
  std::string final_path;
  int64_t restored = 0;
  nimbal::QuietProgress progress;
  int32_t r = engine.DoFullRestore(&final_path, &path, "ann", "DEF", 3, &restored,
                                   "07-15-2008 14:03:09", Win(exchange.path()), &progress);
  std::vector<std::pair<uint64_t, bool>> commits = engine.TakeCommits(true);

  // Nothing but the file itself is left in its folder.
  for (const auto& e : std::filesystem::directory_iterator(files.path())) {
    FUZZ_CHECK(e.path().filename() == "a.txt");
  }
  std::string now = ReadFile(files / "a.txt");
  if (r != nimbal::kRestoreOk || flag == nimbal::kRestoreNothingFollows) {
    FUZZ_CHECK(now == kOldContent);
    return 0;
  }
  for (const auto& [ticket, ok] : commits) FUZZ_CHECK(ok);
  if (exact) FUZZ_CHECK(now == expected);
  return 0;
}
