// CBlockCipher: the engine's owner of the encryption component.
//
// Every block leaves the machine encrypted and comes back through here on
// restore. The component (platform/crypto) does the work; this class fixes
// how the engine drives it: which calls report failures by value and which
// raise, and what the caller receives.
//
// Lifetime: one object per command run (transfer engine), per restored file
// and per key check; keyed once after creation and then used for any number
// of blocks. Used by one thread.
//
// Keys by the account's key setting ("NOENC", "DEF", or a private key):
//   backup: a private key is set with SetKey; for "NOENC" and "DEF" no key is
//           set and the component encrypts with the default key.
//   restore: SetKey(private key); for "DEF" SetKey(user name) when the
//           session found the default-key mode, else SetKey("DEF"); for
//           "NOENC" SetKey("NOENC"). Blocks written with the default key
//           decrypt whatever key was set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/crypto/aes_cipher.h"

namespace nimbal {

// The account's key settings that are not a private key.
inline constexpr char kKeyChoiceNoEncryption[] = "NOENC";
inline constexpr char kKeyChoiceDefault[] = "DEF";

// The key a backup's cipher is given for the account's key setting, or none
// ("NOENC" and "DEF": the component then uses the default key).
[[nodiscard]] std::optional<std::string> BackupCipherKey(const std::string& key_choice);

// The key a restore's cipher is given: the user name for "DEF" when the
// session found the default-key mode (EncryptionKeyMode 0), otherwise the key
// setting text itself ("NOENC", "DEF" or the private key).
[[nodiscard]] std::string RestoreCipherKey(const std::string& key_choice,
                                           const std::string& user_name,
                                           int encryption_key_mode);

// A buffer returned by the cipher. Owned by the caller.
using CipherBuffer = std::unique_ptr<unsigned char[]>;

// Raised by SetKey and DecryptBlockAES when the component fails.
class CipherError : public std::runtime_error {
 public:
  explicit CipherError(int32_t code);
  // The component's failure code (platform::crypto::kCipher...).
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

class CBlockCipher {
 public:
  // The key length the engine passes with every key.
  static constexpr int kKeyBits = 256;

  // Creates the component. When that fails the object stays empty and every
  // later call fails as described below; nothing is reported here.
  CBlockCipher();
  // Takes a component made by the caller (tests choose the key derivation
  // cost); null gives an empty object.
  explicit CBlockCipher(std::unique_ptr<platform::crypto::AesCipher> component);
  ~CBlockCipher();
  CBlockCipher(const CBlockCipher&) = delete;
  CBlockCipher& operator=(const CBlockCipher&) = delete;

  // A cipher for another thread that encrypts exactly as this one (the
  // same key and key derivation); an empty object when this one is empty or
  // the copy cannot be made.
  [[nodiscard]] std::unique_ptr<CBlockCipher> Clone() const;

  // True when the component was created.
  [[nodiscard]] bool HasComponent() const { return component_ != nullptr; }

  // Hands the key text to the component; returns 0. Raises CipherError when
  // the object is empty or the component refuses the key (a key_bits other
  // than 256).
  int SetKey(const std::string& key_text, int key_bits);

  // Encrypts `length` bytes; returns 0. On success *out is a new buffer of
  // exactly *out_length bytes. On failure *out and *out_length are left
  // untouched and "EncryptBlockAES Error : GetLastError : %d" is traced with
  // the component's failure code. Callers set *out to null before the call
  // and treat a null buffer afterwards as a failed block.
  int EncryptBlockAES(const void* data, size_t length, CipherBuffer* out, size_t* out_length);

  // Encrypts `length` bytes into `out`, which holds EncryptedLength(length)
  // bytes (a buffer that also carries what is sent around the block). True
  // on success; a failure is traced as EncryptBlockAES traces it and leaves
  // `out` undefined.
  [[nodiscard]] bool EncryptInto(const void* data, size_t length, unsigned char* out);
  [[nodiscard]] static size_t EncryptedLength(size_t length);

  // Decrypts `length` bytes; returns 0. On success *out is a new buffer of
  // *out_length + 1 bytes: the plain bytes followed by one zero byte. A
  // failure (empty object, wrong key, changed or cut data) raises
  // CipherError and leaves *out and *out_length untouched.
  int DecryptBlockAES(const void* data, size_t length, CipherBuffer* out, size_t* out_length);

 private:
  std::unique_ptr<platform::crypto::AesCipher> component_;
};

}  // namespace nimbal
