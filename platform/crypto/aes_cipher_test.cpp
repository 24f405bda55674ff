/*
 * Tests the cipher through its public calls: round trips, the layout of an output, and the
 * different refusals. Make and the Encrypt and Decrypt helpers build objects and size the buffers,
 * so a test deals mainly with byte vectors and result codes. Many tests read with an object other
 * than the writer, which shows that an output carries what a second object needs besides the key
 * text. The key cache and NIMBAL_DEFAULT_KEY belong to the whole process, so tests compare
 * derivation counts with a starting value and restore the variable.
 */
#include "platform/crypto/aes_cipher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <numeric>
#include <string>
#include <vector>

namespace nimbal::platform::crypto {
namespace {

// Format tests use a cheap derivation; one test below runs the real count.
constexpr int kTestIterations = 1000;

using Bytes = std::vector<unsigned char>;

Bytes Sample(size_t n) {
  Bytes b(n);
  // 131 is odd, so the bytes run through all 256 values before repeating: 7, 138, 13, 144 and so
  // on.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
  return b;
}

std::unique_ptr<AesCipher> Make(const char* passphrase = nullptr,
                                int iterations = kTestIterations) {
  auto cipher = AesCipher::Create(iterations);
  EXPECT_NE(cipher, nullptr);
  if (passphrase != nullptr) {
    EXPECT_EQ(cipher->SetKey(passphrase, kKeyBits), kCipherOk);
  }
  return cipher;
}

Bytes Encrypt(AesCipher& cipher, const Bytes& plain) {
  Bytes out(EncryptedSize(plain.size()));
  EXPECT_EQ(cipher.Encrypt(plain.data(), plain.size(), out.data()), kCipherOk);
  return out;
}

// Decrypts and returns the code; the plain text goes to *plain.
int32_t Decrypt(AesCipher& cipher, const Bytes& data, Bytes* plain) {
  // The 0xEE filling lets a test tell a wiped buffer, all zeros, from one that was never written.
  plain->assign(AesCipher::DecryptedSize(data.size()), 0xEE);
  return cipher.Decrypt(data.data(), data.size(), plain->data());
}

// Keeps NIMBAL_DEFAULT_KEY as it was around a test.
class DefaultKeyEnv {
 public:
  DefaultKeyEnv() {
    if (const char* v = getenv("NIMBAL_DEFAULT_KEY")) {
      // Copied, since a later setenv may invalidate the pointer getenv returned.
      saved_ = v;
      had_ = true;
    }
  }
  ~DefaultKeyEnv() {
    if (had_) {
      setenv("NIMBAL_DEFAULT_KEY", saved_.c_str(), 1);
    } else {
      unsetenv("NIMBAL_DEFAULT_KEY");
    }
  }

