/*
 * Runs a reference server in the test process and drives the engine against it over loopback.
 * SetUp creates the server folder and the account before it starts the server, and Connect logs in
 * with the same name and password. A backup goes through BeginBackup, then the engine's send calls
 * made by the test, then EndSession, which waits for the server to finish. Restore opens a session
 * of its own and decodes the reply block by block, so it sees what earlier, ended sessions stored.
 */
#include "tests/transfer/transfer_fixture.h"

#include <random>

#include "engine/protocol/coding.h"
#include "engine/transfer/block_compression.h"
#include "engine/transport/connection.h"
#include "server/admin.h"
#include "server/store/embedded/database.h"
#include "server/wire.h"

namespace nimbal::testing {
namespace {

constexpr int kTestIterations = 1000;

// Ends every text with a NUL, the last one too: {"a", "b"} becomes 4 bytes. The plain lengths sent
// to the server include these NULs.
std::string PackNul(const std::vector<std::string>& texts) {
  std::string plain;
  for (const std::string& t : texts) plain += t + '\0';
  return plain;
}

// False on a short read, with *value left as it was; the caller can then no longer tell where the
// next field starts.
bool ReadInt(protocol::CProtocolClient& client, int32_t* value) {
  char buf[4];
  if (client.ReceiveBuffer(buf, 4) != 4) return false;
  *value = coding::DecodeInt32(buf);
  return true;
}

}  // namespace

// Puts the drive in front and turns the slashes: /tmp/a becomes C:\tmp\a.
std::string WindowsPath(const std::string& host_path) {
  std::string out = "C:" + host_path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The standard fixes the output of mt19937, so the same n and seed give the same bytes on any
// platform. About one draw in four adds up to 64 random bytes; the others add a word, which
// compresses well.
std::string MixedBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  static const char* const kWords[] = {"backup ", "block ", "the ", "server ", "delta ", "\n"};
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    if (rng() % 4 == 0) {
      for (int i = 0; i < 64 && out.size() < n; ++i) out.push_back(static_cast<char>(rng()));
    } else {
      out += kWords[rng() % 6];
    }
  }
  // The last word can run past n, so the surplus is cut off: for n = 3, "backup " becomes "bac".
  out.resize(n);
  return out;
}

void TransferTest::SetUp() {
  std::string error;
  ASSERT_TRUE(server::InitServerFolder(server_dir_.path(), {"127.0.0.1"}, &error)) << error;
  {
    // The block ends this database handle's life before the server starts on the same folder.
    auto db = server::Database::Open(server_dir_.path() + "/server.db", &error);
    ASSERT_TRUE(db) << error;
    // The shift needs the 64-bit type; 1 << 34 does not fit in a 32-bit int.
    ASSERT_TRUE(db->AddAccount("ann", "secret", int64_t{1} << 34, kTestIterations, &error))
        << error;
  }
  server::ServerConfig config;
  config.folder = server_dir_.path();
  config.listen_address = "127.0.0.1";
  config.port = 0;
  server_ = std::make_unique<server::Server>(config);
  ASSERT_TRUE(server_->Start(&error)) << error;
}

void TransferTest::TearDown() {
  // SetUp can stop at a failed ASSERT before the server exists, and TearDown still runs then.
  if (server_) server_->Stop();
  server_.reset();
}

// Returns the session even when the log-in failed, so callers check login_result before they use
// it.
std::unique_ptr<EngineSession> TransferTest::Connect(int through_port) {
  auto s = std::make_unique<EngineSession>();
  s->client.SetCertificateFolder(server_dir_.path());
  LoginParameters login;
  login.user_name = "ann";
  login.password = "secret";
  login.key_choice = "DEF";
  login.machine_random = "12345";
  login.host = "127.0.0.1";
  login.port = std::to_string(through_port != 0 ? through_port : port());
  s->login_result = s->session.connectToServer(s->client, s->engine, login, 0);
  return s;
}

std::string TransferTest::BeginBackup(EngineSession* s, const std::vector<std::string>& paths,
                                      int32_t* set_number) {
  int32_t set = 0;
  EXPECT_EQ(s->engine.SendFullFileList("", 0, 0, 0, &set), 0);
  if (set_number != nullptr) *set_number = set;
  return SendStatusList(s, paths);
}

