// The server driven over loopback TLS by a client written from the wire
// descriptions: log-in, backup (full, delta, restart), restore, listings,
// deletion, space, and the account policies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "engine/protocol/coding.h"
#include "server/admin.h"
#include "server/server.h"
#include "server/store/embedded/database.h"
#include "server/store/shared/test_servers.h"
#include "server/test_client.h"
#include "server/wire.h"

namespace nimbal::server {
namespace {

using testing::DefaultKeyMessage;
using testing::PackOrderA;
using testing::PackOrderB;
using testing::TestClient;
using testing::Unpack;

constexpr int kTestIterations = 1000;

#if defined(__SANITIZE_ADDRESS__)
// Part of the address sanitizer's runtime (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the process has allocated and not freed.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}
constexpr char kMachine[] = "MACHINE-0001";

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbal-server-XXXXXX").string();
  char* dir = ::mkdtemp(tmpl.data());
  return dir ? std::string(dir) : std::string();
}

// A block as the client sends it: opaque "encrypted" bytes and its record.
struct TestBlock {
  std::string data;
  BlockRecord record;
};

std::vector<TestBlock> MakeBlocks(const std::string& seed, int count, int raw_length = 1000) {
  std::vector<TestBlock> out;
  int64_t offset = 0;
  for (int i = 0; i < count; ++i) {
    TestBlock b;
    b.data = seed + "#" + std::to_string(i) + std::string(200 + i, static_cast<char>('a' + i % 26));
    b.record.description.raw_length = raw_length;
    b.record.description.sent_length = static_cast<int32_t>(b.data.size());
    b.record.description.weak_checksum = 0x1000u + static_cast<uint32_t>(i);
    for (size_t k = 0; k < 16; ++k) b.record.description.md5[k] = static_cast<unsigned char>(i + k);
    b.record.description.byte_sum = 77u * static_cast<uint32_t>(i + 1);
    b.record.description.sent_weak_checksum = 0x2000u + static_cast<uint32_t>(i);
    b.record.file_offset = offset;
    offset += raw_length;
    out.push_back(b);
  }
  return out;
}

FileHeaderRecord MakeHeader(int64_t size, const std::string& mtime = "03-10-2008 11:10:46") {
  FileHeaderRecord h;
  h.creation_time = "01-02-2008 10:00:00";
  h.modification_time = mtime;
  h.file_size = size;
  return h;
}

std::string EncodeBlock(const TestBlock& b) {
  std::string out;
  coding::PutInt32(&out, static_cast<int32_t>(b.data.size()));
  out += b.data;
  b.record.EncodeTo(&out);
  return out;
}

// The cases of this fixture run on the storage backend that
// NIMBAL_TEST_STORE names: the embedded default, or "shared" (a private
// PostgreSQL cluster and a local S3-compatible server); ctest runs them
// both ways.
class ServerTest : public ::testing::Test {
 protected:
  static bool Shared() {
    const char* backend = std::getenv("NIMBAL_TEST_STORE");
    return backend && std::string(backend) == "shared";
  }

  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    std::string error;
    ASSERT_TRUE(InitServerFolder(dir_, {"localhost", "127.0.0.1"}, &error)) << error;
    store_options_.folder = dir_;
    if (Shared()) {
      bool missing = false;
      shared_ = shared::testing::SharedServers::Start(&error, &missing);
      if (!shared_) {
        if (missing && !shared::testing::RequireTestServers()) GTEST_SKIP() << error;
        FAIL() << error;
      }
      store_options_.backend = "shared";
      store_options_.database = shared_->database;
      store_options_.object_endpoint = shared_->objects->endpoint();
      store_options_.object_bucket = shared_->objects->bucket();
      store_options_.object_access_key = shared::testing::ObjectServer::access_key();
      store_options_.object_secret_key_file = "object-secret";
      std::ofstream(dir_ + "/object-secret") << shared::testing::ObjectServer::secret_key() << "\n";
      ASSERT_EQ(::chmod((dir_ + "/object-secret").c_str(), 0600), 0);
    }
    store_ = OpenStore(store_options_, &error);
    ASSERT_TRUE(store_) << error;
    AddAccount("ann", "secret", 1LL << 30);
    StartServer();
  }
  void TearDown() override {
    if (server_) server_->Stop();
    server_.reset();
    store_.reset();
    shared_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartServer() {
    ServerConfig config;
    config.folder = dir_;
    config.listen_address = "127.0.0.1";
    config.port = 0;
    config.list_wait_ms = 200;
    config.store = store_options_;
    if (configure_) configure_(&config);
    server_ = std::make_unique<Server>(config);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  void AddAccount(const std::string& name, const std::string& password, int64_t quota) {
    std::string error;
    auto db = Db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->AddAccount(name, password, quota, kTestIterations, &error)) << error;
  }

  // A connection to the store under test.
  std::unique_ptr<StoreConnection> Db() {
    std::string error;
    auto db = store_->Connect(&error);
    EXPECT_TRUE(db) << error;
    return db;
  }

  // The embedded store's database, for the cases that look at its tables.
  std::unique_ptr<Database> SqliteDb() {
    std::string error;
    return Database::Open(dir_ + "/server.db", &error);
  }

  std::string RootCert() const { return dir_ + "/rootcert.pem"; }

  // A connected and logged-in client.
  std::unique_ptr<TestClient> LoggedIn(const std::string& user = "ann",
                                       const std::string& password = "secret",
                                       const std::string& machine = kMachine) {
    auto c = std::make_unique<TestClient>();
    EXPECT_TRUE(c->Connect(server_->port(), RootCert()));
    auto r = c->Login(user, password, DefaultKeyMessage(), machine);
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, kStatusSuccess);
    EXPECT_EQ(r->key_check, "DEFAULT");
    return c;
  }

  // 600 with an unchanged list, the date text, then the status request.
  // Answers the status records.
  std::vector<BackedUpStatusRecord> StartBackup(TestClient* c, const std::vector<std::string>& paths,
                                                const std::vector<std::string>& unchanged = {},
                                                int32_t* set_number = nullptr) {
    std::vector<BackedUpStatusRecord> out;
    std::string req;
    coding::PutInt32(&req, kCommandFilePathsBackup);
    req += PackOrderA(unchanged);
    EXPECT_TRUE(c->Write(req));
    auto set = c->ReadInt32();
    EXPECT_TRUE(set);
    if (!set) return out;
    if (set_number) *set_number = *set;
    EXPECT_TRUE(c->Write(std::string("02-03-2008 09:05:07\0", 20)));
    EXPECT_TRUE(c->Write(PackOrderB(paths)));
    return ReadStatuses(c, paths.size());
  }

  std::vector<BackedUpStatusRecord> ReadStatuses(TestClient* c, size_t n) {
    std::vector<BackedUpStatusRecord> out;
    auto bytes = c->ReadBytes(n * BackedUpStatusRecord::kEncodedSize);
    EXPECT_TRUE(bytes);
    if (!bytes) return out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(BackedUpStatusRecord::DecodeFrom(bytes->data() + 64 * i));
    }
    return out;
  }

  void SendFull(TestClient* c, const FileHeaderRecord& header, const std::vector<TestBlock>& blocks,
                bool end = true) {
    std::string out;
    coding::PutInt32(&out, kCommandFileHeader);
    header.EncodeTo(&out);
    coding::PutInt32(&out, kCommandFullData);
    for (const TestBlock& b : blocks) out += EncodeBlock(b);
    if (end) coding::PutInt32(&out, kEndMarker);
    ASSERT_TRUE(c->Write(out));
  }

  // Ends the session and waits until the server has processed everything
  // before it (the server closes after 444).
  void EndSession(TestClient* c) {
    ASSERT_TRUE(c->WriteInt32(kCommandEndSession));
    EXPECT_TRUE(c->ServerClosed());
  }

  struct Restored {
    int32_t flag = 0;
    std::vector<std::pair<int32_t, std::string>> blocks;  // plain length, data
  };

  std::vector<Restored> Restore(TestClient* c,
                                const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<std::string> texts;
    for (const auto& [path, version] : items) {
      texts.push_back(path);
      texts.push_back(version);
    }
    std::string req;
    coding::PutInt32(&req, kCommandRestoreFile);
    // Packed list order B with the count of files (not of texts).
    std::string packed = PackOrderB(texts);
    coding::EncodeFixed32(packed.data(), static_cast<uint32_t>(items.size()));
    req += packed;
    EXPECT_TRUE(c->Write(req));
    std::vector<Restored> out;
    for (size_t i = 0; i < items.size(); ++i) {
      Restored r;
      auto flag = c->ReadInt32();
      EXPECT_TRUE(flag);
      if (!flag) return out;
      r.flag = *flag;
      if (r.flag != kRestoreNothingFollows) {
        while (true) {
          auto plain = c->ReadInt32();
          auto len = c->ReadInt32();
          EXPECT_TRUE(plain && len);
          if (!plain || !len) return out;
          if (*plain == 0 && *len == 0) break;
          auto data = c->ReadBytes(static_cast<size_t>(*len));
          EXPECT_TRUE(data);
          if (!data) return out;
          r.blocks.emplace_back(*plain, *data);
        }
      }
      out.push_back(r);
    }
    return out;
  }

  // 605 in list mode 2: status (plain length), count, L, bytes.
  std::vector<std::string> ListMode2(TestClient* c) {
    std::string req;
    coding::PutInt32(&req, kCommandGetBackupSetList);
    coding::PutInt32(&req, 0);
    coding::PutInt32(&req, 1);
    EXPECT_TRUE(c->Write(req));
    auto status = c->ReadInt32();
    EXPECT_TRUE(status);
    if (!status || *status <= 1) return {};
    auto count = c->ReadInt32();
    auto len = c->ReadInt32();
    auto packed = c->ReadBytes(static_cast<size_t>(*len));
    std::string plain = Unpack(*packed, static_cast<size_t>(*status));
    EXPECT_EQ(plain.size(), static_cast<size_t>(*status));
    return SplitNulList(plain, static_cast<size_t>(*count));
  }

  // Starts the server again with settings changed by `configure`.
  void RestartServer(std::function<void(ServerConfig*)> configure) {
    server_->Stop();
    server_.reset();
    configure_ = std::move(configure);
    StartServer();
  }

  std::string dir_;
  std::unique_ptr<shared::testing::SharedServers> shared_;
  StoreOptions store_options_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::function<void(ServerConfig*)> configure_;
};

// ------------------------------------------------------------------ log-in

TEST_F(ServerTest, DefaultKeyLoginBindsTheMachineAndAnswersDefault) {
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  EndSession(c.get());
  auto db = Db();
  auto a = db->FindAccount("ann");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->machine, kMachine);
  EXPECT_EQ(a->key_check.value_or(""), "DEFAULT");
}

