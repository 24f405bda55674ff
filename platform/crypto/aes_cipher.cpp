/*
 * Seals and opens buffers with AES-256-GCM through OpenSSL's EVP calls, deriving the AES key from
 * text with PBKDF2. Encrypt and Decrypt both get their key from KeyFor, which looks in a
 * process-wide cache before it derives. Each object also holds its last encryption and decryption
 * keys, so further blocks of the same run need neither the cache nor PBKDF2. SetKey drops both
 * held keys but leaves the object's salt as it was.
 */
#include "platform/crypto/aes_cipher.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace nimbal::platform::crypto {
namespace {

// The service's default key, used when the account has no private key. It is
// a setting: NIMBAL_DEFAULT_KEY replaces it. This is the only place it is
// written down.
constexpr char kBuiltInDefaultKey[] = "Nimbal-Default-Key-2f8e61c4a9d7b3e0";

constexpr char kDefaultKeyVariable[] = "NIMBAL_DEFAULT_KEY";

// The default key is known to every copy of the program, so stretching it
// would protect nothing and only cost each run time: its AES key is one
// PBKDF2 round (an HMAC of the salt). Fixed forever, like the format.
constexpr int kDefaultKeyIterations = 1;

// The process keeps at most this many derived keys; a restore of many files
// from a few backup runs needs one per run.
constexpr size_t kMaxCachedKeys = 4096;

// EVP takes int lengths; longer inputs go through in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;

// GCM allows at most 2^36 - 32 bytes under one nonce.
constexpr size_t kMaxPlainSize = (size_t{1} << 36) - 32;

// Derived keys of this process, by iterations, salt and the SHA-256 of the
// key text (the text itself is not kept here).
class KeyCache {
 public:
  static KeyCache& Instance() {
    static KeyCache* cache = new KeyCache;  // never destroyed: used until exit
    return *cache;
  }

  bool Find(const std::string& id, std::array<unsigned char, 32>* key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(id);
    if (it == keys_.end()) return false;
    *key = it->second;
    return true;
  }

  void Insert(const std::string& id, const std::array<unsigned char, 32>& key) {
    std::lock_guard<std::mutex> lock(mu_);
    // A full cache is emptied as a whole, not by age: with 4096 keys held, the next insert wipes
    // them all and leaves one. Keys dropped this way are derived again when needed.
    if (keys_.size() >= kMaxCachedKeys) {
      for (auto& [unused, k] : keys_) OPENSSL_cleanse(k.data(), k.size());
      keys_.clear();
    }
    keys_[id] = key;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::array<unsigned char, 32>> keys_;
};

std::atomic<uint64_t> derivation_count{0};

}  // namespace

uint64_t KeyDerivationCount() { return derivation_count.load(); }

std::string DefaultKeyText() {
  const char* value = std::getenv(kDefaultKeyVariable);
  if (value != nullptr && value[0] != '\0') return value;
  return kBuiltInDefaultKey;
}

std::unique_ptr<AesCipher> AesCipher::Create(int kdf_iterations) {
  if (kdf_iterations < 1) return nullptr;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) {
    EVP_CIPHER_free(cipher);
    return nullptr;
  }
  // From here the object owns cipher and ctx, so the failure return below frees both through the
  // destructor.
  std::unique_ptr<AesCipher> object(new AesCipher(kdf_iterations, cipher, ctx));
  if (RAND_bytes(object->salt_.data(), static_cast<int>(object->salt_.size())) != 1) {
    return nullptr;
  }
  return object;
}

AesCipher::AesCipher(int kdf_iterations, EVP_CIPHER* cipher, EVP_CIPHER_CTX* ctx)
    : kdf_iterations_(kdf_iterations), cipher_(cipher), ctx_(ctx) {}

