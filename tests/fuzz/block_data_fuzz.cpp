// What a restore does with the bytes of one block from the server: the
// 8-byte block header, then the cipher's output, decrypted and (flag 0)
// uncompressed to the header's plain length.
//
// Input: one byte choosing the case, then
//   0  a block as it came: header fields and data, used as they stand, so a
//      forged or cut cipher output must be refused cleanly;
//   1  plain bytes that are encrypted here and then possibly changed (a byte
//      flipped or the output cut at a chosen place) before the restore
//      decodes them, so that the uncompression of authenticated but hostile
//      content is reached too.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/entry/run_context.h"
#include "engine/restore/restore_block_header.h"
#include "engine/restore/restore_engine.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/block_compression.h"
#include "platform/crypto/aes_cipher.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace crypto = nimbal::platform::crypto;

namespace {

// One round of key derivation: an output claiming a passphrase must not
// cost the fuzzer seconds per input.
std::unique_ptr<nimbal::CBlockCipher> MakeCipher(const std::string* key) {
  auto cipher = std::make_unique<nimbal::CBlockCipher>(crypto::AesCipher::Create(1));
  if (key != nullptr) cipher->SetKey(*key, nimbal::CBlockCipher::kKeyBits);
  return cipher;
}

nimbal::CBlockCipher& RestoreCipher() {
  static const std::string key = "DEF";
  static auto cipher = MakeCipher(&key);
  return *cipher;
}

void Decode(const std::string& data, int32_t plain_length, int32_t flag, bool authentic,
            const std::string* expected) {
  nimbal::RestoreBlockHeader header{plain_length, static_cast<int32_t>(data.size())};
  if (!header.IsValid() || header.IsEndOfFile()) return;
  std::string output;
  int32_t length = -7;
  int32_t r = nimbal::CRestoreEngine::DecodeRestoreBlock(data.data(), header.data_length,
                                                         header.plain_length, &output, &length,
                                                         flag, RestoreCipher());
  if (!authentic) {
    // Bytes the cipher did not make never reach the file.
    FUZZ_CHECK(r == -1);
    return;
  }
  if (r != 0) {
    FUZZ_CHECK(length == -7);
    return;
  }
  FUZZ_CHECK(length >= 0 && length <= plain_length);
  FUZZ_CHECK(output.size() >= static_cast<size_t>(length));
  if (flag == nimbal::kRestoreBlocksCompressed) {
    FUZZ_CHECK(length == plain_length);
  } else if (expected != nullptr) {
    FUZZ_CHECK(output.substr(0, static_cast<size_t>(length)) == *expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  nimbal::EncryptionKeyMode = 0;
  FuzzInput in(data, size);
  uint8_t mode = in.Byte();
  if (mode % 2 == 0) {
    char raw[nimbal::RestoreBlockHeader::kEncodedSize];
    std::string head = in.Bytes(sizeof raw);
    head.resize(sizeof raw, '\0');
    head.copy(raw, sizeof raw);
    nimbal::RestoreBlockHeader header = nimbal::RestoreBlockHeader::DecodeFrom(raw);
    if (header.IsValid()) {
      FUZZ_CHECK(header.plain_length >= 0 && header.data_length >= 0);
    }
    int32_t flag = in.Byte() % 2;
    std::string block = in.Rest();
    // Mostly not an output of the cipher; a seed may be a real block, so
    // only the shape of a success is checked here (case 1 checks refusals).
    Decode(block, header.plain_length, flag, true, nullptr);
    return 0;
  }

  // Case 1: authenticated content chosen by the fuzzer.
  int32_t flag = in.Byte() % 2;
  uint8_t change = in.Byte();
  size_t where = static_cast<uint8_t>(in.Byte());
  int32_t plain_length = in.Int32() & 0xFFFF;
  std::string content = in.Rest();
  static auto encrypting = MakeCipher(nullptr);  // default key, as for "DEF" accounts
  nimbal::CipherBuffer out;
  size_t out_length = 0;
  FUZZ_CHECK(encrypting->EncryptBlockAES(content.data(), content.size(), &out, &out_length) == 0);
  std::string block(reinterpret_cast<const char*>(out.get()), out_length);
  bool authentic = true;
  if (change % 3 == 1) {
    block[where % block.size()] ^= static_cast<char>(1 + (change >> 2) % 255);
    authentic = false;
  } else if (change % 3 == 2) {
    block.resize(where % block.size());
    authentic = false;
  }
  if (flag != nimbal::kRestoreBlocksCompressed && plain_length < static_cast<int32_t>(content.size())) {
    plain_length = static_cast<int32_t>(content.size());
  }
  Decode(block, plain_length, flag, authentic, &content);

  // The same content as a packed buffer: uncompressed to at most a capacity.
  std::string into(plain_length, '\0');
  size_t produced = 0;
  if (nimbal::UncompressBlock(content.data(), content.size(), into.data(), into.size(),
                              &produced) == nimbal::kCompressionOk) {
    FUZZ_CHECK(produced <= into.size());
  }
  return 0;
}