TEST_F(ServerTest, PrivateKeyAccountGetsBackTheEncryptedNameOfItsFirstLogin) {
  AddAccount("bob", "pw", 1 << 20);
  std::string encrypted = std::string("\x01\x02secret-name-bytes\x7f", 20);
  std::string message = encrypted + std::string(1, '\0');
  for (int round = 0; round < 2; ++round) {
    TestClient c;
    ASSERT_TRUE(c.Connect(server_->port(), RootCert()));
    // The second log-in offers other bytes: the stored ones still come back.
    auto r = c.Login("bob", "pw", round == 0 ? message : DefaultKeyMessage(), kMachine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, kStatusSuccess);
    EXPECT_EQ(r->key_check, encrypted);
  }
}

TEST_F(ServerTest, RefusedLoginsAnswerTheirStatus) {
  AddAccount("off", "pw", 1 << 20);
  AddAccount("gone", "pw", 1 << 20);
  AddAccount("maint", "pw", 1 << 20);
  auto db = Db();
  ASSERT_TRUE(db->SetState("off", kStatusNotActivated));
  ASSERT_TRUE(db->SetState("gone", kStatusCanceled));
  ASSERT_TRUE(db->SetState("maint", kStatusAccountMaintenance));
  {
    auto c = LoggedIn();  // binds ann to kMachine
    ASSERT_TRUE(c);
    EndSession(c.get());
  }
  struct Case {
    std::string user, password, machine;
    int32_t status;
    std::string key_check;
  };
  const Case cases[] = {
      {"nobody", "pw", kMachine, kStatusUserNameWrong, ""},
      {"ann", "wrong", kMachine, kStatusPasswordWrong, "DEFAULT"},
      {"ann", "secret", "OTHER-MACHINE", kStatusOtherMachine, "DEFAULT"},
      {"off", "pw", kMachine, kStatusNotActivated, "DEFAULT"},
      {"gone", "pw", kMachine, kStatusCanceled, "DEFAULT"},
      {"maint", "pw", kMachine, kStatusAccountMaintenance, "DEFAULT"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user + "/" + k.password + "/" + k.machine);
    TestClient c;
    ASSERT_TRUE(c.Connect(server_->port(), RootCert()));
    auto r = c.Login(k.user, k.password, DefaultKeyMessage(), k.machine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->key_check, k.key_check);
    EXPECT_TRUE(c.ServerClosed());
  }
}

TEST_F(ServerTest, ReregistrationMovesTheAccountToTheNewMachine) {
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    EndSession(c.get());
  }
  TestClient c;
  ASSERT_TRUE(c.Connect(server_->port(), RootCert()));
  auto r = c.Login("ann", "secret", DefaultKeyMessage(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kStatusSuccess);
  ASSERT_TRUE(c.WriteInt32(kCommandReregisterMachine));
  ASSERT_TRUE(c.WriteCountedText("NEW-MACHINE"));
  EXPECT_EQ(c.ReadInt32().value_or(0), kStatusReregistered);
  EndSession(&c);
  auto again = LoggedIn("ann", "secret", "NEW-MACHINE");
  ASSERT_TRUE(again);
}

TEST_F(ServerTest, GetPortIpAnswersTheAddressOrMinus40) {
  TestClient c;
  ASSERT_TRUE(c.Connect(server_->port(), RootCert()));
  ASSERT_TRUE(c.WriteInt32(1));
  ASSERT_TRUE(c.WriteInt32(kCommandGetPortIp));
  ASSERT_TRUE(c.WriteCountedText("ann"));
  EXPECT_EQ(c.ReadInt32().value_or(0), server_->port());
  auto len = c.ReadInt32();
  ASSERT_TRUE(len);
  auto text = c.ReadBytes(static_cast<size_t>(*len));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("127.0.0.1\0", 10));

  TestClient d;
  ASSERT_TRUE(d.Connect(server_->port(), RootCert()));
  ASSERT_TRUE(d.WriteInt32(1));
  ASSERT_TRUE(d.WriteInt32(kCommandGetPortIp));
  ASSERT_TRUE(d.WriteCountedText("nobody"));
  EXPECT_EQ(d.ReadInt32().value_or(0), kStatusNoServerForUser);
}

TEST_F(ServerTest, OversizedLengthsCloseTheConnectionWithoutAllocating) {
  TestClient c;
  ASSERT_TRUE(c.Connect(server_->port(), RootCert()));
  ASSERT_TRUE(c.WriteInt32(1));
  ASSERT_TRUE(c.WriteInt32(kCommandAuthenticate));
  ASSERT_TRUE(c.WriteInt32(0x7fffffff));  // a user name of 2 GiB
  EXPECT_TRUE(c.ServerClosed());

  // A backup's list may announce up to 2 GiB (it costs nothing until its
  // bytes arrive); what no list can be closes the connection at once.
  struct ListCase {
    const char* name;
    int32_t count, compressed, plain;
  };
  const ListCase cases[] = {
      {"more entries than a list may name", 0x7fffffff, 16, 16},
      {"compressed far beyond its plain length", 1, 0x7ffffff0, 100},
      {"negative plain length", 1, 16, -5},
      {"negative compressed length", 1, -1, 100},
  };
  for (const ListCase& lc : cases) {
    auto d = LoggedIn();
    ASSERT_TRUE(d) << lc.name;
    std::string req;
    coding::PutInt32(&req, kCommandFilePathsBackup);
    coding::PutInt32(&req, lc.count);
    coding::PutInt32(&req, lc.compressed);
    coding::PutInt32(&req, lc.plain);
    ASSERT_TRUE(d->Write(req)) << lc.name;
    EXPECT_TRUE(d->ServerClosed()) << lc.name;
  }
}

// The two log-in forms differ by the length of the machine number: the
// length 0 alone is the re-registration form, while an empty number in the
// normal form (one zero byte) is a machine number like any other.
TEST_F(ServerTest, AnEmptyMachineNumberInTheNormalFormIsNotAReregistration) {
  {
    auto c = LoggedIn();  // binds ann to kMachine
    ASSERT_TRUE(c);
    EndSession(c.get());
  }
  TestClient normal;
  ASSERT_TRUE(normal.Connect(server_->port(), RootCert()));
  auto r = normal.Login("ann", "secret", DefaultKeyMessage(), "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kStatusOtherMachine);
  TestClient rereg;
  ASSERT_TRUE(rereg.Connect(server_->port(), RootCert()));
  r = rereg.Login("ann", "secret", DefaultKeyMessage(), "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, kStatusSuccess);
}

// Two first log-ins of one account with different keys race on storing
// their key check data: the first to store it fixes it, and the other
// learns the data the account has (and is refused, -404), not its own.
TEST_F(ServerTest, KeyCheckDataOfTheFirstLoginToStoreItWins) {
  AddAccount("bob", "pw", 1 << 20);
  auto db = Db();
  auto bob = db->FindAccount("bob");
  ASSERT_TRUE(bob && !bob->key_check);
  EXPECT_EQ(db->SetKeyCheck(bob->id, "first-key-data").value_or(""), "first-key-data");
  EXPECT_EQ(db->SetKeyCheck(bob->id, "other-key-data").value_or(""), "first-key-data");
}

// Connections that never log in or stop reading must not hold their places
// for ever, nor lock real clients out.
TEST_F(ServerTest, SilentOrStalledConnectionsAreDroppedAndCannotLockClientsOut) {
  std::string big(60000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  TestBlock block{big, MakeBlocks("big", 1)[0].record};
  block.record.description.sent_length = static_cast<int32_t>(big.size());
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\big"});
    SendFull(c.get(), MakeHeader(1000), {block});
    EndSession(c.get());
  }
  RestartServer([](ServerConfig* config) {
    config->max_connections = 4;
    config->max_unauthenticated_per_address = 2;
    config->handshake_timeout_seconds = 2;
    config->login_timeout_seconds = 2;
    config->send_timeout_seconds = 1;
    config->idle_timeout_seconds = 2;
  });
  // Bare TCP connections from one address that never start TLS: beyond two
  // they are refused, so that a client from another address still gets in;
  // the two kept are dropped at the handshake deadline.
  std::vector<int> bare;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    bare.push_back(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(server_->port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  for (int fd : bare) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
    char b;
    EXPECT_LE(::recv(fd, &b, 1, 0), 0);
    ::close(fd);
  }
  // Logged in but silent between commands: dropped at the idle time-out.
  EXPECT_TRUE(c->ClosedWithin(60));
  // The TLS handshake done, but no log-in: dropped at the log-in deadline.
  TestClient silent;
  ASSERT_TRUE(silent.Connect(server_->port(), RootCert()));
  EXPECT_TRUE(silent.ClosedWithin(60));
  // A client that asks for more than the connection can hold and reads
  // none of it: the server's write gives up and the connection ends.
  auto stalled = LoggedIn();
  ASSERT_TRUE(stalled);
  std::vector<std::string> texts;
  for (int i = 0; i < 500; ++i) {
    texts.push_back("C:\\big");
    texts.push_back("1");
  }
  std::string req;
  coding::PutInt32(&req, kCommandRestoreFile);
  std::string packed = PackOrderB(texts);
  coding::EncodeFixed32(packed.data(), 500u);
  ASSERT_TRUE(stalled->Write(req + packed));
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = server_->active_connections() == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended);
}

// What a client announces costs nothing until it sends it: connections
// announcing the largest lists and sending a few bytes of each hold almost
// no memory, and compressed bytes that inflate beyond the announced length
// end the connection.
TEST_F(ServerTest, AnnouncedListsCostMemoryOnlyAsTheirBytesArrive) {
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += "C:\\folder\\file" + std::to_string(i) + '\0';
  std::string packed = testing::PackOrderA({text});  // count, Z, U, bytes
  std::string prefix = packed.substr(12, 4000);
  const size_t before = HeapInUse();
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    std::string req;
    coding::PutInt32(&req, kCommandFilePathsBackup);
    coding::PutInt32(&req, 1);
    coding::PutInt32(&req, kMaxListPlainBytes);  // compressed length
    coding::PutInt32(&req, kMaxListPlainBytes);  // plain length
    ASSERT_TRUE(c->Write(req + prefix));
    clients.push_back(std::move(c));
  }
  size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    most = std::max(most, HeapInUse());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(most, before + (16u << 20));
  // A list whose bytes inflate far beyond what was announced.
  std::string zeros(32u << 20, '\0');
  std::string bomb = testing::PackOrderA({zeros});
  coding::EncodeFixed32(bomb.data() + 8, 1000);  // the announced plain length
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  std::string req;
  coding::PutInt32(&req, kCommandFilePathsBackup);
  ASSERT_TRUE(c->Write(req + bomb));
  EXPECT_TRUE(c->ServerClosed());
}

// A backup of millions of files sends their paths in one list: more than a
// million entries are taken. What the lists of all connections hold at once
// stays within list_memory_bytes: a list that would pass it ends its
// connection, and once the list before it is let go, the same list passes.
TEST_F(ServerTest, LongListsAreTakenWithinTheServersMemoryForLists) {
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    const int32_t entries = 1100 * 1000;
    std::string req;
    coding::PutInt32(&req, kCommandCentralizedLogInfo);
    coding::PutInt32(&req, 0);
    CentralizedLogHeader h;
    h.time_text = "07-15-2008 14:03:09";
    h.EncodeTo(&req);
    std::string plain;
    for (int32_t i = 0; i < entries; ++i) plain += std::string("e\0", 2);
    std::string packed = CompressList(plain);
    coding::PutInt32(&req, entries);
    coding::PutInt32(&req, static_cast<int32_t>(plain.size()));
    coding::PutInt32(&req, static_cast<int32_t>(packed.size()));
    req += packed;
    ASSERT_TRUE(c->Write(req));
    // Still served after the list.
    ASSERT_TRUE(c->WriteInt32(kCommandGetUsedSpace));
    EXPECT_EQ(c->ReadInt64().value_or(-1), 0);
    EndSession(c.get());
  }

  RestartServer([](ServerConfig* config) { config->list_memory_bytes = 1 << 20; });
  std::vector<std::string> paths;
  for (int i = 0; i < 10000; ++i) {
    paths.push_back("C:\\a folder of some length\\file " + std::to_string(100000 + i));
  }
  auto begin = [&](TestClient* c) {
    std::string req;
    coding::PutInt32(&req, kCommandFilePathsBackup);
    req += PackOrderA({});
    if (!c->Write(req) || !c->ReadInt32()) return false;
    return c->Write(std::string("02-03-2008 09:05:07\0", 20)) && c->Write(PackOrderB(paths));
  };
  auto first = LoggedIn();  // its list, about 800 KB with its entries, is held
  ASSERT_TRUE(first);
  ASSERT_TRUE(begin(first.get()));
  ASSERT_EQ(ReadStatuses(first.get(), paths.size()).size(), paths.size());
  {
    TestClient second;  // another account's session: the same list is too much now
    AddAccount("bob", "pw", 1 << 20);
    ASSERT_TRUE(second.Connect(server_->port(), RootCert()));
    auto r = second.Login("bob", "pw", DefaultKeyMessage(), kMachine);
    ASSERT_TRUE(r && r->status == kStatusSuccess);
    ASSERT_TRUE(begin(&second));
    EXPECT_TRUE(second.ServerClosed());
  }
  EndSession(first.get());
  auto third = LoggedIn("bob", "pw");
  ASSERT_TRUE(third);
  ASSERT_TRUE(begin(third.get()));
  EXPECT_EQ(ReadStatuses(third.get(), paths.size()).size(), paths.size());
  EndSession(third.get());
}

