// The engine's side of whole exchanges with a server that answers with
// chosen bytes: the log-in handshake (address query, authentication, key
// check data, status, machine renewal), the account content listing, the
// backup set listings, the versions of a file, the account's space and the
// status records of a backup request. The engine runs over an in-memory
// connection whose reads return the input; a seed is a well-formed answer,
// and a mutation of it is a server going wrong at one point of the exchange.
//
// Input: one byte choosing the exchange, one byte of options, one byte giving
// the largest piece a read returns, then the server's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/account/server_records.h"
#include "engine/entry/run_context.h"
#include "engine/protocol/protocol_client.h"
#include "engine/session/session_manager.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/transfer_engine.h"
#include "engine/transfer/transfer_records.h"
#include "engine/transport/testing/fake_connection.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace protocol = nimbal::protocol;

namespace {

std::string AccountFolder() {
  std::string out = "C:" + nimbal::fuzzing::UseSandboxFolders() + "/";
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

void Handshake(protocol::CProtocolClient& client, uint8_t options) {
  nimbal::LoginParameters login;
  login.user_name = "ann";
  login.password = "secret";
  // A private key would make every key check cost a full key derivation;
  // the default key and no encryption reach every branch of the reader.
  login.key_choice = options & 1 ? nimbal::kKeyChoiceNoEncryption : nimbal::kKeyChoiceDefault;
  login.machine_random = "12345";
  login.host = "127.0.0.1";
  login.port = "1";
  nimbal::CBlockCipher cipher;
  nimbal::CTransferEngine engine(&client, &cipher);
  nimbal::CSessionManager session;
  if (options & 2) session.EnableGetPortIP();
  nimbal::EncryptionKeyMode = -1;
  int32_t r = session.connectToServer(client, engine, login, (options & 4) ? 1 : 0);
  if (options & 2) {
    int32_t port = 0;
    std::string address;
    session.GetPortAndAddress(&port, &address);
    FUZZ_CHECK(address.size() <= nimbal::kMaxAddressLength);
    FUZZ_CHECK(address.find('\0') == std::string::npos);
  }
  (void)r;
}

void Listings(protocol::CProtocolClient& client, uint8_t which, uint8_t options) {
  std::string bytes;
  int32_t status = 0;
  int32_t length = 0;
  int32_t count = 0;
  int32_t plain_length = 0;
  if (which == 1) {
    if (client.GetRemoteContent(AccountFolder(), &bytes, &count, &plain_length, &length) !=
        protocol::kOk) {
      return;
    }
    if (count == 0) return;
    FUZZ_CHECK(bytes.size() == static_cast<size_t>(length));
    FUZZ_CHECK(protocol::PackedLengthsAreConsistent(plain_length, length));
  } else {
    int32_t mode = 1 + options % 3;
    if (client.GetBackupSetList(AccountFolder(), &bytes, &count, &status, &length, mode, 1, 2) !=
        protocol::kOk) {
      return;
    }
    FUZZ_CHECK(bytes.size() == static_cast<size_t>(length));
    plain_length = status;
    count = 1 << 20;
  }
  std::string plain;
  if (!nimbal::UncompressListing(bytes, plain_length, &plain)) return;
  std::vector<std::string_view> records = nimbal::SplitServerRecords(plain, count);
  nimbal::SortByUpperCase(&records);
  (void)nimbal::RecordLines(records, options % 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  FuzzInput in(data, size);
  uint8_t which = in.Byte() % 6;
  uint8_t options = in.Byte();
  nimbal::transport::testing::FakeConnection server;
  server.max_piece = 1 + in.Byte() % 128;
  server.input = in.Rest();
  protocol::CProtocolClient client(&server);
  switch (which) {
    case 0:
      Handshake(client, options);
      break;
    case 1:
    case 2:
      Listings(client, which, options);
      break;
    case 3: {
      std::string bytes;
      int32_t length = 0;
      const char path[] = "C:\\Docs\\a.txt";
      if (client.GetFileVersions(&bytes, &length, path, sizeof path) == protocol::kOk) {
        FUZZ_CHECK(bytes.size() == static_cast<size_t>(length));
      }
      break;
    }
    case 4: {
      int64_t used = 0;
      int64_t quota = 0;
      (void)client.GetAccountSpace(&used, &quota);
      break;
    }
    default: {
      // The status records of a request for `count` files.
      int32_t count = 1 + options % 16;
      std::vector<char> records(static_cast<size_t>(count) * nimbal::kStatusRecordSize, 'x');
      if (client.ReceiveRecords64(records.data(), count) == protocol::kOk) {
        FUZZ_CHECK(server.unread() + records.size() <= server.input.size());
      }
      break;
    }
  }
  // Whatever the answers, the client never takes bytes that were not sent.
  FUZZ_CHECK(server.unread() <= server.input.size());
  return 0;
}
