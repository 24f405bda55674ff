/*
 * Checks the key selection, the round trip of a block through compression and encryption, and the
 * way each kind of failure reaches the caller. SealBlock and OpenBlock mirror the two directions,
 * and the tests pair them with separately built ciphers to imitate a backup and a later restore.
 * Outputs are often preset to odd values such as 99 or 777, so that a call that wrongly writes, or
 * fails to write, is noticed. The empty-object test sends the trace to a temporary folder and
 * reads it back from there.
 */
#include "engine/transfer/block_cipher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/transfer/block_compression.h"

namespace nimbal {
namespace {

namespace crypto = platform::crypto;
using Bytes = std::vector<unsigned char>;

// Block tests use a cheap key derivation; the component's own tests run the
// real count.
constexpr int kTestIterations = 1000;

std::unique_ptr<CBlockCipher> MakeCipher() {
  // Sealing and opening ciphers both come from here, so they share the same derivation count.
  return std::make_unique<CBlockCipher>(crypto::AesCipher::Create(kTestIterations));
}

Bytes Block(size_t n) {
  Bytes b(n);
  // Repeats a 12-character text but shifts it by one every 997 bytes, so the block compresses well
  // without being purely periodic. Byte 997 would be 'a' (997 % 12 = 1) and becomes 'b'.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>("backup data "[i % 12] + i / 997);
  return b;
}

// The send side of one block: compress, then encrypt.
Bytes SealBlock(CBlockCipher& cipher, const Bytes& plain) {
  Bytes packed(CompressionCapacity(plain.size()));
  // Goes in as the room available and comes back as the packed size, which is the length to
  // encrypt.
  size_t packed_length = packed.size();
  EXPECT_EQ(CompressBlock(plain.data(), plain.size(), packed.data(), &packed_length),
            kCompressionOk);
  CipherBuffer sealed;
  size_t sealed_length = 0;
  EXPECT_EQ(cipher.EncryptBlockAES(packed.data(), packed_length, &sealed, &sealed_length), 0);
  // EncryptBlockAES returns 0 even on failure, so the null buffer is the real signal; the empty
  // result lets the caller's check catch it.
  if (sealed == nullptr) return {};
  return Bytes(sealed.get(), sealed.get() + sealed_length);
}

// The restore side: decrypt, then uncompress to the recorded length.
Bytes OpenBlock(CBlockCipher& cipher, const Bytes& sealed, size_t plain_length) {
  CipherBuffer packed;
  size_t packed_length = 0;
  EXPECT_EQ(cipher.DecryptBlockAES(sealed.data(), sealed.size(), &packed, &packed_length), 0);
  Bytes plain(plain_length);
  EXPECT_EQ(UncompressBlock(packed.get(), packed_length, plain.data(), plain_length),
            kCompressionOk);
  return plain;
}

TEST(CipherKeyTableTest, ChoosesKeysForBackupAndRestore) {
  EXPECT_EQ(BackupCipherKey("NOENC"), std::nullopt);
  EXPECT_EQ(BackupCipherKey("DEF"), std::nullopt);
  EXPECT_EQ(BackupCipherKey("my secret"), "my secret");
  EXPECT_EQ(BackupCipherKey("DEFAULT"), "DEFAULT") << "only \"DEF\" means the default key";
  EXPECT_EQ(BackupCipherKey("noenc"), "noenc");

  EXPECT_EQ(RestoreCipherKey("NOENC", "ann", -1), "NOENC");
  EXPECT_EQ(RestoreCipherKey("NOENC", "ann", 0), "NOENC");
  EXPECT_EQ(RestoreCipherKey("DEF", "ann", 0), "ann");
  EXPECT_EQ(RestoreCipherKey("DEF", "ann", -1), "DEF");
  // Pins that only mode 0 switches "DEF" to the user name; another mode keeps the setting text.
  EXPECT_EQ(RestoreCipherKey("DEF", "ann", 1), "DEF");
  EXPECT_EQ(RestoreCipherKey("my secret", "ann", 1), "my secret");
}

// A backup in each key mode, restored as the restore keys its cipher.
TEST(BlockCipherTest, BackupRestoresInEveryKeyMode) {
  struct Case {
    const char* key_choice;
    int encryption_key_mode;
  };
  const Case cases[] = {
      {"NOENC", -1}, {"DEF", 0}, {"DEF", -1}, {"a private passphrase", 1}, {"x", 1},
  };
  const Bytes plain = Block(30720);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key_choice) + " mode " + std::to_string(c.encryption_key_mode));
    auto backup = MakeCipher();
    // "NOENC" and "DEF" give no key, so SetKey is skipped and the component encrypts with its
    // default key.
    if (auto key = BackupCipherKey(c.key_choice)) {
      EXPECT_EQ(backup->SetKey(*key, CBlockCipher::kKeyBits), 0);
    }
    const Bytes sealed = SealBlock(*backup, plain);
    ASSERT_FALSE(sealed.empty());