// Restore reports are kept per account up to a bound: the newest stay.
TEST_F(ServerTest, RestoreReportsOfAnAccountAreBoundedOldestFirst) {
  if (Shared()) GTEST_SKIP() << "reads the embedded store's tables";
  RestartServer([](ServerConfig* config) { config->central_log_bytes_per_account = 250; });
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    std::string req;
    coding::PutInt32(&req, kCommandCentralizedLogInfo);
    coding::PutInt32(&req, 0);
    CentralizedLogHeader h;
    h.time_text = "07-15-2008 14:03:0" + std::to_string(i);
    h.EncodeTo(&req);
    req += PackOrderB({std::string(100, static_cast<char>('a' + i))});
    ASSERT_TRUE(c->Write(req));
  }
  EndSession(c.get());
  auto db = SqliteDb();
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(), "SELECT header_time FROM central_log ORDER BY id",
                               -1, &s, nullptr),
            SQLITE_OK);
  std::vector<std::string> kept;
  while (sqlite3_step(s) == SQLITE_ROW) {
    kept.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  sqlite3_finalize(s);
  EXPECT_EQ(kept, (std::vector<std::string>{"07-15-2008 14:03:01", "07-15-2008 14:03:02"}));
}

// ------------------------------------------------ full transfer and restore

TEST_F(ServerTest, FullTransferIsStoredAndRestoredBlockForBlock) {
  auto blocks = MakeBlocks("full", 3);
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    int32_t set = 0;
    auto st = StartBackup(c.get(), {"C:\\docs\\a.txt", "C:\\docs\\missing.txt", "C:\\docs\\empty"},
                          {"C:\\docs\\same.txt"}, &set);
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(set, 1);
    for (const auto& s : st) EXPECT_FALSE(s.earlier_version);
    SendFull(c.get(), MakeHeader(3000), blocks);
    // A file the client could not open: the header alone, size -2.
    std::string h;
    coding::PutInt32(&h, kCommandFileHeader);
    MakeHeader(kFileSizeNotOpened).EncodeTo(&h);
    ASSERT_TRUE(c->Write(h));
    SendFull(c.get(), MakeHeader(0), {});
    EndSession(c.get());
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  auto restored =
      Restore(c.get(), {{"C:\\docs\\a.txt", "1"}, {"C:\\docs\\missing.txt", "1"},
                        {"C:\\docs\\empty", "1"}, {"C:\\docs\\a.txt", "9"}});
  ASSERT_EQ(restored.size(), 4u);
  EXPECT_EQ(restored[0].flag, kRestoreCompressed);
  ASSERT_EQ(restored[0].blocks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(restored[0].blocks[i].first, 1000);
    EXPECT_EQ(restored[0].blocks[i].second, blocks[i].data);
  }
  EXPECT_EQ(restored[1].flag, kRestoreNothingFollows);
  EXPECT_EQ(restored[2].flag, kRestoreCompressed);
  EXPECT_TRUE(restored[2].blocks.empty());
  EXPECT_EQ(restored[3].flag, kRestoreNothingFollows);
}

TEST_F(ServerTest, AFileOfMoreBytesThanTheReaderReadsAheadComesBackWhole) {
  if (Shared()) GTEST_SKIP() << "the reader is the same whatever the store";
  // The reader goes on past its read-ahead (32 MiB) only as the session
  // gives the blocks' buffers back, and it reuses each buffer for blocks
  // of other lengths: 40 MiB of blocks of two lengths in turn.
  auto blocks = MakeBlocks("long", 1700, kBlockSize);
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].data.resize(i % 2 ? 30000 : 20000, static_cast<char>('A' + i % 23));
    blocks[i].record.description.sent_length = static_cast<int32_t>(blocks[i].data.size());
  }
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\long"});
    SendFull(c.get(), MakeHeader(static_cast<int64_t>(blocks.size()) * kBlockSize), blocks);
    EndSession(c.get());
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  auto restored = Restore(c.get(), {{"C:\\long", "1"}});
  ASSERT_EQ(restored.size(), 1u);
  ASSERT_EQ(restored[0].blocks.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(restored[0].blocks[i].second, blocks[i].data) << "block " << i;
  }
}

TEST_F(ServerTest, IdenticalBlocksAreStoredOnce) {
  if (Shared()) GTEST_SKIP() << "reads the embedded store's tables";
  auto blocks = MakeBlocks("same", 2);
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  StartBackup(c.get(), {"C:\\a", "C:\\b"});
  SendFull(c.get(), MakeHeader(2000), blocks);
  SendFull(c.get(), MakeHeader(2000), blocks);
  EndSession(c.get());
  auto db = SqliteDb();
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(), "SELECT COUNT(*) FROM blobs", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 2);
  sqlite3_finalize(s);
}

TEST_F(ServerTest, ClientReadErrorDropsTheFileAndTheNextOneFollows) {
  auto blocks = MakeBlocks("x", 2);
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  StartBackup(c.get(), {"C:\\bad", "C:\\good"});
  std::string out;
  coding::PutInt32(&out, kCommandFileHeader);
  MakeHeader(5000).EncodeTo(&out);
  coding::PutInt32(&out, kCommandFullData);
  out += EncodeBlock(blocks[0]);
  coding::PutInt32(&out, kClientReadError);
  ASSERT_TRUE(c->Write(out));
  SendFull(c.get(), MakeHeader(2000), blocks);
  EndSession(c.get());
  auto db = Db();
  auto a = db->FindAccount("ann");
  EXPECT_FALSE(db->LatestVersion(a->id, "C:\\bad"));
  EXPECT_FALSE(db->FindUpload(a->id, "C:\\bad"));
  ASSERT_TRUE(db->LatestVersion(a->id, "C:\\good"));
}

// A finished file is committed while the next one arrives: it must survive
// the connection ending right after it, a file of the same path that
// follows it, and blocks the two share.
TEST_F(ServerTest, FinishedFilesAreCommittedWhateverFollowsThem) {
  // More blocks than one write batch, so that the last batch of the first
  // file is still being synced when the next file starts.
  auto first = MakeBlocks("first", 4200);
  auto second = MakeBlocks("second", 4);
  second[2].data = first[5].data;
  second[2].record.description.sent_length = first[5].record.description.sent_length;
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\a", "C:\\a", "C:\\b"});
    SendFull(c.get(), MakeHeader(4200000), first);
    SendFull(c.get(), MakeHeader(4000), second);
    c->Close();
  }
  // The session ends when it has read all of that.
  auto db = Db();
  auto account = db->FindAccount("ann");
  ASSERT_TRUE(account);
  std::optional<VersionRecord> latest;
  for (int i = 0; i < 200 && !(latest && latest->version == 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    latest = db->LatestVersion(account->id, "C:\\a");
  }
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version, 2);
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  auto r = Restore(c.get(), {{"C:\\a", "1"}, {"C:\\a", "2"}});
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[0].blocks.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) ASSERT_EQ(r[0].blocks[i].second, first[i].data);
  ASSERT_EQ(r[1].blocks.size(), second.size());
  for (size_t i = 0; i < second.size(); ++i) EXPECT_EQ(r[1].blocks[i].second, second[i].data);
}

// The server reads on past a full file into the next one only while the
// files are sent whole: before a delta it must send the held checksums.
TEST_F(ServerTest, FullFilesAroundADeltaInOneSession) {
  auto v1 = MakeBlocks("base", 2);
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\f.bin"});
    SendFull(c.get(), MakeHeader(2000), v1);
    EndSession(c.get());
  }
  auto n1 = MakeBlocks("n1", 3);
  auto n2 = MakeBlocks("n2", 2);
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    auto st = StartBackup(c.get(), {"C:\\n1", "C:\\f.bin", "C:\\n2"});
    ASSERT_EQ(st.size(), 3u);
    EXPECT_FALSE(st[0].earlier_version);
    EXPECT_TRUE(st[1].earlier_version);
    SendFull(c.get(), MakeHeader(3000), n1);
    // The checksums of f.bin come once n1 is done.
    ASSERT_EQ(c->ReadInt32().value_or(0), 2);
    ASSERT_TRUE(c->ReadBytes(2 * ChecksumRecord::kEncodedSize));
    std::string out;
    coding::PutInt32(&out, kCommandFileHeader);
    MakeHeader(2000).EncodeTo(&out);
    for (int32_t id : {2, 1}) {
      DeltaRecord r;
      r.block_id = id;
      r.file_offset = id == 2 ? 0 : 1000;
      r.EncodeTo(&out);
    }
    out.append(DeltaRecord::kEncodedSize, '\0');
    ASSERT_TRUE(c->Write(out));
    SendFull(c.get(), MakeHeader(2000), n2);
    EndSession(c.get());
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  auto r = Restore(c.get(), {{"C:\\n1", "1"}, {"C:\\f.bin", "2"}, {"C:\\n2", "1"}});
  ASSERT_EQ(r.size(), 3u);
  ASSERT_EQ(r[0].blocks.size(), 3u);
  EXPECT_EQ(r[0].blocks[2].second, n1[2].data);
  ASSERT_EQ(r[1].blocks.size(), 2u);
  EXPECT_EQ(r[1].blocks[0].second, v1[1].data);
  EXPECT_EQ(r[1].blocks[1].second, v1[0].data);
  ASSERT_EQ(r[2].blocks.size(), 2u);
  EXPECT_EQ(r[2].blocks[1].second, n2[1].data);
}

