// The whole-file send path: the engine's real transfer code sending a
// generated set of files to the reference server over loopback TLS.
//
//   nimbal_send_bench [MIB]      the send rate against the slowest stage
//   nimbal_send_bench memory     peak memory of sending 4 GiB against 4 MiB
//   nimbal_send_bench levels     compression levels: rate and bytes saved
//
// The set (about MIB MiB, default 1024) mixes text, binaries, random and
// zero-filled data in files from 1 KiB to 256 MiB. It is sent once with the
// blocks prepared on the sending thread and once with them prepared ahead on
// worker threads; the bytes on the wire are the same. The stages of the
// block pipeline (weak checksum, MD5, compression, encryption) are timed on
// the same files in the same run, one thread each, and the send rate is
// printed as a ratio to the slowest of them: 1.0 means the send path goes as
// fast as its slowest stage allows on one core.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef NIMBAL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/protocol_client.h"
#include "engine/session/session_manager.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/block_compression.h"
#include "engine/transfer/checksums.h"
#include "engine/transfer/transfer_engine.h"
#include "server/admin.h"
#include "server/server.h"
#include "server/store/embedded/database.h"
#include "server/wire.h"

namespace nimbal {
namespace {

constexpr size_t kBlock = kTransferBlockSize;
constexpr size_t kMiB = size_t{1} << 20;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class Kind { kText, kBinary, kRandom, kZero, kMixed };

// Fills a file of `size` bytes of one kind.
void WriteFileOfKind(const std::string& path, size_t size, Kind kind, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<unsigned char> chunk(std::min(size, 4 * kMiB) + 1);
  static const char* const kWords[] = {"backup ", "the ",  "file ",    "server ", "block ",
                                       "of ",     "data ", "version ", "\n",      "restore "};
  for (size_t done = 0; done < size;) {
    const size_t n = std::min(chunk.size() - 1, size - done);
    Kind k = kind;
    if (kind == Kind::kMixed) k = static_cast<Kind>(rng() % 4);
    size_t i = 0;
    switch (k) {
      case Kind::kText:
        while (i < n) {
          const char* w = kWords[rng() % 10];
          for (; *w != '\0' && i < n; ++w) chunk[i++] = static_cast<unsigned char>(*w);
        }
        break;
      case Kind::kBinary:
        // Code-like: short runs of few distinct bytes with random operands.
        for (; i < n; ++i) {
          chunk[i] = (i % 4 == 3) ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>(rng() % 8);
        }
        break;
      case Kind::kRandom:
        for (; i + 8 <= n; i += 8) {
          const uint64_t v = rng();
          std::memcpy(chunk.data() + i, &v, 8);
        }
        for (; i < n; ++i) chunk[i] = static_cast<unsigned char>(rng());
        break;
      default:
        std::memset(chunk.data(), 0, n);
        break;
    }
    std::fwrite(chunk.data(), 1, n, f);
    done += n;
  }
  std::fclose(f);
}

struct FileSet {
  std::vector<std::string> paths;  // Windows form
  std::vector<std::string> host_paths;
  size_t total = 0;
};

std::string WindowsPath(const std::string& host) {
  std::string out = "C:" + host;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

FileSet MakeSet(const std::string& dir, size_t total_mib) {
  struct Group {
    size_t size;
    int count;
    Kind kind;
  };
  const double scale = static_cast<double>(total_mib) / 1122.0;
  auto scaled = [&](int count) { return static_cast<int>(count * scale + 0.5); };
  const Group groups[] = {
      {256 * kMiB, scaled(1), Kind::kMixed},  {192 * kMiB, scaled(1), Kind::kText},
      {128 * kMiB, scaled(1), Kind::kRandom}, {128 * kMiB, scaled(1), Kind::kZero},
      {128 * kMiB, scaled(1), Kind::kBinary}, {64 * kMiB, scaled(2), Kind::kMixed},
      {16 * kMiB, scaled(4), Kind::kText},    {1 * kMiB, scaled(64), Kind::kMixed},
      {64 * 1024, scaled(512), Kind::kMixed}, {1024, std::max(1, scaled(2048)), Kind::kText},
  };
  FileSet set;
  uint32_t seed = 1;
  for (const Group& g : groups) {
    for (int i = 0; i < g.count; ++i) {
      const std::string host = dir + "/f" + std::to_string(seed) + ".dat";
      WriteFileOfKind(host, g.size, g.kind, seed++);
      set.host_paths.push_back(host);
      set.paths.push_back(WindowsPath(host));
      set.total += g.size;
    }
  }
  return set;
}

constexpr int kAccounts = 4;
std::string AccountName(int i) { return "bench" + std::to_string(i); }

// The reference server in this process, with its accounts.
struct ServerUnderTest {
  std::string dir;
  std::unique_ptr<server::Server> server;

  explicit ServerUnderTest(const std::string& folder) : dir(folder) {
    std::string error;
    if (!server::InitServerFolder(dir, {"127.0.0.1"}, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::exit(1);
    }
    auto db = server::Database::Open(dir + "/server.db", &error);
    // One account per backup of the benchmark, so that each sends every file
    // whole.
    for (int i = 0; i < kAccounts; ++i) {
      if (!db || !db->AddAccount(AccountName(i), "secret", int64_t{1} << 40, 1000, &error)) {
        std::exit(1);
      }
    }
    db.reset();
    server::ServerConfig config;
    config.folder = dir;
    config.listen_address = "127.0.0.1";
    config.port = 0;
    server = std::make_unique<server::Server>(config);
    if (!server->Start(&error)) std::exit(1);
  }
  ~ServerUnderTest() { server->Stop(); }
};

LoginParameters Login(int port, int account) {
  LoginParameters login;
  login.user_name = AccountName(account);
  login.password = "secret";
  login.key_choice = "a private key of the account";
  login.machine_random = "12345";
  login.host = "127.0.0.1";
  login.port = std::to_string(port);
  return login;
}

// One backup of the given files: log-in, 600, the status request, each file
// sent whole, 444. The seconds it took, or a negative value on failure.
double SendAll(int port, const std::string& cert_dir, const std::vector<std::string>& paths,
               int threads, int account) {
  protocol::CProtocolClient client;
  client.SetCertificateFolder(cert_dir);
  CBlockCipher cipher;
  CTransferEngine engine(&client, &cipher);
  engine.SetPrepareThreads(threads);
  CSessionManager session;
  if (session.connectToServer(client, engine, Login(port, account), 0) != 402) return -1;
  const double start = Now();
  int32_t set = 0;
  if (engine.SendFullFileList("", 0, 0, 0, &set) != 0) return -1;
  std::string plain;
  for (const std::string& p : paths) plain += p + '\0';
  std::string packed = server::CompressList(plain);
  std::string statuses;
  if (engine.SendBackedUpStatus(packed.data(), static_cast<int32_t>(packed.size()),
                                static_cast<int32_t>(plain.size()),
                                static_cast<int32_t>(paths.size()), &statuses) != 0) {
    return -1;
  }
  for (const std::string& p : paths) {
    if (engine.SendFullFile(p, "/tmp/", 0, nullptr) != 0) return -1;
  }
  // The last answer: the server has taken in every file.
  int64_t used = 0;
  if (client.SendCommand(protocol::COMMAND_GET_USED_SPACE) != 0 ||
      client.ReceiveInt64(&used) != 0) {
    return -1;
  }
  const double seconds = Now() - start;
  (void)client.SendEndOfSession();
  client.Disconnect();
  return seconds;
}

// Each stage of the block pipeline over every block of the set, one thread.
struct StageTimes {
  double weak = 0, md5 = 0, compress = 0, encrypt = 0;
};

StageTimes TimeStages(const FileSet& set) {
  StageTimes t;
  CBlockCipher cipher;
  cipher.SetKey("a private key of the account", CBlockCipher::kKeyBits);
  std::vector<unsigned char> block(kBlock);
  std::vector<unsigned char> packed(CompressionCapacity(kBlock));
  uint32_t mix = 0;
  {
    // The key is derived once, at the first block; not a cost per block.
    CipherBuffer out;
    size_t out_size = 0;
    cipher.EncryptBlockAES(block.data(), 16, &out, &out_size);
  }
  for (const std::string& host : set.host_paths) {
    std::FILE* f = std::fopen(host.c_str(), "rb");
    size_t n = 0;
    while ((n = std::fread(block.data(), 1, kBlock, f)) > 0) {
      double a = Now();
      mix ^= ComputeWeakChecksum(block.data(), n).weak;
      double b = Now();
      mix ^= ComputeMd5(block.data(), n)[0];
      double c = Now();
      size_t packed_size = packed.size();
      if (CompressBlock(block.data(), n, packed.data(), &packed_size) != kCompressionOk) std::abort();
      double d = Now();
      CipherBuffer out;
      size_t out_size = 0;
      cipher.EncryptBlockAES(packed.data(), packed_size, &out, &out_size);
      double e = Now();
      mix ^= out[0];
      t.weak += b - a;
      t.md5 += c - b;
      t.compress += d - c;
      t.encrypt += e - d;
    }
    std::fclose(f);
  }
  if (mix == 0x12345678) std::printf(" ");
  return t;
}

std::string MakeTempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  return tmpl;
}

// The server logs each file to standard error; the benchmark's output is
// its own.
void QuietServerLog() {
  if (std::getenv("NIMBAL_BENCH_SERVER_LOG") != nullptr) return;
  if (std::freopen("/dev/null", "w", stderr) == nullptr) std::exit(1);
}

int RunSendRate(size_t total_mib) {
  const std::string data_dir = MakeTempDir("nimbal-send-data");
  const std::string server_dir = MakeTempDir("nimbal-send-server");
  std::printf("Writing the file set (%zu MiB)...\n", total_mib);
  std::fflush(stdout);
  FileSet set = MakeSet(data_dir, total_mib);
  const double mib = static_cast<double>(set.total) / static_cast<double>(kMiB);
  std::printf("%zu files, %.0f MiB\n", set.paths.size(), mib);
  std::fflush(stdout);
  StageTimes stages = TimeStages(set);
  const double slowest =
      std::max({stages.weak, stages.md5, stages.compress, stages.encrypt});
  QuietServerLog();
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  double sequential = 1e30, threaded = 1e30;
  {
    // Two rounds each, interleaved, so that drift of the machine falls on both.
    ServerUnderTest server(server_dir + "/s");
    for (int round = 0; round < 2; ++round) {
      const double s = SendAll(server.server->port(), server.dir, set.paths, 0, 2 * round);
      const double t = SendAll(server.server->port(), server.dir, set.paths, static_cast<int>(hw),
                               2 * round + 1);
      if (s < 0 || t < 0) {
        std::printf("a transfer failed\n");
        return 1;
      }
      sequential = std::min(sequential, s);
      threaded = std::min(threaded, t);
    }
  }
  std::printf("\nStages on one thread (MiB/s over the same files)\n");
  std::printf("  weak checksum %10.1f\n  MD5           %10.1f\n  compression   %10.1f\n"
              "  encryption    %10.1f\n",
              mib / stages.weak, mib / stages.md5, mib / stages.compress, mib / stages.encrypt);
  std::printf("  slowest stage %10.1f MiB/s\n\n", mib / slowest);
  std::printf("Send path to the reference server over loopback TLS (%u cores)\n", hw);
  std::printf("  blocks prepared on the sending thread %8.1f MiB/s  ratio %.2f\n",
              mib / sequential, slowest / sequential);
  std::printf("  blocks prepared ahead on %u threads    %8.1f MiB/s  ratio %.2f\n", hw,
              mib / threaded, slowest / threaded);
  std::printf("  (ratio: send rate / slowest stage's rate; goal >= 0.9, above 1 with more cores)\n");
  std::filesystem::remove_all(data_dir);
  std::filesystem::remove_all(server_dir);
  return 0;
}

// Child side of the memory measurement: one backup of one file.
int RunSendOne(int port, const std::string& cert_dir, const std::string& path, int account) {
  const double s = SendAll(port, cert_dir, {path}, DefaultPrepareThreads(), account);
  return s < 0 ? 1 : 0;
}

long PeakOfChild(const char* self, int port, const std::string& cert_dir, const std::string& path,
                 int account) {
  pid_t pid = fork();
  if (pid == 0) {
    const std::string port_text = std::to_string(port);
    const std::string account_text = std::to_string(account);
    execl(self, self, "send-one", port_text.c_str(), cert_dir.c_str(), path.c_str(),
          account_text.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;  // KiB
}

int RunMemory(const char* self) {
  const std::string data_dir = MakeTempDir("nimbal-memory-data");
  const std::string server_dir = MakeTempDir("nimbal-memory-server");
  std::printf("Writing a 4 MiB and a 4 GiB file...\n");
  std::fflush(stdout);
  WriteFileOfKind(data_dir + "/small.dat", 4 * kMiB, Kind::kMixed, 7);
  WriteFileOfKind(data_dir + "/large.dat", 4096 * kMiB, Kind::kMixed, 8);
  QuietServerLog();
  long small = 0, large = 0;
  {
    ServerUnderTest server(server_dir + "/s");
    small = PeakOfChild(self, server.server->port(), server.dir,
                        WindowsPath(data_dir + "/small.dat"), 0);
    large = PeakOfChild(self, server.server->port(), server.dir,
                        WindowsPath(data_dir + "/large.dat"), 1);
  }
  std::filesystem::remove_all(data_dir);
  std::filesystem::remove_all(server_dir);
  if (small < 0 || large < 0) {
    std::printf("a transfer failed\n");
    return 1;
  }
  std::printf("Peak memory of the sending process (blocks prepared ahead)\n");
  std::printf("  4 MiB file: %6.1f MiB\n  4 GiB file: %6.1f MiB\n  difference: %6.1f MiB\n",
              small / 1024.0, large / 1024.0, (large - small) / 1024.0);
  return 0;
}

// Compression levels on a mixed sample: how fast, how much saved, and the
// bytes saved per second of one core.
int RunLevels() {
  const std::string dir = MakeTempDir("nimbal-levels");
  FileSet set = MakeSet(dir, 128);
  std::vector<unsigned char> data;
  for (const std::string& host : set.host_paths) {
    std::FILE* f = std::fopen(host.c_str(), "rb");
    std::vector<unsigned char> buf(kMiB);
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) data.insert(data.end(), buf.data(), buf.data() + n);
    std::fclose(f);
  }
  std::filesystem::remove_all(dir);
  std::vector<unsigned char> out(CompressionCapacity(kBlock));
  std::printf("%-16s %10s %10s %16s\n", "compressor", "MiB/s", "size %", "saved MiB/s");
  auto report = [&](const char* name, auto&& compress) {
    size_t produced = 0;
    const double start = Now();
    for (size_t at = 0; at < data.size(); at += kBlock) {
      const size_t n = std::min(kBlock, data.size() - at);
      size_t size = out.size();
      compress(data.data() + at, n, out.data(), &size);
      produced += size;
    }
    const double seconds = Now() - start;
    const double mib = static_cast<double>(data.size()) / kMiB;
    std::printf("%-16s %10.1f %9.1f%% %16.1f\n", name, mib / seconds,
                100.0 * static_cast<double>(produced) / static_cast<double>(data.size()),
                static_cast<double>(data.size() - produced) / kMiB / seconds);
  };
  for (int level : {1, 6, 9}) {
    const std::string name = "zlib " + std::to_string(level);
    report(name.c_str(), [level](const unsigned char* in, size_t n, unsigned char* o, size_t* size) {
      uLongf len = *size;
      compress2(o, &len, in, n, level);
      *size = len;
    });
  }
#ifdef NIMBAL_HAVE_LIBDEFLATE
  for (int level : {1, 2, 3, 4, 5, 6, 7, 9, 12}) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    const std::string name = "libdeflate " + std::to_string(level);
    report(name.c_str(), [c](const unsigned char* in, size_t n, unsigned char* o, size_t* size) {
      *size = libdeflate_zlib_compress(c, in, n, o, *size);
    });
    libdeflate_free_compressor(c);
  }
#endif
  return 0;
}

}  // namespace
}  // namespace nimbal

int main(int argc, char** argv) {
  using namespace nimbal;
  if (argc >= 2 && std::strcmp(argv[1], "memory") == 0) return RunMemory(argv[0]);
  if (argc >= 2 && std::strcmp(argv[1], "levels") == 0) return RunLevels();
  if (argc >= 6 && std::strcmp(argv[1], "send-one") == 0) {
    return RunSendOne(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
  }
  const size_t mib = argc >= 2 ? static_cast<size_t>(std::atoll(argv[1])) : 1024;
  return RunSendRate(mib == 0 ? 1024 : mib);
}
