// The reference server's decoders of what a client sends it: the fixed
// records of a transfer (file header, block, delta, centralized log header),
// the packed lists of paths (inflated piece by piece as they arrive, with
// the announced length as the limit) and their NUL-separated entries.
//
// Input: one byte choosing the case, then
//   0  records: the bytes are decoded as every record kind in turn;
//   1  a packed list: count, plain length (int32 each), the number of
//      pieces the compressed bytes arrive in, then the compressed bytes;
//   2  the server's settings file (server.conf).
#include <cstdint>
#include <string>
#include <string_view>

#include "server/server.h"
#include "server/wire.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace server = nimbal::server;

namespace {

template <typename Record>
std::string Reencoded(const char* src) {
  std::string out;
  Record::DecodeFrom(src).EncodeTo(&out);
  return out;
}

void Records(std::string bytes) {
  bytes.resize(64, '\0');
  const char* src = bytes.data();
  // Decoding what was encoded gives the same record: each encoder writes
  // every field a decoder reads.
  std::string header = Reencoded<server::FileHeaderRecord>(src);
  FUZZ_CHECK(header.size() == server::FileHeaderRecord::kEncodedSize);
  FUZZ_CHECK(Reencoded<server::FileHeaderRecord>(header.data()) == header);
  std::string block = Reencoded<server::BlockRecord>(src);
  FUZZ_CHECK(block.size() == server::BlockRecord::kEncodedSize);
  FUZZ_CHECK(server::BlockRecord::DecodeFrom(block.data()) == server::BlockRecord::DecodeFrom(src));
  if (server::BlockRecord::IsAllZero(src)) {
    FUZZ_CHECK(server::BlockRecord::DecodeFrom(src) == server::BlockRecord{});
  }
  std::string delta = Reencoded<server::DeltaRecord>(src);
  FUZZ_CHECK(delta.size() == server::DeltaRecord::kEncodedSize);
  FUZZ_CHECK(Reencoded<server::DeltaRecord>(delta.data()) == delta);
  std::string checksum = Reencoded<server::ChecksumRecord>(src);
  FUZZ_CHECK(checksum.size() == server::ChecksumRecord::kEncodedSize);
  std::string log = Reencoded<server::CentralizedLogHeader>(src);
  FUZZ_CHECK(log.size() == server::CentralizedLogHeader::kEncodedSize);
  FUZZ_CHECK(Reencoded<server::CentralizedLogHeader>(log.data()) == log);
  server::RestoreBlockHeader restore = server::RestoreBlockHeader::DecodeFrom(src);
  std::string restore_bytes;
  restore.EncodeTo(&restore_bytes);
  FUZZ_CHECK(restore_bytes == std::string(src, server::RestoreBlockHeader::kEncodedSize));
}

void List(FuzzInput& in) {
  int32_t count = in.Int32();
  int32_t plain_length = in.Int32();
  int pieces = 1 + in.Byte() % 8;
  std::string compressed = in.Rest();
  // The session refuses lengths beyond these before it allocates; the
  // fuzzer stays within them to keep inputs fast.
  if (count < 0 || count > server::kMaxListCount) return;
  if (plain_length < 0 || plain_length > (1 << 20)) return;
  server::ListInflater inflater(static_cast<size_t>(plain_length));
  bool fed = true;
  size_t step = compressed.size() / pieces + 1;
  for (size_t pos = 0; pos < compressed.size() && fed; pos += step) {
    fed = inflater.Feed(std::string_view(compressed).substr(pos, step));
  }
  std::string plain;
  if (!fed || !inflater.Finish(&plain)) return;
  FUZZ_CHECK(plain.size() == static_cast<size_t>(plain_length));
  // Inflated piece by piece or at once, a stream gives the same list. (The
  // bytes of an empty list are not looked at: nothing can come of them.)
  if (plain_length > 0) {
    std::string at_once;
    FUZZ_CHECK(server::UncompressList(compressed, plain.size(), &at_once));
    FUZZ_CHECK(at_once == plain);
  }
  std::vector<std::string> entries = server::SplitNulList(plain, static_cast<size_t>(count));
  server::NulList list(plain, static_cast<size_t>(count));
  FUZZ_CHECK(entries.size() == list.size());
  FUZZ_CHECK(entries.size() <= static_cast<size_t>(count));
  for (size_t i = 0; i < entries.size(); ++i) FUZZ_CHECK(entries[i] == list[i]);
}

void Settings(const std::string& text) {
  static nimbal::testing::TempDir folder;
  folder.Write("server.conf", text);
  server::ServerConfig config;
  std::string error;
  if (server::LoadServerConfig(folder.path(), &config, &error)) {
    FUZZ_CHECK(config.port >= 0 && config.port <= 65535);
    FUZZ_CHECK(config.max_connections >= 0);
  } else {
    FUZZ_CHECK(!error.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      Records(in.Rest());
      break;
    case 1:
      List(in);
      break;
    default:
      Settings(in.Rest());
      break;
  }
  return 0;
}