// Blob keys are fast hashes: a stored blob is shared only when its bytes
// are the same. Keys that name other bytes (as collisions would) must not
// make the new block read back as those bytes, whether the next probe's key
// is free or every probe's key is taken.
TEST_F(ServerTest, KeysNamingOtherBytesDoNotShareThem) {
  auto a = MakeBlocks("a", 1);
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\a"});
    SendFull(c.get(), MakeHeader(1000), a);
    EndSession(c.get());
  }
  for (int taken : {1, kBlobKeyProbes}) {
    SCOPED_TRACE(taken);
    const std::string path = "C:\\b" + std::to_string(taken);
    // As long as a's block, so that only its bytes tell them apart.
    auto b = MakeBlocks(std::to_string(taken), 1);
    ASSERT_EQ(b[0].data.size(), a[0].data.size());
    {
      // The first `taken` keys of file b's block name a's bytes.
      auto db = Db();
      auto account = db->FindAccount("ann");
      auto version = db->LatestVersion(account->id, "C:\\a");
      auto held = db->BlockAt(version->content, 0);
      auto where = db->FindBlob(held->blob);
      ASSERT_TRUE(where);
      std::vector<std::pair<BlobHash, BlobLocation>> rows;
      for (int probe = 0; probe < taken; ++probe) rows.emplace_back(BlobKey(b[0].data, probe), *where);
      ASSERT_TRUE(db->InsertBlocks({}, rows));
    }
    {
      auto c = LoggedIn();
      ASSERT_TRUE(c);
      StartBackup(c.get(), {path});
      SendFull(c.get(), MakeHeader(1000), b);
      EndSession(c.get());
    }
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    auto r = Restore(c.get(), {{path, "1"}, {"C:\\a", "1"}});
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].blocks.size(), 1u);
    EXPECT_EQ(r[0].blocks[0].second, b[0].data);
    ASSERT_EQ(r[1].blocks.size(), 1u);
    EXPECT_EQ(r[1].blocks[0].second, a[0].data);
  }
}

// ---------------------------------------------------------------- listings

TEST_F(ServerTest, ListingsHaveTheDocumentedFormats) {
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    // Nothing stored yet: 605, 604 and 800 answer "nothing to list".
    ASSERT_TRUE(c->WriteInt32(kCommandGetBackupSetList));
    EXPECT_EQ(c->ReadInt32().value_or(-9), 0);
    ASSERT_TRUE(c->WriteInt32(kCommandGetBackupSetRaw));
    EXPECT_EQ(c->ReadInt32().value_or(-9), 0);
    ASSERT_TRUE(c->WriteInt32(kCommandGetRemoteContent));
    EXPECT_EQ(c->ReadInt32().value_or(-9), 0);
    StartBackup(c.get(), {"C:\\d\\b.txt", "C:\\d\\a.txt"});
    SendFull(c.get(), MakeHeader(2000, "07-15-2008 14:03:09"), MakeBlocks("b", 2));
    SendFull(c.get(), MakeHeader(1000, "01-01-2009 00:00:01"), MakeBlocks("a", 1));
    EndSession(c.get());
  }
  {
    // A second version of b.txt.
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    auto st = StartBackup(c.get(), {"C:\\d\\b.txt"});
    ASSERT_TRUE(st[0].earlier_version);
    auto count = c->ReadInt32();  // the checksums of version 1
    ASSERT_EQ(count.value_or(0), 2);
    ASSERT_TRUE(c->ReadBytes(2 * ChecksumRecord::kEncodedSize));
    std::string out;
    coding::PutInt32(&out, kCommandFileHeader);
    MakeHeader(1000, "07-16-2008 08:00:00").EncodeTo(&out);
    DeltaRecord match;
    match.block_id = 1;
    match.file_offset = 0;
    match.EncodeTo(&out);
    out.append(DeltaRecord::kEncodedSize, '\0');
    ASSERT_TRUE(c->Write(out));
    EndSession(c.get());
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  EXPECT_EQ(ListMode2(c.get()),
            (std::vector<std::string>{"C:\\d\\a.txt/1/1000/01-01-2009 00:00:01|",
                                      "C:\\d\\b.txt/2/1000/07-16-2008 08:00:00|"}));
  // Any other list mode: status, L, bytes, without a count.
  ASSERT_TRUE(c->WriteInt32(kCommandGetBackupSetList));
  auto status = c->ReadInt32();
  ASSERT_GT(status.value_or(0), 1);
  auto len = c->ReadInt32();
  auto packed = c->ReadBytes(static_cast<size_t>(len.value_or(0)));
  ASSERT_TRUE(packed);
  EXPECT_EQ(Unpack(*packed, static_cast<size_t>(*status)).size(), static_cast<size_t>(*status));

  ASSERT_TRUE(c->WriteInt32(kCommandGetRemoteContent));
  EXPECT_EQ(c->ReadInt32().value_or(0), 2);
  auto plain_len = c->ReadInt32();
  auto z = c->ReadInt32();
  auto bytes = c->ReadBytes(static_cast<size_t>(z.value_or(0)));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(SplitNulList(Unpack(*bytes, static_cast<size_t>(*plain_len)), 2),
            (std::vector<std::string>{"C:\\d\\a.txt/1/1000/01-01-2009 00:00:01/",
                                      "C:\\d\\b.txt/2/1000/07-16-2008 08:00:00/"}));

  std::string req;
  coding::PutInt32(&req, kCommandGetVersions);
  std::string path("C:\\d\\b.txt\0", 11);
  coding::PutInt32(&req, static_cast<int32_t>(path.size()));
  req += path;
  ASSERT_TRUE(c->Write(req));
  auto l2 = c->ReadInt32();
  auto text = c->ReadBytes(static_cast<size_t>(l2.value_or(0)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "1/2000/07-15-2008 14:03:09\n2/1000/07-16-2008 08:00:00\n");

  req.clear();
  coding::PutInt32(&req, kCommandGetVersions);
  coding::PutInt32(&req, 6);
  req += std::string("C:\\no\0", 6);
  ASSERT_TRUE(c->Write(req));
  EXPECT_EQ(c->ReadInt32().value_or(-9), 0);
}

// List mode 2 is told by the two numbers after 605. Written with the code
// they are there at once; written apart, they are waited for.
TEST_F(ServerTest, ListMode2IsToldByTheNumbersWithTheCodeOrSoonAfter) {
  RestartServer([](ServerConfig* config) { config->list_wait_ms = 30000; });
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\m"});
    SendFull(c.get(), MakeHeader(1000), MakeBlocks("m", 1));
    EndSession(c.get());
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  const std::vector<std::string> listing = {"C:\\m/1/1000/03-10-2008 11:10:46|"};
  EXPECT_EQ(ListMode2(c.get()), listing);  // code and numbers in one write
  // The numbers well after the code, in records of their own.
  ASSERT_TRUE(c->WriteInt32(kCommandGetBackupSetList));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(c->WriteInt32(0));
  ASSERT_TRUE(c->WriteInt32(1));
  auto status = c->ReadInt32();
  ASSERT_GT(status.value_or(0), 1);
  EXPECT_EQ(c->ReadInt32().value_or(0), 1);  // the file count
  auto len = c->ReadInt32();
  auto packed = c->ReadBytes(static_cast<size_t>(len.value_or(0)));
  ASSERT_TRUE(packed);
  EXPECT_EQ(SplitNulList(Unpack(*packed, static_cast<size_t>(*status)), 1), listing);
  // Still in step: the next command is answered.
  ASSERT_TRUE(c->WriteInt32(kCommandGetUsedSpace));
  EXPECT_EQ(c->ReadInt64().value_or(0), 1000);
}

// ------------------------------------------------------------------- delta

TEST_F(ServerTest, DeltaOfMatchesAndLiteralsRebuildsTheNewVersion) {
  auto v1 = MakeBlocks("v1", 3);
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\f.bin", "C:\\raw.zip"});
    SendFull(c.get(), MakeHeader(3000), v1);
    FileHeaderRecord stored = MakeHeader(1000);
    stored.no_compression = true;
    SendFull(c.get(), stored, MakeBlocks("zip", 1));
    EndSession(c.get());
  }
  TestBlock lit1, lit2;
  lit1.data = "literal-one";
  lit1.record.description.raw_length = 500;
  lit1.record.description.sent_length = static_cast<int32_t>(lit1.data.size());
  lit1.record.description.weak_checksum = 0xabc;
  lit2.data = "literal-two-bytes";
  lit2.record.description.raw_length = 300;
  lit2.record.description.sent_length = static_cast<int32_t>(lit2.data.size());
  auto literal = [](const TestBlock& b, int64_t offset) {
    std::string out;
    DeltaRecord r;
    r.block_id = DeltaRecord::kLiteral;
    r.file_offset = offset;
    r.description = b.record.description;
    r.EncodeTo(&out);
    coding::PutInt32(&out, static_cast<int32_t>(b.data.size()));
    return out + b.data;
  };
  auto match = [](int32_t id, int64_t offset, int32_t raw) {
    std::string out;
    DeltaRecord r;
    r.block_id = id;
    r.file_offset = offset;
    r.description.raw_length = raw;
    r.EncodeTo(&out);
    return out;
  };
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    auto st = StartBackup(c.get(), {"C:\\f.bin", "C:\\raw.zip"});
    ASSERT_EQ(st.size(), 2u);
    EXPECT_TRUE(st[0].earlier_version);
    EXPECT_FALSE(st[0].no_compression);
    EXPECT_TRUE(st[1].earlier_version);
    EXPECT_TRUE(st[1].no_compression);
    // The checksums of the held version come first, block ids from 1.
    ASSERT_EQ(c->ReadInt32().value_or(0), 3);
    auto bytes = c->ReadBytes(3 * ChecksumRecord::kEncodedSize);
    ASSERT_TRUE(bytes);
    for (int i = 0; i < 3; ++i) {
      ChecksumRecord r = ChecksumRecord::DecodeFrom(bytes->data() + 40 * i);
      EXPECT_EQ(r.block_id, i + 1);
      EXPECT_EQ(r.description, v1[static_cast<size_t>(i)].record.description);
    }
    std::string out;
    coding::PutInt32(&out, kCommandFileHeader);
    MakeHeader(2800).EncodeTo(&out);
    out += literal(lit1, 0);
    out += match(2, 500, 0);
    out += match(3, 1500, 1000);  // a short-region match names its length
    out += literal(lit2, 2500);
    out.append(DeltaRecord::kEncodedSize, '\0');
    ASSERT_TRUE(c->Write(out));
    // Then the next file's checksums: one held block.
    ASSERT_EQ(c->ReadInt32().value_or(0), 1);
    ASSERT_TRUE(c->ReadBytes(ChecksumRecord::kEncodedSize));
    EndSession(c.get());
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  auto r = Restore(c.get(), {{"C:\\f.bin", "2"}, {"C:\\f.bin", "1"}, {"C:\\raw.zip", "1"}});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].flag, kRestoreCompressed);
  std::vector<std::pair<int32_t, std::string>> want = {
      {500, lit1.data}, {1000, v1[1].data}, {1000, v1[2].data}, {300, lit2.data}};
  EXPECT_EQ(r[0].blocks, want);
  EXPECT_EQ(r[1].blocks.size(), 3u);
  EXPECT_EQ(r[2].flag, kRestoreUncompressed);
}