 private:
  bool had_ = false;
  std::string saved_;
};

TEST(AesCipherTest, PassphraseOutputRoundTripsAcrossObjects) {
  auto writer = Make("correct horse");
  auto reader = Make("correct horse");
  // 15, 16 and 17 lie around the AES block size. GCM pads nothing, so each output is exactly 46
  // bytes longer than its plain text, and the empty input gives 46 bytes.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 30720u}) {
    SCOPED_TRACE(n);
    const Bytes plain = Sample(n);
    const Bytes sealed = Encrypt(*writer, plain);
    ASSERT_EQ(sealed.size(), n + kOverhead);
    Bytes opened;
    ASSERT_EQ(Decrypt(*reader, sealed, &opened), kCipherOk);
    EXPECT_EQ(opened, plain);
  }
}

TEST(AesCipherTest, OutputDescribesItself) {
  auto cipher = Make("k");
  const Bytes a = Encrypt(*cipher, Sample(100));
  const Bytes b = Encrypt(*cipher, Sample(100));
  EXPECT_EQ(a[0], kFormatVersion);
  EXPECT_EQ(a[1], kKeyKindPassphrase);
  // One salt per object, a fresh nonce per output.
  EXPECT_TRUE(std::equal(a.begin() + 2, a.begin() + 18, b.begin() + 2));
  EXPECT_FALSE(std::equal(a.begin() + 18, a.begin() + 30, b.begin() + 18));
  // Another object chooses another salt.
  const Bytes c = Encrypt(*Make("k"), Sample(100));
  EXPECT_FALSE(std::equal(a.begin() + 2, a.begin() + 18, c.begin() + 2));
  // The ciphertext is not the plain text.
  const Bytes plain = Sample(100);
  EXPECT_FALSE(std::equal(plain.begin(), plain.end(), a.begin() + kHeaderSize));
}

TEST(AesCipherTest, WithoutKeyEncryptsWithDefaultKeyThatAnyObjectDecrypts) {
  auto writer = Make();
  const Bytes plain = Sample(500);
  const Bytes sealed = Encrypt(*writer, plain);
  EXPECT_EQ(sealed[1], kKeyKindDefault);
  for (const char* key : {static_cast<const char*>(nullptr), "NOENC", "DEF", "ann", "private"}) {
    SCOPED_TRACE(key ? key : "(no key)");
    Bytes opened;
    ASSERT_EQ(Decrypt(*Make(key), sealed, &opened), kCipherOk);
    EXPECT_EQ(opened, plain);
  }
  // The default key does not depend on the passphrase derivation cost.
  Bytes opened;
  // For a passphrase this object would use 600000 rounds and the next one 5, yet both derive the
  // default key with one.
  EXPECT_EQ(Decrypt(*AesCipher::Create(), sealed, &opened), kCipherOk);
  EXPECT_EQ(Decrypt(*Make("k", 5), sealed, &opened), kCipherOk);
}

TEST(AesCipherTest, WrongOrMissingPassphraseFails) {
  const Bytes sealed = Encrypt(*Make("right"), Sample(64));
  Bytes opened;
  EXPECT_EQ(Decrypt(*Make("wrong"), sealed, &opened), kCipherAuthenticationFailed);
  EXPECT_EQ(opened, Bytes(64, 0)) << "no unauthenticated byte may remain";
  EXPECT_EQ(Decrypt(*Make("Right"), sealed, &opened), kCipherAuthenticationFailed);
  EXPECT_EQ(Decrypt(*Make(), sealed, &opened), kCipherNoKey);
  // The same passphrase derived with another iteration count is another key.
  EXPECT_EQ(Decrypt(*Make("right", kTestIterations + 1), sealed, &opened),
            kCipherAuthenticationFailed);
}

TEST(AesCipherTest, EveryChangedByteFails) {
  auto cipher = Make("k");
  const Bytes sealed = Encrypt(*cipher, Sample(40));
  // The 86 bytes are 2 of version and kind, 16 of salt, 12 of nonce, 40 of ciphertext and 16 of
  // tag. Flipping the low bit of byte 0 turns version 1 into 0, which is refused before a key is
  // needed. A changed salt byte yields another key, which then fails at the tag like the remaining
  // cases.
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    Bytes opened;
    // Byte 1 turns the passphrase kind into the default kind, whose key does
    // not fit either.
    EXPECT_EQ(Decrypt(*cipher, changed, &opened),
              i == 0 ? kCipherUnknownVersion : kCipherAuthenticationFailed);
  }
}

TEST(AesCipherTest, EveryCutOutputFails) {
  auto cipher = Make("k");
  const Bytes sealed = Encrypt(*cipher, Sample(40));
  // Cuts of 0 to 45 bytes cannot hold header and tag. From 46 on, the last 16 bytes of the cut are
  // taken as the tag: at 46 these are bytes 30 to 45, really ciphertext, and the plain text is
  // taken as empty.
  for (size_t n = 0; n < sealed.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(sealed.begin(), sealed.begin() + n);
    Bytes opened;
    EXPECT_EQ(Decrypt(*cipher, cut, &opened), n < kOverhead ? kCipherTruncated
                                                             : kCipherAuthenticationFailed);
  }
}

TEST(AesCipherTest, UnknownVersionOrKindIsRefused) {
  auto cipher = Make("k");
  Bytes sealed = Encrypt(*cipher, Sample(10));
  Bytes opened;
  sealed[0] = 2;
  EXPECT_EQ(Decrypt(*cipher, sealed, &opened), kCipherUnknownVersion);
  // The version is put back so that the kind byte alone causes the second refusal.
  sealed[0] = kFormatVersion;
  sealed[1] = 7;
  EXPECT_EQ(Decrypt(*cipher, sealed, &opened), kCipherUnknownVersion);
}