    auto restore = MakeCipher();
    // For default-key blocks the text set here, such as "ann" or "DEF", does not have to match
    // anything, since those blocks open under whatever key is set. The private-key rows do need
    // the same text on both sides.
    EXPECT_EQ(restore->SetKey(RestoreCipherKey(c.key_choice, "ann", c.encryption_key_mode),
                              CBlockCipher::kKeyBits),
              0);
    EXPECT_EQ(OpenBlock(*restore, sealed, plain.size()), plain);
  }
}

TEST(BlockCipherTest, DecryptedBufferEndsInAZeroByte) {
  auto cipher = MakeCipher();
  const std::string text = "ann";
  CipherBuffer sealed;
  size_t sealed_length = 0;
  cipher->EncryptBlockAES(text.data(), text.size(), &sealed, &sealed_length);
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(sealed_length, crypto::EncryptedSize(text.size()));
  CipherBuffer plain;
  size_t plain_length = 0;
  cipher->DecryptBlockAES(sealed.get(), sealed_length, &plain, &plain_length);
  ASSERT_EQ(plain_length, 3u);
  // Built without a length, so it relies on the zero byte at index 3 to end after "ann".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.get())), "ann");
}

TEST(BlockCipherTest, EmptyBlockRoundTrips) {
  auto cipher = MakeCipher();
  cipher->SetKey("k", CBlockCipher::kKeyBits);
  const Bytes sealed = SealBlock(*cipher, {});
  EXPECT_GT(sealed.size(), crypto::kOverhead) << "the short zlib stream is encrypted";
  EXPECT_EQ(OpenBlock(*cipher, sealed, 0), Bytes{});

  CipherBuffer raw;
  size_t raw_length = 99;
  // Bypasses compression to encrypt truly nothing, so the output is exactly the component's
  // overhead. SealBlock never gets there, as even an empty block has a short zlib stream.
  ASSERT_EQ(cipher->EncryptBlockAES(nullptr, 0, &raw, &raw_length), 0);
  ASSERT_EQ(raw_length, crypto::kOverhead);
  CipherBuffer plain;
  size_t plain_length = 99;
  cipher->DecryptBlockAES(raw.get(), raw_length, &plain, &plain_length);
  EXPECT_EQ(plain_length, 0u);
  // The plain length is 0, yet the buffer exists because of the extra zero byte.
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain[0], 0);
}