TEST_F(ServerTest, DeltaWithUnknownBlockIsNotStored) {
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\f"});
    SendFull(c.get(), MakeHeader(1000), MakeBlocks("f", 1));
    EndSession(c.get());
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  StartBackup(c.get(), {"C:\\f"});
  ASSERT_EQ(c->ReadInt32().value_or(0), 1);
  ASSERT_TRUE(c->ReadBytes(ChecksumRecord::kEncodedSize));
  std::string out;
  coding::PutInt32(&out, kCommandFileHeader);
  MakeHeader(1000).EncodeTo(&out);
  DeltaRecord r;
  r.block_id = 7;
  r.EncodeTo(&out);
  ASSERT_TRUE(c->Write(out));
  EXPECT_TRUE(c->ServerClosed());
  auto db = Db();
  EXPECT_EQ(db->LatestVersion(db->FindAccount("ann")->id, "C:\\f")->version, 1);
}

// ----------------------------------------------------------------- restart

TEST_F(ServerTest, BrokenTransferResumesWith570FromTheHeldLength) {
  auto blocks = MakeBlocks("r", 5);
  FileHeaderRecord header = MakeHeader(5000);
  int32_t set = 0;
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\big"}, {}, &set);
    SendFull(c.get(), header, {blocks[0], blocks[1]}, false);
    // Half of the third block, then the line goes down.
    std::string part = EncodeBlock(blocks[2]).substr(0, 20);
    ASSERT_TRUE(c->Write(part));
    c->Close();
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  std::string path = "C:\\big";
  std::string req;
  coding::PutInt32(&req, kCommandRestartFile);
  coding::PutInt32(&req, static_cast<int32_t>(path.size() + 1));
  req += path;
  req.push_back('\0');
  ASSERT_TRUE(c->Write(req));
  auto st = ReadStatuses(c.get(), 1);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0].earlier_version);
  std::string out;
  coding::PutInt32(&out, set);
  header.EncodeTo(&out);
  ASSERT_TRUE(c->Write(out));
  EXPECT_EQ(c->ReadInt64().value_or(-1),
            blocks[0].record.description.sent_length + blocks[1].record.description.sent_length);
  out.clear();
  blocks[0].record.EncodeTo(&out);
  blocks[1].record.EncodeTo(&out);
  out.append(BlockRecord::kEncodedSize, '\0');
  for (size_t i = 2; i < blocks.size(); ++i) out += EncodeBlock(blocks[i]);
  coding::PutInt32(&out, kEndMarker);
  coding::PutInt32(&out, 0);  // the rebuilt list is empty
  ASSERT_TRUE(c->Write(out));
  // Asked again, the file is complete.
  ASSERT_TRUE(c->Write(req));
  st = ReadStatuses(c.get(), 1);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_TRUE(st[0].earlier_version);
  ASSERT_TRUE(c->WriteInt32(0));
  auto r = Restore(c.get(), {{path, "1"}});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].blocks.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r[0].blocks[i].second, blocks[i].data);
}

TEST_F(ServerTest, RestartOfAChangedFileStartsFromZero) {
  auto blocks = MakeBlocks("c", 3);
  int32_t set = 0;
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\chg"}, {}, &set);
    SendFull(c.get(), MakeHeader(3000), {blocks[0]}, false);
    c->Close();
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  std::string req;
  coding::PutInt32(&req, kCommandRestartFile);
  coding::PutInt32(&req, 7);
  req += std::string("C:\\chg\0", 7);
  ASSERT_TRUE(c->Write(req));
  ASSERT_EQ(ReadStatuses(c.get(), 1).size(), 1u);
  std::string out;
  coding::PutInt32(&out, set);
  MakeHeader(3000, "05-05-2010 10:10:10").EncodeTo(&out);
  ASSERT_TRUE(c->Write(out));
  EXPECT_EQ(c->ReadInt64().value_or(-1), 0);
}

// --------------------------------------------- deletion, space and policies

TEST_F(ServerTest, DeletionRemovesFilesAndFoldersAndFreesTheirSpace) {
  if (Shared()) GTEST_SKIP() << "reads the embedded store's tables";
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  StartBackup(c.get(), {"C:\\keep.txt", "C:\\old\\a", "C:\\old\\sub\\b", "C:\\one"});
  for (int i = 0; i < 4; ++i) SendFull(c.get(), MakeHeader(1000), MakeBlocks("d" + std::to_string(i), 1));
  EndSession(c.get());
  auto d = LoggedIn();
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->WriteInt32(kCommandGetUsedSpace));
  EXPECT_EQ(d->ReadInt64().value_or(0), 4000);
  std::string req;
  coding::PutInt32(&req, kCommandDeleteFile);
  req += PackOrderA({"C:\\old", "C:\\one", "C:\\not-there"});
  ASSERT_TRUE(d->Write(req));
  EXPECT_EQ(d->ReadInt32().value_or(0), kStatusDeleted);
  ASSERT_TRUE(d->WriteInt32(kCommandGetUsedSpace));
  EXPECT_EQ(d->ReadInt64().value_or(0), 1000);
  EXPECT_EQ(ListMode2(d.get()), (std::vector<std::string>{"C:\\keep.txt/1/1000/03-10-2008 11:10:46|"}));
  auto r = Restore(d.get(), {{"C:\\one", "1"}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].flag, kRestoreNothingFollows);
  auto db = SqliteDb();
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(), "SELECT COUNT(*) FROM blobs", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  sqlite3_finalize(s);
}