std::string TransferTest::SendStatusList(EngineSession* s, const std::vector<std::string>& paths) {
  if (paths.empty()) {
    // Without paths, the single value 0 takes the place of the request, and there are no records
    // to read.
    EXPECT_EQ(s->client.SendInteger(0), 0);
    return "";
  }
  std::string plain = PackNul(paths);
  std::string packed = server::CompressList(plain);
  std::string records;
  EXPECT_EQ(s->engine.SendBackedUpStatus(packed.data(), static_cast<int32_t>(packed.size()),
                                         static_cast<int32_t>(plain.size()),
                                         static_cast<int32_t>(paths.size()), &records),
            0);
  return records;
}

void TransferTest::EndSession(EngineSession* s) {
  (void)s->client.SendEndOfSession();
  // The server closes the connection once everything of the session is
  // stored: waiting for that keeps a restore that follows from racing it.
  char byte = 0;
  (void)s->client.ReceiveBuffer(&byte, 1);
  // Comes after the read above, since disconnecting first would give up the wait for the server.
  s->client.Disconnect();
}

// Replies come in the order of the request: a flag, then blocks up to an end marker. After the
// first error the position in the stream is unknown, so reading stops; the files behind it keep
// held false and an empty error.
std::vector<RestoredFile> TransferTest::Restore(
    const std::vector<std::pair<std::string, int32_t>>& wanted) {
  std::vector<RestoredFile> out(wanted.size());
  std::unique_ptr<EngineSession> s = Connect();
  if (s->login_result != 402) {
    for (RestoredFile& f : out) f.error = "log-in " + std::to_string(s->login_result);
    return out;
  }
  std::vector<std::string> fields;
  for (const auto& [path, version] : wanted) {
    fields.push_back(path);
    fields.push_back(std::to_string(version));
  }
  std::string plain = PackNul(fields);
  std::string packed = server::CompressList(plain);
  if (s->client.SendRestoreRequest(packed.data(), static_cast<int32_t>(packed.size()),
                                   static_cast<int32_t>(plain.size()),
                                   static_cast<int32_t>(wanted.size())) != 0) {
    for (RestoredFile& f : out) f.error = "request not sent";
    return out;
  }
  CBlockCipher cipher;
  for (RestoredFile& f : out) {
    int32_t flag = 0;
    if (!ReadInt(s->client, &flag)) {
      f.error = "no flag";
      break;
    }
    // No blocks follow for a file that is not held, so the next value is the next file's flag.
    if (flag == -1) continue;
    f.held = true;
    f.stored_uncompressed = flag == 1;
    while (true) {
      int32_t plain_length = 0, data_length = 0;
      // Both lengths are checked before they size a buffer or a read.
      if (!ReadInt(s->client, &plain_length) || !ReadInt(s->client, &data_length) ||
          data_length < 0 || data_length > (1 << 20) || plain_length < 0 ||
          plain_length > 30720) {
        f.error = "bad block header";
        break;
      }
      // Two zeros end the file. An empty file can consist of this marker alone, with held true and
      // no bytes.
      if (plain_length == 0 && data_length == 0) break;
      std::string data(static_cast<size_t>(data_length), '\0');
      if (s->client.ReceiveBuffer(data.data(), data_length) != data_length) {
        f.error = "block cut";
        break;
      }
      CipherBuffer decrypted;
      size_t decrypted_length = 0;
      try {
        cipher.DecryptBlockAES(data.data(), data.size(), &decrypted, &decrypted_length);
      } catch (const CipherError& e) {
        f.error = std::string("decryption: ") + e.what();
        break;
      }
      if (f.stored_uncompressed) {
        f.bytes.append(reinterpret_cast<const char*>(decrypted.get()), decrypted_length);
        continue;
      }
      std::string block(static_cast<size_t>(plain_length), '\0');
      // The block must unpack into a buffer of the length its header names; any other result
      // counts as an error.
      if (UncompressBlock(decrypted.get(), decrypted_length, block.data(), block.size()) !=
          kCompressionOk) {
        f.error = "block does not uncompress to its length";
        break;
      }
      f.bytes += block;
    }
    // The breaks above leave just the block loop; this one leaves the file loop too.
    if (!f.error.empty()) break;
  }
  EndSession(s.get());
  return out;
}

std::string TransferTest::WriteFile(const std::string& name, const std::string& bytes) {
  data_.Write(name, bytes);
  return WindowsPath(data_ / name);
}

}  // namespace nimbal::testing