AesCipher::~AesCipher() {
  OPENSSL_cleanse(passphrase_.data(), passphrase_.size());
  OPENSSL_cleanse(encrypt_key_.data(), encrypt_key_.size());
  OPENSSL_cleanse(decrypt_key_.data(), decrypt_key_.size());
  EVP_CIPHER_CTX_free(ctx_);
  EVP_CIPHER_free(cipher_);
}

std::unique_ptr<AesCipher> AesCipher::Clone() const {
  // Create supplies a separate cipher context, which two threads must not share, and a random salt
  // that is then overwritten. The decryption key is not copied; the clone gets it through KeyFor
  // at its first Decrypt.
  std::unique_ptr<AesCipher> copy = Create(kdf_iterations_);
  if (copy == nullptr) return nullptr;
  copy->salt_ = salt_;
  copy->has_passphrase_ = has_passphrase_;
  copy->passphrase_ = passphrase_;
  copy->encrypt_key_ready_ = encrypt_key_ready_;
  copy->encrypt_key_ = encrypt_key_;
  return copy;
}

int32_t AesCipher::SetKey(std::string_view key_text, int key_bits) {
  if (key_bits != kKeyBits || key_text.size() > INT_MAX) return kCipherInvalidArgument;
  // Wiped before the assignment, which may move the text to a new buffer and release the old one
  // uncleared.
  OPENSSL_cleanse(passphrase_.data(), passphrase_.size());
  passphrase_.assign(key_text);
  has_passphrase_ = true;
  encrypt_key_ready_ = false;
  decrypt_key_ready_ = false;
  return kCipherOk;
}

bool AesCipher::KeyFor(uint8_t kind, const unsigned char* salt, Key* key) {
  const std::string default_key = kind == kKeyKindDefault ? DefaultKeyText() : std::string();
  const std::string_view key_text = kind == kKeyKindDefault ? default_key : passphrase_;
  const int iterations = kind == kKeyKindDefault ? kDefaultKeyIterations : kdf_iterations_;
  if (key_text.size() > INT_MAX) return false;
  // The cache id is 52 bytes: 4 of iteration count, low byte first, 16 of salt and 32 of digest. A
  // count of 600000, 0x927C0, gives C0 27 09 00. The digest keeps keys of different texts apart
  // under one salt, as after SetKey or a change of the default key.
  std::string id(4 + kSaltSize + 32, '\0');
  auto* p = reinterpret_cast<unsigned char*>(id.data());
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(static_cast<uint32_t>(iterations) >> (8 * i));
  }
  std::memcpy(p + 4, salt, kSaltSize);
  unsigned int digest_size = 0;
  if (EVP_Digest(key_text.data(), key_text.size(), p + 4 + kSaltSize, &digest_size,
                 EVP_sha256(), nullptr) != 1) {
    return false;
  }
  KeyCache& cache = KeyCache::Instance();
  // No lock is held while deriving, so two threads that miss together both derive the same key,
  // and both are counted.
  if (cache.Find(id, key)) return true;
  if (PKCS5_PBKDF2_HMAC(key_text.data(), static_cast<int>(key_text.size()), salt,
                        static_cast<int>(kSaltSize), iterations, EVP_sha256(),
                        static_cast<int>(key->size()), key->data()) != 1) {
    return false;
  }
  derivation_count.fetch_add(1);
  cache.Insert(id, *key);
  return true;
}