// A deletion in a large account leaves the database's write lock to others
// in between: another account backing up meanwhile stores every file. The
// times are printed for comparison.
TEST_F(ServerTest, DeletionInALargeAccountLetsAnotherAccountBackUp) {
  if (Shared()) GTEST_SKIP() << "reads the embedded store's tables";
  AddAccount("big", "pw", 1LL << 40);
  constexpr int kFolders = 200, kPerFolder = 1000;
  auto count_files = [&](const std::string& user) {
    auto db = SqliteDb();
    auto account = db->FindAccount(user);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db->handle(), "SELECT COUNT(*) FROM files WHERE account_id=?1",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_int64(s, 1, account->id);
    int64_t n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  };
  {
    // Files d<f>\f<i>, each with one version of one block.
    auto db = SqliteDb();
    auto big = db->FindAccount("big");
    std::string id = std::to_string(big->id);
    std::string sql =
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
        std::to_string(kFolders * kPerFolder) +
        ") INSERT INTO files(account_id, path) SELECT " + id +
        ", 'C:\\data\\d' || (i / " + std::to_string(kPerFolder) + ") || '\\f' || (i % " +
        std::to_string(kPerFolder) +
        ") FROM n;"
        "INSERT INTO versions(file_id, version, size, ctime, mtime, no_compression, content_id, "
        "backup_set, created) SELECT id, 1, 1000, 'c', 'm', 0, id + 1000000000, 1, 0 FROM files "
        "WHERE account_id = " + id + ";"
        "INSERT INTO blocks(content_id, seq, raw_length, sent_length, weak, md5, byte_sum, "
        "sent_weak, file_offset, blob) SELECT id + 1000000000, 0, 1000, 10, 0, zeroblob(16), 0, "
        "0, 0, zeroblob(16) FROM files WHERE account_id = " + id + ";"
        "COMMIT;";
    ASSERT_EQ(sqlite3_exec(db->handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_EQ(count_files("big"), kFolders * kPerFolder);
  // Twenty whole folders and a hundred single files of the others.
  std::vector<std::string> doomed;
  for (int f = 0; f < 20; ++f) doomed.push_back("C:\\data\\d" + std::to_string(f));
  for (int f = 100; f < 200; ++f) doomed.push_back("C:\\data\\d" + std::to_string(f) + "\\f7");
  std::vector<std::string> mine;
  for (int i = 0; i < 40; ++i) mine.push_back("C:\\ann\\f" + std::to_string(i));

  auto ann = LoggedIn();
  auto big = LoggedIn("big", "pw");
  ASSERT_TRUE(ann && big);
  StartBackup(ann.get(), mine);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::string req;
  coding::PutInt32(&req, kCommandDeleteFile);
  req += PackOrderA(doomed);
  std::optional<int32_t> deleted;
  double delete_seconds = 0;
  std::thread deleter([&] {
    if (big->Write(req)) deleted = big->ReadInt32();
    delete_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  for (size_t i = 0; i < mine.size(); ++i) {
    SendFull(ann.get(), MakeHeader(1000), MakeBlocks(mine[i], 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(ann->WriteInt32(kCommandGetUsedSpace));
  EXPECT_EQ(ann->ReadInt64().value_or(0), 40000);
  const double backup_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  deleter.join();
  EXPECT_EQ(deleted.value_or(0), kStatusDeleted);
  EXPECT_EQ(count_files("ann"), 40);
  EXPECT_EQ(count_files("big"), kFolders * kPerFolder - 20 * kPerFolder - 100);
  std::printf("deletion of %d of %d files: %.2f s; 40 files of another account stored in %.2f s\n",
              20 * kPerFolder + 100, kFolders * kPerFolder, delete_seconds, backup_seconds);
}

TEST_F(ServerTest, QuotaIsReportedAndAVersionBeyondItIsNotStored) {
  AddAccount("small", "pw", 2500);
  auto c = LoggedIn("small", "pw");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteInt32(kCommandGetTotalSpace));
  EXPECT_EQ(c->ReadInt64().value_or(0), 2500);
  StartBackup(c.get(), {"C:\\a", "C:\\b"});
  SendFull(c.get(), MakeHeader(2000), MakeBlocks("qa", 2));
  SendFull(c.get(), MakeHeader(1000), MakeBlocks("qb", 1));
  ASSERT_TRUE(c->WriteInt32(kCommandGetUsedSpace));
  EXPECT_EQ(c->ReadInt64().value_or(0), 2000);
  auto r = Restore(c.get(), {{"C:\\b", "1"}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].flag, kRestoreNothingFollows);
}

// A version that cannot be stored (the database refuses its row, as a full
// disk or a busy database would) must never be taken for stored: the
// client gets no answer for a full transfer, so the server ends the
// connection rather than answer the next command, and keeps what arrived so
// that the client's resume completes the file.
TEST_F(ServerTest, AFailedCommitEndsTheConnectionAndAResumeCompletesTheFile) {
  if (Shared()) GTEST_SKIP() << "reads the embedded store's tables";
  {
    auto db = SqliteDb();
    ASSERT_EQ(sqlite3_exec(db->handle(),
                           "CREATE TRIGGER refuse BEFORE INSERT ON versions WHEN NEW.size = 666 "
                           "BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  auto blocks = MakeBlocks("refused", 3, 222);
  int32_t set = 0;
  {
    auto c = LoggedIn();
    ASSERT_TRUE(c);
    StartBackup(c.get(), {"C:\\a", "C:\\b"}, {}, &set);
    SendFull(c.get(), MakeHeader(666), blocks);
    SendFull(c.get(), MakeHeader(1000), MakeBlocks("b", 1));
    ASSERT_TRUE(c->WriteInt32(kCommandGetUsedSpace));
    EXPECT_TRUE(c->ServerClosed());  // and no used space answered
  }
  {
    auto db = SqliteDb();
    ASSERT_EQ(sqlite3_exec(db->handle(), "DROP TRIGGER refuse;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto a = db->FindAccount("ann");
    EXPECT_FALSE(db->LatestVersion(a->id, "C:\\a"));
    auto upload = db->FindUpload(a->id, "C:\\a");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->blocks, 3);
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  std::string req;
  coding::PutInt32(&req, kCommandRestartFile);
  coding::PutInt32(&req, 5);
  req += std::string("C:\\a\0", 5);
  ASSERT_TRUE(c->Write(req));
  ASSERT_TRUE(c->ReadBytes(BackedUpStatusRecord::kEncodedSize));
  req.clear();
  coding::PutInt32(&req, set);
  MakeHeader(666).EncodeTo(&req);
  ASSERT_TRUE(c->Write(req));
  int64_t held = 0;
  for (const auto& b : blocks) held += b.record.description.sent_length;
  EXPECT_EQ(c->ReadInt64().value_or(-1), held);
  req.clear();
  for (const auto& b : blocks) b.record.EncodeTo(&req);
  req.append(BlockRecord::kEncodedSize, '\0');
  coding::PutInt32(&req, kEndMarker);
  coding::PutInt32(&req, 0);  // no files remain
  ASSERT_TRUE(c->Write(req));
  auto r = Restore(c.get(), {{"C:\\a", "1"}});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].blocks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r[0].blocks[i].second, blocks[i].data);
}

TEST_F(ServerTest, SecondBackupOfAnAccountIsRefusedByClosingAndDeletionWaits) {
  auto first = LoggedIn();
  ASSERT_TRUE(first);
  StartBackup(first.get(), {"C:\\x"});
  auto second = LoggedIn();
  ASSERT_TRUE(second);
  std::string req;
  coding::PutInt32(&req, kCommandFilePathsBackup);
  req += PackOrderA({});
  ASSERT_TRUE(second->Write(req));
  EXPECT_TRUE(second->ServerClosed());

  auto third = LoggedIn();
  ASSERT_TRUE(third);
  req.clear();
  coding::PutInt32(&req, kCommandDeleteFile);
  req += PackOrderA({"C:\\x"});
  ASSERT_TRUE(third->Write(req));
  EXPECT_EQ(third->ReadInt32().value_or(0), kStatusDeleteRefused);

  SendFull(first.get(), MakeHeader(1000), MakeBlocks("x", 1));
  EndSession(first.get());
  auto again = LoggedIn();
  ASSERT_TRUE(again);
  int32_t set = 0;
  EXPECT_EQ(StartBackup(again.get(), {"C:\\x"}, {}, &set).size(), 1u);
  EXPECT_EQ(set, 2);
}

TEST_F(ServerTest, TwoAccountsBackUpAtTheSameTime) {
  AddAccount("bob", "pw", 1 << 20);
  auto ann = LoggedIn();
  auto bob = LoggedIn("bob", "pw");
  ASSERT_TRUE(ann && bob);
  StartBackup(ann.get(), {"C:\\ann"});
  StartBackup(bob.get(), {"C:\\bob"});
  auto a = MakeBlocks("ann", 3);
  auto b = MakeBlocks("bob", 3);
  SendFull(ann.get(), MakeHeader(3000), {a[0]}, false);
  SendFull(bob.get(), MakeHeader(3000), {b[0], b[1]}, false);
  std::string rest = EncodeBlock(a[1]) + EncodeBlock(a[2]);
  coding::PutInt32(&rest, kEndMarker);
  ASSERT_TRUE(ann->Write(rest));
  rest = EncodeBlock(b[2]);
  coding::PutInt32(&rest, kEndMarker);
  ASSERT_TRUE(bob->Write(rest));
  EndSession(ann.get());
  EndSession(bob.get());
  auto c = LoggedIn("bob", "pw");
  ASSERT_TRUE(c);
  auto r = Restore(c.get(), {{"C:\\bob", "1"}, {"C:\\ann", "1"}});
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[0].blocks.size(), 3u);
  EXPECT_EQ(r[0].blocks[2].second, b[2].data);
  EXPECT_EQ(r[1].flag, kRestoreNothingFollows);  // another account's file
}

// Every command that reads or changes an account sees that account only:
// the same path in two accounts, and a path only the other account holds.
TEST_F(ServerTest, EveryCommandSeesItsOwnAccountOnly) {
  AddAccount("bob", "pw", 1 << 20);
  auto ann_blocks = MakeBlocks("ann-same", 2);
  auto bob_blocks = MakeBlocks("bob-same", 1);
  {
    auto ann = LoggedIn();
    ASSERT_TRUE(ann);
    StartBackup(ann.get(), {"C:\\same", "C:\\ann-only"});
    SendFull(ann.get(), MakeHeader(2000), ann_blocks);
    SendFull(ann.get(), MakeHeader(1000), MakeBlocks("ann-only", 1));
    EndSession(ann.get());
  }
  auto bob = LoggedIn("bob", "pw");
  ASSERT_TRUE(bob);
  // The backup: ann's files are not held for bob.
  auto st = StartBackup(bob.get(), {"C:\\same", "C:\\ann-only"});
  ASSERT_EQ(st.size(), 2u);
  EXPECT_FALSE(st[0].earlier_version);
  EXPECT_FALSE(st[1].earlier_version);
  SendFull(bob.get(), MakeHeader(1000, "05-05-2009 05:05:05"), bob_blocks);
  std::string not_opened;  // a file the client could not open: its header only
  coding::PutInt32(&not_opened, kCommandFileHeader);
  MakeHeader(kFileSizeNotOpened).EncodeTo(&not_opened);
  ASSERT_TRUE(bob->Write(not_opened));
  const std::vector<std::string> bob_listing = {"C:\\same/1/1000/05-05-2009 05:05:05|"};
  EXPECT_EQ(ListMode2(bob.get()), bob_listing);  // 605
  ASSERT_TRUE(bob->WriteInt32(kCommandGetBackupSetRaw));  // 604
  auto status = bob->ReadInt32();
  ASSERT_GT(status.value_or(0), 1);
  auto len = bob->ReadInt32();
  auto packed = bob->ReadBytes(static_cast<size_t>(len.value_or(0)));
  ASSERT_TRUE(packed);
  EXPECT_EQ(SplitNulList(Unpack(*packed, static_cast<size_t>(*status)), 9), bob_listing);
  ASSERT_TRUE(bob->WriteInt32(kCommandGetRemoteContent));  // 800
  EXPECT_EQ(bob->ReadInt32().value_or(0), 1);
  auto plain_len = bob->ReadInt32();
  auto z = bob->ReadInt32();
  auto bytes = bob->ReadBytes(static_cast<size_t>(z.value_or(0)));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(SplitNulList(Unpack(*bytes, static_cast<size_t>(*plain_len)), 9),
            (std::vector<std::string>{"C:\\same/1/1000/05-05-2009 05:05:05/"}));
  for (const std::string& path : {std::string("C:\\same"), std::string("C:\\ann-only")}) {
    std::string req;  // 606
    coding::PutInt32(&req, kCommandGetVersions);
    coding::PutInt32(&req, static_cast<int32_t>(path.size() + 1));
    req += path;
    req.push_back('\0');
    ASSERT_TRUE(bob->Write(req));
    auto l2 = bob->ReadInt32();
    auto text = bob->ReadBytes(static_cast<size_t>(l2.value_or(0)));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, path == "C:\\same" ? "1/1000/05-05-2009 05:05:05\n" : "") << path;
  }
  auto r = Restore(bob.get(), {{"C:\\same", "1"}, {"C:\\ann-only", "1"}, {"C:\\same", "2"}});  // 601
  ASSERT_EQ(r.size(), 3u);
  ASSERT_EQ(r[0].blocks.size(), 1u);
  EXPECT_EQ(r[0].blocks[0].second, bob_blocks[0].data);
  EXPECT_EQ(r[1].flag, kRestoreNothingFollows);
  EXPECT_EQ(r[2].flag, kRestoreNothingFollows);
  ASSERT_TRUE(bob->WriteInt32(kCommandGetUsedSpace));  // 609
  EXPECT_EQ(bob->ReadInt64().value_or(0), 1000);
  std::string req;  // 608 of both paths: only bob's goes
  coding::PutInt32(&req, kCommandDeleteFile);
  req += PackOrderA({"C:\\same", "C:\\ann-only", "C:\\"});
  ASSERT_TRUE(bob->Write(req));
  EXPECT_EQ(bob->ReadInt32().value_or(0), kStatusDeleted);
  EndSession(bob.get());

  auto ann = LoggedIn();
  ASSERT_TRUE(ann);
  EXPECT_EQ(ListMode2(ann.get()),
            (std::vector<std::string>{"C:\\ann-only/1/1000/03-10-2008 11:10:46|",
                                      "C:\\same/1/2000/03-10-2008 11:10:46|"}));
  r = Restore(ann.get(), {{"C:\\same", "1"}});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].blocks.size(), 2u);
  EXPECT_EQ(r[0].blocks[1].second, ann_blocks[1].data);
}

// Another account's data is reached by no spelling of its paths or of its
// user name: the server keeps paths as the client's exact texts within the
// logged-in account, never as names to resolve or to compare loosely.
TEST_F(ServerTest, NoPathOrNameSpellingReachesAnotherAccount) {
  AddAccount("bob", "pw", 1 << 20);
  const std::string doc = "C:\\Users\\Ann\\doc.txt";
  const std::string big = "C:\\Users\\Ann\\big.bin";
  auto doc_blocks = MakeBlocks("ann-doc", 2);
  auto big_blocks = MakeBlocks("ann-big", 5);
  const FileHeaderRecord big_header = MakeHeader(5000);
  int32_t ann_set = 0;
  {
    // doc.txt is complete; big.bin's transfer broke after two blocks.
    auto ann = LoggedIn();
    ASSERT_TRUE(ann);
    StartBackup(ann.get(), {doc, big}, {}, &ann_set);
    SendFull(ann.get(), MakeHeader(2000), doc_blocks);
    SendFull(ann.get(), big_header, {big_blocks[0], big_blocks[1]}, false);
    ann->Close();
  }
  // Ann's files as bob could spell them.
  auto spellings = [](const std::string& p) {
    std::string lower = p, upper = p, slashes = p, doubled, nul = p;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (char& ch : slashes) ch = ch == '\\' ? '/' : ch;
    for (char ch : p) doubled += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    nul.insert(2, std::string(1, '\0'));  // "C:" then NUL, then the rest
    std::string tail = p.substr(p.find("\\Ann\\"));  // "\Ann\doc.txt"
    return std::vector<std::string>{
        p, lower, upper, slashes, doubled, nul,
        "C:\\Users\\Bob\\..\\Ann" + tail.substr(4),
        "C:\\Users\\.\\Ann" + tail.substr(4),
        "C:\\Users\\Bob\\..\\..\\Users\\Ann" + tail.substr(4),
        "..\\ann\\" + p, "ann\\" + p, "ann:" + p, "\\\\ann\\" + p, "/" + p,
        p + ".", p + "\\", p + "\n", "\x01" + p, p + std::string("\0x", 2), " " + p};
  };
  std::vector<std::string> probes = spellings(doc);
  for (const std::string& s : spellings(big)) probes.push_back(s);
  // Packed lists end each text at a NUL: those spellings go as counted
  // texts only (606, 570).
  std::vector<std::string> listed;
  for (const std::string& s : probes) {
    if (s.find('\0') == std::string::npos) listed.push_back(s);
  }

  auto bob = LoggedIn("bob", "pw");  // the same machine number as ann's
  ASSERT_TRUE(bob);
  // 600: no earlier version is offered, so no checksums of ann's blocks
  // come back for a delta.
  auto st = StartBackup(bob.get(), listed);
  ASSERT_EQ(st.size(), listed.size());
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_FALSE(st[i].earlier_version) << listed[i];
  ASSERT_TRUE(bob->WriteInt32(kCommandEndSession));
  EXPECT_TRUE(bob->ServerClosed());
  bob = LoggedIn("bob", "pw");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(ListMode2(bob.get()).empty());  // 605
  for (size_t i = 0; i < probes.size(); ++i) {
    const std::string& path = probes[i];
    SCOPED_TRACE("probe " + std::to_string(i));
    std::string req;  // 606
    coding::PutInt32(&req, kCommandGetVersions);
    coding::PutInt32(&req, static_cast<int32_t>(path.size() + 1));
    req += path;
    req.push_back('\0');
    ASSERT_TRUE(bob->Write(req));
    auto len = bob->ReadInt32();
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, 0);
  }
  for (const std::string& path : listed) {
    SCOPED_TRACE(path);
    auto r = Restore(bob.get(), {{path, "1"}, {path, "0"}});  // 601
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].flag, kRestoreNothingFollows);
    EXPECT_EQ(r[1].flag, kRestoreNothingFollows);
  }
  // 570 on every spelling of the broken transfer: nothing of ann's is held
  // for bob, so his transfer starts from zero.
  for (const std::string& path : spellings(big)) {
    TestClient c;
    ASSERT_TRUE(c.Connect(server_->port(), RootCert()));
    auto login = c.Login("bob", "pw", DefaultKeyMessage(), kMachine);
    ASSERT_TRUE(login && login->status == kStatusSuccess);
    std::string req;
    coding::PutInt32(&req, kCommandRestartFile);
    coding::PutInt32(&req, static_cast<int32_t>(path.size() + 1));
    req += path;
    req.push_back('\0');
    ASSERT_TRUE(c.Write(req));
    auto rs = ReadStatuses(&c, 1);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_FALSE(rs[0].earlier_version);
    std::string out;
    coding::PutInt32(&out, ann_set);
    big_header.EncodeTo(&out);
    ASSERT_TRUE(c.Write(out));
    EXPECT_EQ(c.ReadInt64().value_or(-1), 0);
  }
  // 608 of every spelling and of the folders above them.
  std::vector<std::string> deletions = listed;
  for (const char* folder : {"C:\\Users\\Ann", "c:\\users\\ann", "C:/Users/Ann", "C:\\Users",
                             "C:\\", "C:", "\\", "", "..", "C:\\Users\\Bob\\..\\Ann"}) {
    deletions.push_back(folder);
  }
  bob = LoggedIn("bob", "pw");
  ASSERT_TRUE(bob);
  std::string del;
  coding::PutInt32(&del, kCommandDeleteFile);
  del += PackOrderA(deletions);
  ASSERT_TRUE(bob->Write(del));
  EXPECT_EQ(bob->ReadInt32().value_or(0), kStatusDeleted);
  EndSession(bob.get());

  // User names that are not exactly ann's open nothing, whichever
  // password comes with them; a NUL ends the name as it ends every text.
  struct NameCase {
    std::string user;
    std::string password;
    int32_t status;
  };
  const NameCase names[] = {
      {"ANN", "secret", kStatusUserNameWrong},        {"Ann", "secret", kStatusUserNameWrong},
      {" ann", "secret", kStatusUserNameWrong},       {"ann ", "secret", kStatusUserNameWrong},
      {"ann\n", "secret", kStatusUserNameWrong},      {"..\\ann", "secret", kStatusUserNameWrong},
      {"bob\\..\\ann", "pw", kStatusUserNameWrong},   {"bob/../ann", "secret", kStatusUserNameWrong},
      {"ann", "pw", kStatusPasswordWrong},            {"BOB", "pw", kStatusUserNameWrong},
      {std::string("ann\0bob", 7), "pw", kStatusPasswordWrong},
      {std::string("bob\0ann", 7), "secret", kStatusPasswordWrong},
      {std::string("\0ann", 4), "secret", kStatusUserNameWrong},
  };
  // The server's log shows the names as sent, but no line break in one
  // starts a line of its own: every line is the server's, with its stamp.
  ::testing::internal::CaptureStderr();
  for (const NameCase& k : names) {
    SCOPED_TRACE(k.user + "/" + k.password);
    TestClient c;
    ASSERT_TRUE(c.Connect(server_->port(), RootCert()));
    auto r = c.Login(k.user, k.password, DefaultKeyMessage(), kMachine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    TestClient c;
    ASSERT_TRUE(c.Connect(server_->port(), RootCert()));
    auto r = c.Login("x\n2026-01-01 user=ann status=0", "pw",
                     DefaultKeyMessage(), kMachine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, kStatusUserNameWrong);
    EXPECT_TRUE(c.ServerClosed());
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("user=ann\\x0a"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n2026-01-01"), std::string::npos) << log;

  // Ann's data is whole: her file restores, and her broken transfer still
  // resumes from the two blocks she sent.
  auto ann = LoggedIn();
  ASSERT_TRUE(ann);
  EXPECT_EQ(ListMode2(ann.get()),
            (std::vector<std::string>{doc + "/1/2000/03-10-2008 11:10:46|"}));
  auto r = Restore(ann.get(), {{doc, "1"}});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].blocks.size(), 2u);
  EXPECT_EQ(r[0].blocks[0].second, doc_blocks[0].data);
  EXPECT_EQ(r[0].blocks[1].second, doc_blocks[1].data);
  std::string req;
  coding::PutInt32(&req, kCommandRestartFile);
  coding::PutInt32(&req, static_cast<int32_t>(big.size() + 1));
  req += big;
  req.push_back('\0');
  ASSERT_TRUE(ann->Write(req));
  ASSERT_EQ(ReadStatuses(ann.get(), 1).size(), 1u);
  std::string out;
  coding::PutInt32(&out, ann_set);
  big_header.EncodeTo(&out);
  ASSERT_TRUE(ann->Write(out));
  EXPECT_EQ(ann->ReadInt64().value_or(-1), big_blocks[0].record.description.sent_length +
                                                big_blocks[1].record.description.sent_length);
}

TEST_F(ServerTest, CentralLogReportIsStored) {
  if (Shared()) GTEST_SKIP() << "reads the embedded store's tables";
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  std::string req;
  coding::PutInt32(&req, kCommandCentralizedLogInfo);
  coding::PutInt32(&req, 0);
  CentralizedLogHeader h;
  h.time_text = "07-15-2008 14:03:09";
  h.numbers = {0, 0, 3, 0};
  h.EncodeTo(&req);
  req += PackOrderB({"07-15-2008 14:03:10|2000|C:\\a.1.txt|1|1500.000000|[Restore]Success|"});
  ASSERT_TRUE(c->Write(req));
  EndSession(c.get());
  auto db = SqliteDb();
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(), "SELECT header_time, numbers, count FROM central_log",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "07-15-2008 14:03:09");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), "0,0,3,0");
  EXPECT_EQ(sqlite3_column_int(s, 2), 1);
  sqlite3_finalize(s);
}


// ------------------------------------------------------- crash of the server

std::string ServerProgram() {
  const char* bin = std::getenv("NIMBAL_BIN_DIR");
  if (bin && *bin) return std::string(bin) + "/nimbal-server";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "nimbal-server").string();
}