TEST(AesCipherTest, OnlyTheFullKeyLengthIsAccepted) {
  auto cipher = Make();
  EXPECT_EQ(cipher->SetKey("k", 128), kCipherInvalidArgument);
  EXPECT_EQ(cipher->SetKey("k", 0), kCipherInvalidArgument);
  EXPECT_EQ(cipher->SetKey(std::string(5000, 'x'), 256), kCipherOk);
  // An empty passphrase still counts as set, because SetKey records that in a flag of its own and
  // does not look at the text.
  EXPECT_EQ(cipher->SetKey("", 256), kCipherOk);
  Bytes opened;
  EXPECT_EQ(Decrypt(*Make(""), Encrypt(*cipher, Sample(3)), &opened), kCipherOk);
}

TEST(AesCipherTest, DefaultKeyIsASetting) {
  DefaultKeyEnv keep;
  unsetenv("NIMBAL_DEFAULT_KEY");
  const std::string built_in = DefaultKeyText();
  EXPECT_FALSE(built_in.empty());
  setenv("NIMBAL_DEFAULT_KEY", "", 1);
  EXPECT_EQ(DefaultKeyText(), built_in) << "an empty setting keeps the built-in key";
  setenv("NIMBAL_DEFAULT_KEY", "site key A", 1);
  EXPECT_EQ(DefaultKeyText(), "site key A");

  const Bytes sealed = Encrypt(*Make(), Sample(20));
  Bytes opened;
  EXPECT_EQ(Decrypt(*Make(), sealed, &opened), kCipherOk);
  setenv("NIMBAL_DEFAULT_KEY", "site key B", 1);
  // A new object holds no key, and the digest of the key text is part of the cache id, so the key
  // derived for A is not found for B.
  EXPECT_EQ(Decrypt(*Make(), sealed, &opened), kCipherAuthenticationFailed);
  unsetenv("NIMBAL_DEFAULT_KEY");
  EXPECT_EQ(Decrypt(*Make(), sealed, &opened), kCipherAuthenticationFailed);
}

TEST(AesCipherTest, KeyIsDerivedOncePerSaltNotPerOutput) {
  auto writer = Make("once");
  // Make derives nothing; the first Encrypt does. The counter covers the whole process, so only
  // its growth from here tells about this test.
  const uint64_t before = KeyDerivationCount();
  std::vector<Bytes> outputs;
  for (int i = 0; i < 20; ++i) outputs.push_back(Encrypt(*writer, Sample(100)));
  EXPECT_EQ(KeyDerivationCount(), before + 1);
  // A reader in the same process finds the writer's key in the cache; a
  // reader with a new object for every output (as a restore has per file)
  // does as well.
  for (const Bytes& sealed : outputs) {
    Bytes opened;
    ASSERT_EQ(Decrypt(*Make("once"), sealed, &opened), kCipherOk);
  }
  EXPECT_EQ(KeyDerivationCount(), before + 1);
}

TEST(AesCipherTest, RealIterationCountRoundTrips) {
  auto writer = AesCipher::Create();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->kdf_iterations(), kDefaultKdfIterations);
  EXPECT_EQ(kDefaultKdfIterations, 600000);
  ASSERT_EQ(writer->SetKey("passphrase", kKeyBits), kCipherOk);
  const Bytes plain = Sample(30720);
  const Bytes sealed = Encrypt(*writer, plain);
  // The reader has a salt of its own but decrypts with the one in the output, so it can take the
  // writer's key from the cache without another 600000 rounds.
  auto reader = AesCipher::Create();
  ASSERT_EQ(reader->SetKey("passphrase", kKeyBits), kCipherOk);
  Bytes opened;
  ASSERT_EQ(Decrypt(*reader, sealed, &opened), kCipherOk);
  EXPECT_EQ(opened, plain);
  // A cheaper derivation of the same text does not open it.
  EXPECT_EQ(Decrypt(*Make("passphrase"), sealed, &opened), kCipherAuthenticationFailed);
}

}  // namespace
}  // namespace nimbal::platform::crypto