int32_t AesCipher::Encrypt(const unsigned char* in, size_t size, unsigned char* out) {
  if (size > kMaxPlainSize) return kCipherInvalidArgument;
  const uint8_t kind = has_passphrase_ ? kKeyKindPassphrase : kKeyKindDefault;
  // Derived on first use, not in Create, so that SetKey can still choose the text. Once held, this
  // object's default encryption key no longer follows a change of NIMBAL_DEFAULT_KEY.
  if (!encrypt_key_ready_) {
    if (!KeyFor(kind, salt_.data(), &encrypt_key_)) {
      return kCipherInternalError;
    }
    encrypt_key_ready_ = true;
  }

  out[0] = kFormatVersion;
  out[1] = kind;
  std::memcpy(out + 2, salt_.data(), kSaltSize);
  unsigned char* nonce = out + 2 + kSaltSize;
  // GCM loses its protection if a nonce repeats under one key, and the outputs of this object
  // share a key, so the nonce is drawn anew each time.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return kCipherInternalError;

  int written = 0;
  // The null output makes this update feed additional data: the first 18 bytes, version, kind and
  // salt, are authenticated but not encrypted. The nonce needs no such step, since the tag already
  // depends on it.
  if (EVP_EncryptInit_ex2(ctx_, cipher_, encrypt_key_.data(), nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx_, nullptr, &written, out, static_cast<int>(2 + kSaltSize)) != 1) {
    return kCipherInternalError;
  }
  unsigned char* body = out + kHeaderSize;
  // An input of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB. With size 0 the loop does not
  // run, so a null `in` is not touched.
  for (size_t done = 0; done < size;) {
    const size_t piece = std::min(size - done, kMaxPiece);
    if (EVP_EncryptUpdate(ctx_, body + done, &written, in + done, static_cast<int>(piece)) != 1) {
      return kCipherInternalError;
    }
    done += piece;
  }
  if (EVP_EncryptFinal_ex(ctx_, body + size, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + size) != 1) {
    return kCipherInternalError;
  }
  return kCipherOk;
}

int32_t AesCipher::Decrypt(const unsigned char* in, size_t size, unsigned char* out) {
  if (size < kOverhead) return kCipherTruncated;
  const uint8_t version = in[0];
  const uint8_t kind = in[1];
  if (version != kFormatVersion || (kind != kKeyKindDefault && kind != kKeyKindPassphrase)) {
    return kCipherUnknownVersion;
  }
  if (kind == kKeyKindPassphrase && !has_passphrase_) return kCipherNoKey;
  const unsigned char* salt = in + 2;
  const unsigned char* nonce = salt + kSaltSize;
  const size_t plain_size = size - kOverhead;

  if (!decrypt_key_ready_ || decrypt_kind_ != kind ||
      std::memcmp(decrypt_salt_.data(), salt, kSaltSize) != 0) {
    // Stays false until key, kind and salt agree again, so a failed derivation cannot leave a
    // mismatched key in use.
    decrypt_key_ready_ = false;
    if (!KeyFor(kind, salt, &decrypt_key_)) {
      return kCipherInternalError;
    }
    decrypt_kind_ = kind;
    std::memcpy(decrypt_salt_.data(), salt, kSaltSize);
    decrypt_key_ready_ = true;
  }

  // GCM hands out plain text before the tag is checked, so a failure from here on wipes all of
  // `out`, including pieces already decrypted.
  auto fail = [&](int32_t code) {
    if (plain_size > 0) OPENSSL_cleanse(out, plain_size);
    return code;
  };
  int written = 0;
  if (EVP_DecryptInit_ex2(ctx_, cipher_, decrypt_key_.data(), nonce, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx_, nullptr, &written, in, static_cast<int>(2 + kSaltSize)) != 1) {
    return fail(kCipherInternalError);
  }
  const unsigned char* body = in + kHeaderSize;
  for (size_t done = 0; done < plain_size;) {
    const size_t piece = std::min(plain_size - done, kMaxPiece);
    if (EVP_DecryptUpdate(ctx_, out + done, &written, body + done, static_cast<int>(piece)) != 1) {
      return fail(kCipherInternalError);
    }
    done += piece;
  }
  unsigned char tag[kTagSize];
  std::memcpy(tag, body + plain_size, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    return fail(kCipherInternalError);
  }
  unsigned char final_block[16];
  // The tag is compared only here. A wrong key also shows up as this failure, since nothing
  // earlier can detect it.
  if (EVP_DecryptFinal_ex(ctx_, final_block, &written) != 1) {
    return fail(kCipherAuthenticationFailed);
  }
  return kCipherOk;
}

}  // namespace nimbal::platform::crypto