// Starts `nimbal-server run` on a free port; answers its pid and port.
pid_t StartServerProcess(const std::string& dir, int* port) {
  std::string log = dir + "/server-" + std::to_string(::time(nullptr)) + "-" +
                    std::to_string(::getpid()) + ".log";
  std::filesystem::remove(log);
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    std::string prog = ServerProgram();
    ::execl(prog.c_str(), prog.c_str(), "run", dir.c_str(), "--listen", "127.0.0.1:0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find("listening on 127.0.0.1:");
      if (at != std::string::npos) {
        *port = std::atoi(line.c_str() + at + 23);
        return pid;
      }
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// A full transfer is not answered, so the client counts a file as backed
// up once it has sent its end marker: the file must reach the disk soon,
// whatever the client does next. Small files are sent slowly, as a
// throttled backup sends them, and the server is killed at a random
// moment, once while files still arrive and once after the client has
// fallen silent. Every file sent more than twice the documented window
// before the kill must be there.
TEST(ServerProgramTest, HelpGoesToStandardOutputWithStatus0AndAWrongUsageGives2) {
  std::string dir = MakeTempDir();
  auto run = [&](const std::string& args, std::string* out) {
    int rc = std::system((ServerProgram() + " " + args + " >" + dir + "/out 2>" + dir + "/err")
                             .c_str());
    std::ifstream in(dir + "/out");
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  std::string out;
  EXPECT_EQ(run("--help", &out), 0);
  EXPECT_NE(out.find("nimbal-server run DIR"), std::string::npos);
  EXPECT_EQ(run("frobnicate", &out), 2);
  EXPECT_EQ(out, "");
  std::filesystem::remove_all(dir);
}

// The round count of stored password hashes comes from server.conf when the
// account is added or its password set; each account keeps its own count,
// so a later change does not lock out an account made before it.
TEST(ServerProgramTest, PasswordIterationsSettingAppliesToHashesStoredAfterIt) {
  std::string dir = MakeTempDir();
  std::string error;
  ASSERT_TRUE(InitServerFolder(dir, {}, &error)) << error;
  auto write_conf = [&](const std::string& text) {
    std::ofstream(dir + "/server.conf") << text;
  };
  auto add = [&](const std::string& verb, const std::string& user, const std::string& password) {
    std::ofstream(dir + "/pw") << password << "\n";
    int rc = std::system((ServerProgram() + " account " + verb + " " + dir + " " + user +
                          " --password-file " + dir + "/pw 2>" + dir + "/err")
                             .c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  auto iterations = [&](const std::string& user) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open((dir + "/server.db").c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT iterations FROM accounts WHERE name=?1", -1, &st, nullptr);
      sqlite3_bind_text(st, 1, user.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  };

  ASSERT_EQ(add("add", "dee", "d-pass"), 0);  // no server.conf: the default
  EXPECT_EQ(iterations("dee"), kDefaultPasswordIterations);
  write_conf("password_iterations = 1200\n");
  ASSERT_EQ(add("add", "ann", "a-pass"), 0);
  EXPECT_EQ(iterations("ann"), 1200);
  write_conf("password_iterations = 3400\n");
  ASSERT_EQ(add("add", "bob", "b-pass"), 0);
  ASSERT_EQ(add("passwd", "dee", "d-new"), 0);
  EXPECT_EQ(iterations("bob"), 3400);
  EXPECT_EQ(iterations("dee"), 3400);
  EXPECT_EQ(iterations("ann"), 1200);
  {
    auto db = Database::Open(dir + "/server.db", &error);
    ASSERT_TRUE(db) << error;
    auto check = [&](const std::string& user, const std::string& password) {
      std::optional<AccountRecord> a = db->FindAccount(user);
      return a && db->CheckPassword(a->id, password);
    };
    EXPECT_TRUE(check("ann", "a-pass"));
    EXPECT_TRUE(check("bob", "b-pass"));
    EXPECT_TRUE(check("dee", "d-new"));
    EXPECT_FALSE(check("ann", "b-pass"));
  }
  // A count that is no count is refused, and nothing is stored with it.
  for (const char* bad : {"0", "-5", "many", ""}) {
    write_conf(std::string("password_iterations = ") + bad + "\n");
    EXPECT_EQ(add("add", "eve", "e-pass"), 1) << bad;
    EXPECT_EQ(iterations("eve"), -1) << bad;
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerCrashTest, FinishedFilesAreDurableWithinAboutASecondWhateverFollows) {
  std::string dir = MakeTempDir();
  std::string error;
  ASSERT_TRUE(InitServerFolder(dir, {}, &error)) << error;
  {
    auto db = Database::Open(dir + "/server.db", &error);
    ASSERT_TRUE(db && db->AddAccount("ann", "secret", 1LL << 30, kTestIterations, &error));
  }
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  constexpr auto kMargin = std::chrono::seconds(2);
  std::mt19937 random(std::random_device{}());
  struct Round {
    int files;
    int kill_from_ms, kill_to_ms;
  };
  const Round rounds[] = {{40, 3000, 3900}, {10, 3000, 4000}};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int port = 0;
    pid_t pid = StartServerProcess(dir, &port);
    ASSERT_GT(pid, 0);
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } reaper{pid};
    TestClient c;
    ASSERT_TRUE(c.Connect(port, dir + "/rootcert.pem"));
    auto login = c.Login("ann", "secret", DefaultKeyMessage(), kMachine);
    ASSERT_TRUE(login && login->status == kStatusSuccess);
    std::vector<std::string> paths;
    for (int i = 0; i < rounds[round].files; ++i) {
      paths.push_back("C:\\r" + std::to_string(round) + "\\f" + std::to_string(i));
    }
    std::string req;
    coding::PutInt32(&req, kCommandFilePathsBackup);
    req += PackOrderA({});
    ASSERT_TRUE(c.Write(req));
    ASSERT_TRUE(c.ReadInt32());
    ASSERT_TRUE(c.Write(std::string("02-03-2008 09:05:07\0", 20)));
    ASSERT_TRUE(c.Write(PackOrderB(paths)));
    ASSERT_TRUE(c.ReadBytes(paths.size() * BackedUpStatusRecord::kEncodedSize));

    const Clock::time_point start = Clock::now();
    const Clock::time_point kill_at =
        start + milliseconds(std::uniform_int_distribution<int>(rounds[round].kill_from_ms,
                                                                rounds[round].kill_to_ms)(random));
    std::vector<Clock::time_point> sent;
    for (size_t i = 0; i < paths.size() && Clock::now() < kill_at; ++i) {
      std::string out;
      coding::PutInt32(&out, kCommandFileHeader);
      MakeHeader(1000).EncodeTo(&out);
      coding::PutInt32(&out, kCommandFullData);
      out += EncodeBlock(MakeBlocks(paths[i], 1)[0]);
      coding::PutInt32(&out, kEndMarker);
      ASSERT_TRUE(c.Write(out));
      sent.push_back(Clock::now());
      std::this_thread::sleep_until(std::min(kill_at, sent.back() + milliseconds(100)));
    }
    std::this_thread::sleep_until(kill_at);
    ::kill(pid, SIGKILL);
    const Clock::time_point killed = Clock::now();

    auto db = Database::Open(dir + "/server.db", &error);
    ASSERT_TRUE(db) << error;
    auto account = db->FindAccount("ann");
    ASSERT_TRUE(account);
    size_t due = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] + kMargin > killed) continue;
      ++due;
      EXPECT_TRUE(db->LatestVersion(account->id, paths[i])) << paths[i];
    }
    EXPECT_GE(due, 5u);
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerCrashTest, KilledServerLosesNothingCommittedAndResumesTheBrokenFile) {
  std::string dir = MakeTempDir();
  std::string error;
  ASSERT_TRUE(InitServerFolder(dir, {}, &error)) << error;
  {
    auto db = Database::Open(dir + "/server.db", &error);
    ASSERT_TRUE(db && db->AddAccount("ann", "secret", 1LL << 30, kTestIterations, &error));
  }
  std::string root = dir + "/rootcert.pem";
  auto login = [&](TestClient* c, int port) {
    ASSERT_TRUE(c->Connect(port, root));
    auto r = c->Login("ann", "secret", DefaultKeyMessage(), kMachine);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, kStatusSuccess);
  };
  auto start_backup = [&](TestClient* c, const std::string& path, int32_t* set) {
    std::string req;
    coding::PutInt32(&req, kCommandFilePathsBackup);
    req += PackOrderA({});
    ASSERT_TRUE(c->Write(req));
    *set = c->ReadInt32().value_or(-1);
    ASSERT_TRUE(c->Write(std::string("02-03-2008 09:05:07\0", 20)));
    ASSERT_TRUE(c->Write(PackOrderB({path})));
    ASSERT_TRUE(c->ReadBytes(BackedUpStatusRecord::kEncodedSize));
  };
  auto small = MakeBlocks("committed", 3);
  // More blocks than one write batch, so that part of the file is flushed.
  auto big = MakeBlocks("broken", 4600);
  FileHeaderRecord big_header = MakeHeader(4600000);

  int port = 0;
  pid_t pid = StartServerProcess(dir, &port);
  ASSERT_GT(pid, 0);
  // A failed assertion must not leave a server running behind the test.
  struct Reaper {
    pid_t* pid;
    ~Reaper() {
      if (*pid > 0) {
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
      }
    }
  } reaper{&pid};
  int32_t set = 0;
  {
    TestClient c;
    login(&c, port);
    start_backup(&c, "C:\\small", &set);
    std::string out;
    coding::PutInt32(&out, kCommandFileHeader);
    MakeHeader(3000).EncodeTo(&out);
    coding::PutInt32(&out, kCommandFullData);
    for (const auto& b : small) out += EncodeBlock(b);
    coding::PutInt32(&out, kEndMarker);
    coding::PutInt32(&out, kCommandEndSession);
    ASSERT_TRUE(c.Write(out));
    EXPECT_TRUE(c.ServerClosed());
  }
  TestClient c;
  login(&c, port);
  start_backup(&c, "C:\\big", &set);
  std::string out;
  coding::PutInt32(&out, kCommandFileHeader);
  big_header.EncodeTo(&out);
  coding::PutInt32(&out, kCommandFullData);
  for (const auto& b : big) out += EncodeBlock(b);
  ASSERT_TRUE(c.Write(out));
  // Wait until the server has written part of the transfer, then kill it.
  int64_t flushed = 0;
  for (int i = 0; i < 400 && flushed < 4096; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto db = Database::Open(dir + "/server.db", &error);
    ASSERT_TRUE(db);
    auto a = db->FindAccount("ann");
    if (auto u = db->FindUpload(a->id, "C:\\big")) flushed = u->blocks;
  }
  ASSERT_GE(flushed, 4096);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  c.Close();

  pid = StartServerProcess(dir, &port);
  ASSERT_GT(pid, 0);
  TestClient d;
  login(&d, port);
  std::string req;
  coding::PutInt32(&req, kCommandRestartFile);
  coding::PutInt32(&req, 7);
  req += std::string("C:\\big\0", 7);
  ASSERT_TRUE(d.Write(req));
  ASSERT_TRUE(d.ReadBytes(BackedUpStatusRecord::kEncodedSize));
  out.clear();
  coding::PutInt32(&out, set);
  big_header.EncodeTo(&out);
  ASSERT_TRUE(d.Write(out));
  int64_t held = d.ReadInt64().value_or(-1);
  // The held length is a whole number of the blocks sent.
  size_t k = 0;
  int64_t sum = 0;
  while (k < big.size() && sum < held) sum += big[k++].record.description.sent_length;
  ASSERT_EQ(sum, held);
  EXPECT_GE(k, 4096u);
  out.clear();
  for (size_t i = 0; i < k; ++i) big[i].record.EncodeTo(&out);
  out.append(BlockRecord::kEncodedSize, '\0');
  for (size_t i = k; i < big.size(); ++i) out += EncodeBlock(big[i]);
  coding::PutInt32(&out, kEndMarker);
  coding::PutInt32(&out, 0);
  ASSERT_TRUE(d.Write(out));

  std::vector<std::string> texts = {"C:\\small", "1", "C:\\big", "1"};
  std::string packed = PackOrderB(texts);
  coding::EncodeFixed32(packed.data(), 2);
  req.clear();
  coding::PutInt32(&req, kCommandRestoreFile);
  ASSERT_TRUE(d.Write(req + packed));
  for (const auto* blocks : {&small, &big}) {
    ASSERT_EQ(d.ReadInt32().value_or(-9), kRestoreCompressed);
    for (const auto& b : *blocks) {
      ASSERT_EQ(d.ReadInt32().value_or(-9), b.record.description.raw_length);
      auto len = d.ReadInt32();
      ASSERT_EQ(len.value_or(-9), static_cast<int32_t>(b.data.size()));
      ASSERT_EQ(d.ReadBytes(b.data.size()).value_or(""), b.data);
    }
    ASSERT_EQ(d.ReadInt64().value_or(-9), 0);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbal::server
