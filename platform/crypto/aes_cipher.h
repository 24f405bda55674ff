// The encryption component: encrypts and decrypts buffers with AES-256-GCM
// under a key given as text.
//
// Every output describes itself, so that any object given the account's key
// can decrypt it later, in another process:
//
//   offset  width  field
//   0       1      format version (kFormatVersion)
//   1       1      key kind: kKeyKindDefault or kKeyKindPassphrase
//   2       16     salt of the key derivation
//   18      12     nonce, random per output
//   30      n      ciphertext (as long as the plain text)
//   30 + n  16     authentication tag over bytes 0..29 and the ciphertext
//
// The AES key is derived with PBKDF2-HMAC-SHA256 from a key text and the salt:
// kDefaultKdfIterations rounds for a passphrase, one round for the default
// key (which every copy of the program knows, so stretching it buys nothing).
// An object chooses one random salt when it is created and encrypts everything
// with it, so a run derives its key once however many blocks it handles;
// derived keys are also kept per salt for the whole process, so decrypting
// many outputs of one run derives once as well.
//
// Which key text is used:
//   * Encrypting: the passphrase given to SetKey (key kind "passphrase"), or,
//     when no key was set, the service's default key (key kind "default").
//   * Decrypting: the key kind byte of the output decides. Output of kind
//     "default" decrypts with the default key whatever key this object was
//     given; output of kind "passphrase" needs the passphrase it was made with.
//
// A wrong key, a changed or cut output and an unknown version byte are all
// reported as failures; decryption never yields bytes that were not
// authenticated.
//
// Thread safety: one object is used by one thread at a time. The process-wide
// key cache is safe to share.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nimbal::platform::crypto {

// Failure codes of the component, in the COM result numbering the engine
// traces. kCipherOk is the only success.
inline constexpr int32_t kCipherOk = 0;
// The component could not be created (E_POINTER).
inline constexpr int32_t kCipherNoComponent = static_cast<int32_t>(0x80004003u);
// A key length other than 256 bits, or an input too long (E_INVALIDARG).
inline constexpr int32_t kCipherInvalidArgument = static_cast<int32_t>(0x80070057u);
// The input is shorter than the fixed part of an output (NTE_BAD_LEN).
inline constexpr int32_t kCipherTruncated = static_cast<int32_t>(0x80090004u);
// The version or key kind byte is not one this component writes
// (NTE_BAD_VER).
inline constexpr int32_t kCipherUnknownVersion = static_cast<int32_t>(0x80090007u);
// A passphrase output and no passphrase set (NTE_NO_KEY).
inline constexpr int32_t kCipherNoKey = static_cast<int32_t>(0x8009000Du);
// Wrong key or a changed byte: the tag does not verify (NTE_BAD_SIGNATURE).
inline constexpr int32_t kCipherAuthenticationFailed = static_cast<int32_t>(0x80090006u);
// The crypto library failed (random source, cipher) (E_FAIL).
inline constexpr int32_t kCipherInternalError = static_cast<int32_t>(0x80004005u);

inline constexpr uint8_t kFormatVersion = 1;
inline constexpr uint8_t kKeyKindDefault = 0;
inline constexpr uint8_t kKeyKindPassphrase = 1;

inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kHeaderSize = 2 + kSaltSize + kNonceSize;
inline constexpr size_t kOverhead = kHeaderSize + kTagSize;
static_assert(kHeaderSize == 30 && kOverhead == 46);

// The only key length the component accepts, in bits.
inline constexpr int kKeyBits = 256;

// PBKDF2 iterations for a passphrase unless a test asks for fewer.
inline constexpr int kDefaultKdfIterations = 600000;

// The default key text: NIMBAL_DEFAULT_KEY when that is set and not empty,
// else the built-in value. Read at each derivation, so a change takes effect
// for keys not yet derived.
[[nodiscard]] std::string DefaultKeyText();

// How many keys this process has derived so far (cache misses). Lets tests
// and benchmarks check that a run derives its key once, not per block.
[[nodiscard]] uint64_t KeyDerivationCount();

// Bytes that encrypting `plain_size` bytes produces.
[[nodiscard]] constexpr size_t EncryptedSize(size_t plain_size) {
  return plain_size + kOverhead;
}

class AesCipher {
 public:
  // Creates the component, or returns null when the crypto library cannot
  // provide AES-256-GCM, PBKDF2 or random numbers.
  [[nodiscard]] static std::unique_ptr<AesCipher> Create(
      int kdf_iterations = kDefaultKdfIterations);

  ~AesCipher();
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;

  // A second object that encrypts as this one does (the same salt, key text
  // and derived key), for use on another thread; null when the crypto
  // library cannot provide one.
  [[nodiscard]] std::unique_ptr<AesCipher> Clone() const;

  // Sets the passphrase for the following calls. Any text length is
  // accepted; key_bits must be kKeyBits. The text is kept (and wiped on
  // destruction) because outputs with other salts may need it later.
  [[nodiscard]] int32_t SetKey(std::string_view key_text, int key_bits);

  // Encrypts `size` bytes into `out`, which must hold EncryptedSize(size)
  // bytes. `in` may be null when size is 0.
  [[nodiscard]] int32_t Encrypt(const unsigned char* in, size_t size, unsigned char* out);

  // Bytes that decrypting an output of `size` bytes yields, or 0 when it is
  // too short to be one (Decrypt then reports kCipherTruncated).
  [[nodiscard]] static size_t DecryptedSize(size_t size) {
    return size < kOverhead ? 0 : size - kOverhead;
  }

  // Decrypts an output of `size` bytes into `out`, which must hold
  // DecryptedSize(size) bytes. On failure `out` is zero-filled so no
  // unauthenticated byte remains.
  [[nodiscard]] int32_t Decrypt(const unsigned char* in, size_t size, unsigned char* out);

  int kdf_iterations() const { return kdf_iterations_; }

 private:
  using Key = std::array<unsigned char, 32>;

  AesCipher(int kdf_iterations, EVP_CIPHER* cipher, EVP_CIPHER_CTX* ctx);

  // The AES key for a key kind (default key or this object's passphrase) and
  // a salt, from the process cache or derived.
  [[nodiscard]] bool KeyFor(uint8_t kind, const unsigned char* salt, Key* key);

  const int kdf_iterations_;
  EVP_CIPHER* const cipher_;
  EVP_CIPHER_CTX* const ctx_;
  std::array<unsigned char, kSaltSize> salt_{};
  bool has_passphrase_ = false;
  std::string passphrase_;
  // The encryption key for salt_ and the current key text.
  bool encrypt_key_ready_ = false;
  Key encrypt_key_{};
  // The key of the last output decrypted, for the next output of the same
  // run (same kind and salt).
  bool decrypt_key_ready_ = false;
  uint8_t decrypt_kind_ = 0;
  std::array<unsigned char, kSaltSize> decrypt_salt_{};
  Key decrypt_key_{};
};

}  // namespace nimbal::platform::crypto
