// What the server answers during a backup, as the transfer engine reads it:
// the checksum records of a delta transfer (matched against the local file),
// the status, held length and block records of a resumed transfer, the
// backup set number of the file list, the status records of the send list
// and the answer to a deletion. The engine runs over an in-memory connection
// whose reads return the input.
//
// Input: one byte choosing the exchange, one byte of options, two bytes of
// local file length (in units of 61 bytes, so that files of several blocks
// come up) and one byte that makes its content, then the server's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/protocol/framing.h"
#include "engine/protocol/protocol_client.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/transfer_engine.h"
#include "engine/transfer/transfer_records.h"
#include "engine/transport/testing/fake_connection.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace protocol = nimbal::protocol;
using nimbal::transport::testing::FakeConnection;

namespace {

const nimbal::testing::TempDir& Folder() {
  static nimbal::testing::TempDir folder;
  return folder;
}

std::string LocalFile(size_t length, uint8_t seed) {
  std::string content(length, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    // Runs of repeated text among noise: some blocks of a changed file match.
    content[i] = (i / 4096) % 3 == 0 ? static_cast<char>('a' + i % 7) : static_cast<char>(x >> 24);
  }
  Folder().Write("f.bin", content);
  return Folder() / "f.bin";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  FuzzInput in(data, size);
  uint8_t which = in.Byte() % 5;
  uint8_t options = in.Byte();
  size_t units = in.Byte();
  units |= static_cast<size_t>(in.Byte()) << 8;
  std::string path = LocalFile((units % 2048) * 61, in.Byte());
  std::string account = Folder().path() + "/";

  FakeConnection server;
  server.max_piece = 1 + options % 97;
  server.input = in.Rest();
  protocol::CProtocolClient client(&server);
  nimbal::CBlockCipher cipher;
  nimbal::CTransferEngine engine(&client, &cipher);
  engine.SetPrepareThreads(0);
  engine.SetSleepFunction([](int32_t) {});

  switch (which) {
    case 0: {
      // A delta against the server's checksum records.
      std::string status(nimbal::kStatusRecordSize, '\0');
      status[nimbal::kStatusHeldOffset] = 1;
      status[nimbal::kStatusNoCompressionOffset] = static_cast<char>(options & 0x80 ? 1 : 0);
      int64_t backed_up = 0;
      nimbal::QuietProgress progress;
      int32_t r = engine.SendIncrementalFile(path, status.data(), &backed_up, account, &progress);
      if (r >= 0) FUZZ_CHECK(backed_up >= 0);
      break;
    }
    case 1: {
      // A resumed transfer: the blocks were sent on an earlier connection.
      FakeConnection first;
      protocol::CProtocolClient first_client(&first);
      engine.SetChannel(&first_client);
      if (engine.SendFullFile(path, account, 0, nullptr) != 0) break;
      engine.SetChannel(&client);
      (void)engine.RestartFile(path, account, 0, 17, nullptr);
      break;
    }
    case 2: {
      int32_t set = 0;
      protocol::PackedList unchanged;
      FUZZ_CHECK(protocol::PackedList::Pack(1, std::string("C:\\d\\a.txt/1/t\0", 15), &unchanged));
      (void)engine.SendFullFileList(unchanged.compressed.data(),
                                    static_cast<int32_t>(unchanged.compressed.size()),
                                    unchanged.plain_length, unchanged.count, &set,
                                    std::string("02-03-2008 09:05:07\0", 20));
      break;
    }
    case 3: {
      protocol::PackedList list;
      std::string plain("C:\\d\\a.txt\0C:\\d\\b.txt\0", 22);
      FUZZ_CHECK(protocol::PackedList::Pack(2, plain, &list));
      std::string records;
      if (engine.SendBackedUpStatus(list.compressed.data(),
                                    static_cast<int32_t>(list.compressed.size()),
                                    list.plain_length, list.count, &records) == protocol::kOk) {
        FUZZ_CHECK(records.size() == 2 * nimbal::kStatusRecordSize);
      }
      break;
    }
    default: {
      protocol::PackedList list;
      FUZZ_CHECK(protocol::PackedList::Pack(1, std::string("C:\\d\\a.txt\0", 11), &list));
      (void)engine.DeleteRemoteFiles(list.compressed.data(),
                                     static_cast<int32_t>(list.compressed.size()),
                                     list.plain_length, list.count);
      break;
    }
  }
  FUZZ_CHECK(server.unread() <= server.input.size());
  return 0;
}
