/*
 * Picks cipher keys from the account's key setting and runs whole blocks through the platform's
 * AES component. Failures take two routes: SetKey and DecryptBlockAES throw CipherError, while the
 * encrypting methods trace the code and show the failure by an untouched buffer or by false. The
 * methods depend on component_, which may be null, so they test it before calling into it. Buffers
 * allocated here reach the caller only after the component has reported success.
 */
#include "engine/transfer/block_cipher.h"

#include <cstdio>

#include "engine/logging/trace.h"

namespace nimbal {
namespace crypto = platform::crypto;

namespace {

std::string DescribeCipherError(int32_t code) {
  char text[64];
  // The cast makes a negative code print as eight hex digits: -2147467261 becomes 0x80004003.
  std::snprintf(text, sizeof text, "cipher component failure 0x%08X",
                static_cast<unsigned int>(code));
  return text;
}

}  // namespace

std::optional<std::string> BackupCipherKey(const std::string& key_choice) {
  // The comparison is exact, so "noenc" and "DEFAULT" count as private keys.
  if (key_choice == kKeyChoiceNoEncryption || key_choice == kKeyChoiceDefault) {
    return std::nullopt;
  }
  return key_choice;
}

std::string RestoreCipherKey(const std::string& key_choice, const std::string& user_name,
                             int encryption_key_mode) {
  // Only mode 0 selects the user name; with -1 or 1, "DEF" itself is the key text.
  if (key_choice == kKeyChoiceDefault && encryption_key_mode == 0) return user_name;
  return key_choice;
}

CipherError::CipherError(int32_t code) : std::runtime_error(DescribeCipherError(code)), code_(code) {}

CBlockCipher::CBlockCipher() : component_(crypto::AesCipher::Create()) {}

CBlockCipher::CBlockCipher(std::unique_ptr<crypto::AesCipher> component)
    : component_(std::move(component)) {}

std::unique_ptr<CBlockCipher> CBlockCipher::Clone() const {
  // An empty object yields another empty object rather than a null pointer, so the caller must
  // look at HasComponent.
  return std::make_unique<CBlockCipher>(component_ != nullptr ? component_->Clone() : nullptr);
}

CBlockCipher::~CBlockCipher() = default;

int CBlockCipher::SetKey(const std::string& key_text, int key_bits) {
  if (component_ == nullptr) throw CipherError(crypto::kCipherNoComponent);
  const int32_t code = component_->SetKey(key_text, key_bits);
  if (code != crypto::kCipherOk) throw CipherError(code);
  return 0;
}

int CBlockCipher::EncryptBlockAES(const void* data, size_t length, CipherBuffer* out,
                                  size_t* out_length) {
  // Preset for the case without a component, so that one trace line serves both kinds of failure.
  int32_t code = crypto::kCipherNoComponent;
  if (component_ != nullptr) {
    const size_t sealed_length = crypto::EncryptedSize(length);
    // Left uninitialised because Encrypt fills it. Being local, it is freed on failure and *out
    // keeps its old value.
    auto sealed = std::make_unique_for_overwrite<unsigned char[]>(sealed_length);
    code = component_->Encrypt(static_cast<const unsigned char*>(data), length, sealed.get());
    if (code == crypto::kCipherOk) {
      *out = std::move(sealed);
      *out_length = sealed_length;
      return 0;
    }
  }
  Trace("EncryptBlockAES Error : GetLastError : %d", code);
  // Also 0 after a failure; the return value tells the caller nothing, only the buffer does.
  return 0;
}

size_t CBlockCipher::EncryptedLength(size_t length) { return crypto::EncryptedSize(length); }

bool CBlockCipher::EncryptInto(const void* data, size_t length, unsigned char* out) {
  int32_t code = crypto::kCipherNoComponent;
  if (component_ != nullptr) {
    code = component_->Encrypt(static_cast<const unsigned char*>(data), length, out);
    if (code == crypto::kCipherOk) return true;
  }
  Trace("EncryptBlockAES Error : GetLastError : %d", code);
  return false;
}

int CBlockCipher::DecryptBlockAES(const void* data, size_t length, CipherBuffer* out,
                                  size_t* out_length) {
  if (component_ == nullptr) throw CipherError(crypto::kCipherNoComponent);
  const size_t plain_length = crypto::AesCipher::DecryptedSize(length);
  // One extra byte for the closing zero, so even an empty plain text gives a real buffer.
  auto plain = std::make_unique_for_overwrite<unsigned char[]>(plain_length + 1);
  const int32_t code =
      component_->Decrypt(static_cast<const unsigned char*>(data), length, plain.get());
  // Throwing before the hand-over keeps both outputs as they were.
  if (code != crypto::kCipherOk) throw CipherError(code);
  plain[plain_length] = 0;
  *out = std::move(plain);
  *out_length = plain_length;
  return 0;
}

}  // namespace nimbal