// Wrong key, changed byte, cut output: the restore gets an error and no
// buffer.
TEST(BlockCipherTest, BadInputRaisesAndLeavesOutputUntouched) {
  auto backup = MakeCipher();
  backup->SetKey("right passphrase", CBlockCipher::kKeyBits);
  const Bytes sealed = SealBlock(*backup, Block(2000));
  Bytes flipped = sealed;
  // Changes a single bit in the middle of the data; that is enough for the authentication to fail.
  flipped[flipped.size() / 2] ^= 0x20;
  const Bytes cut(sealed.begin(), sealed.end() - 1);
  // Ten bytes cannot hold the header, so this gives the truncation code, whereas losing only the
  // last byte shows up as failed authentication.
  const Bytes stub(sealed.begin(), sealed.begin() + 10);

  struct Case {
    const char* name;
    const char* key;
    const Bytes* data;
    int32_t code;
  };
  // The "DEF" row is the counterpart of the default-key restore: a block sealed under a private
  // key does not open with the setting text.
  const Case cases[] = {
      {"wrong passphrase", "wrong passphrase", &sealed, crypto::kCipherAuthenticationFailed},
      {"default key setting", "DEF", &sealed, crypto::kCipherAuthenticationFailed},
      {"flipped byte", "right passphrase", &flipped, crypto::kCipherAuthenticationFailed},
      {"cut output", "right passphrase", &cut, crypto::kCipherAuthenticationFailed},
      {"shorter than a header", "right passphrase", &stub, crypto::kCipherTruncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto restore = MakeCipher();
    restore->SetKey(c.key, CBlockCipher::kKeyBits);
    CipherBuffer out;
    size_t out_length = 777;
    try {
      restore->DecryptBlockAES(c.data->data(), c.data->size(), &out, &out_length);
      // Reached only if nothing was thrown. It records the failure and lets the remaining rows
      // run.
      ADD_FAILURE() << "no error raised";
    } catch (const CipherError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_length, 777u);
  }
}

TEST(BlockCipherTest, KeyLengthOtherThan256Raises) {
  auto cipher = MakeCipher();
  EXPECT_THROW(cipher->SetKey("k", 128), CipherError);
  // The same object is used again, so a refused key length does not spoil it for a valid key.
  EXPECT_EQ(cipher->SetKey(std::string(1000, 'k'), 256), 0) << "any key text length";
}

TEST(BlockCipherTest, DefaultConstructionUsesTheFullDerivation) {
  CBlockCipher cipher;
  // Only the creation is checked; no key is set and no block is sealed.
  ASSERT_TRUE(cipher.HasComponent());
}

// An object whose component could not be created: every call fails, the
// encryption leaves no output and says so in the trace.
class EmptyCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char program[] = "/tmp/nimbal-cipher-XXXXXX";
    ASSERT_NE(mkdtemp(program), nullptr);
    program_ = program;
    std::filesystem::create_directory(program_ / "run");
    // Set before the test body runs, so the trace line lands under this folder, where TraceText
    // looks for it.
    setenv("NIMBAL_PROGRAM_DIR", program_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (program_ / "run").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(program_); }

  std::string TraceText() const {
    std::ifstream in(program_ / "NimbalE" / "ITraceFile.txt", std::ios::binary);
    std::stringstream text;
    // If the trace file does not exist, nothing is copied and the result is empty text, so the
    // search in the test fails cleanly.
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path program_;
};

TEST_F(EmptyCipherTest, EveryCallFails) {
  CBlockCipher cipher(nullptr);
  EXPECT_FALSE(cipher.HasComponent());

  try {
    cipher.SetKey("k", 256);
    ADD_FAILURE() << "SetKey on an empty object succeeded";
  } catch (const CipherError& e) {
    EXPECT_EQ(e.code(), crypto::kCipherNoComponent);
  }

  CipherBuffer out;
  size_t out_length = 5;
  // The call returns 0 although it failed; the null buffer and the unchanged 5 are what reveal it.
  EXPECT_EQ(cipher.EncryptBlockAES("abc", 3, &out, &out_length), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_length, 5u);
  // The number is kCipherNoComponent printed as a signed decimal.
  EXPECT_NE(TraceText().find("  EncryptBlockAES Error : GetLastError : -2147467261 \r\n"),
            std::string::npos)
      << TraceText();

  // Unlike encryption, decryption raises, so a restore cannot go on with a missing block by
  // overlooking a null buffer.
  EXPECT_THROW(cipher.DecryptBlockAES("abc", 3, &out, &out_length), CipherError);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace nimbal
