// Ingest rate of nimbal-server for full transfers, as a ratio to a plain TLS
// sink on the same machine.
//
//   nimbal_server_ingest_bench [MIB] [FILE_MIB] [ROUNDS | server]
//
// With "server" as third argument only the server is measured (for a
// profiler).
//
// Sends MIB mebibytes (default 1024) of block stream as full transfers of
// FILE_MIB mebibytes each (default 64) from a client in this process over
// loopback TLS, to a sink that only reads and drops the bytes and to the
// server, which stores and commits every file, in ROUNDS rounds (default 3).
// Prints the median rates, the ratio and the process's peak memory.
//
// The sink never touches the disk, while the server must have every byte on
// disk before it commits a file. So the benchmark also writes the same
// number of bytes to files of FILE_MIB each, synced at each file's end (the
// disk reference: the faster of writing through the page cache and past
// it). The goal is what a durable server can reach on the machine: at
// least 0.9 of the slower of the TLS sink and the disk reference, measured
// in the same run. The ratio to the sink alone is printed beside it.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/coding.h"
#include "server/admin.h"
#include "server/server.h"
#include "server/store/embedded/database.h"
#include "server/test_client.h"
#include "server/wire.h"
#include "bench/server/ingest_stream.h"

using namespace nimbal;
using namespace nimbal::server;
using Clock = std::chrono::steady_clock;
using nimbal::bench::kBlockData;
using nimbal::bench::SendFiles;
using nimbal::bench::StreamMaker;

namespace {

double PeakRssMib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A TLS server that reads until the client closes, then answers one byte.
double RunSink(const std::string& dir, StreamMaker* maker, int files, int64_t blocks_per_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
  SSL_CTX_use_certificate_chain_file(ctx, (dir + "/server.pem").c_str());
  SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  int64_t expected = 0;
  std::thread sink([&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buf(64 * 1024, '\0');
      size_t got = 0;
      while (SSL_read_ex(ssl, buf.data(), buf.size(), &got) == 1) {
        expected -= static_cast<int64_t>(got);
        if (expected <= 0) break;
      }
      char one = 1;
      size_t done = 0;
      SSL_write_ex(ssl, &one, 1, &done);
    }
    SSL_free(ssl);
    ::close(fd);
  });
  expected = files * (56 + 8 + 4 + blocks_per_file * (4 + kBlockData + 48));
  testing::TestClient c;
  auto t0 = Clock::now();
  if (!c.Connect(port, dir + "/rootcert.pem")) {
    std::fprintf(stderr, "sink connect failed\n");
    std::exit(1);
  }
  SendFiles(maker, files, blocks_per_file, [&](const std::string& s) { return c.Write(s); });
  char ack;
  (void)c.ReadExact(&ack, 1);
  auto t1 = Clock::now();
  sink.join();
  ::close(lfd);
  SSL_CTX_free(ctx);
  return std::chrono::duration<double>(t1 - t0).count();
}

// The least a server that keeps what it acknowledges must do with the disk:
// the same bytes written in 4 MiB runs and synced at the end of each file,
// either through the page cache (each run handed to the disk as it is
// written) or past it, as the server writes its packs. The faster of the
// two is the bound.
double RunDisk(const std::string& dir, StreamMaker* maker, int files, int64_t blocks_per_file,
               bool direct) {
  constexpr size_t kRun = 4 << 20;
  constexpr size_t kAlign = 4096;
  // aligned_alloc takes only sizes that are multiples of the alignment.
  constexpr size_t kRunCapacity = (kRun + kBlockData * 33 + kAlign - 1) / kAlign * kAlign;
  char* run = static_cast<char*>(std::aligned_alloc(kAlign, kRunCapacity));
  std::string chunk;
  std::vector<std::string> paths;
  auto fail = [](const char* what) {
    std::perror(what);
    std::exit(1);
  };
  auto t0 = Clock::now();
  for (int f = 0; f < files; ++f) {
    paths.push_back(dir + "/disk-" + std::to_string(f));
    int fd = ::open(paths.back().c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (direct ? O_DIRECT : 0), 0600);
    if (fd < 0) fail("disk reference");
    off_t at = 0;
    size_t used = 0;
    auto flush = [&](bool last) {
      size_t n = last ? (used + kAlign - 1) / kAlign * kAlign : used / kAlign * kAlign;
      std::memset(run + used, 0, n > used ? n - used : 0);
      if (::pwrite(fd, run, n, at) != static_cast<ssize_t>(n)) fail("disk reference");
      if (!direct) (void)::sync_file_range(fd, at, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
      size_t keep = used - std::min(used, n);
      std::memmove(run, run + n, keep);
      at += static_cast<off_t>(n);
      used = keep;
    };
    for (int64_t b = 0; b < blocks_per_file; b += 32) {
      int n = static_cast<int>(std::min<int64_t>(32, blocks_per_file - b));
      chunk.clear();
      maker->Blocks(files + f, b, n, &chunk);  // not the blocks sent to the server
      std::memcpy(run + used, chunk.data(), chunk.size());
      used += chunk.size();
      if (used >= kRun) flush(false);
    }
    if (used > 0) flush(true);
    if (::fdatasync(fd) != 0) fail("disk reference");
    ::close(fd);
  }
  auto t1 = Clock::now();
  for (const std::string& p : paths) ::unlink(p.c_str());
  std::free(run);
  return std::chrono::duration<double>(t1 - t0).count();
}

// Each round sends files of other paths and contents, so that every round
// stores new files whole.
double RunServer(const std::string& dir, StreamMaker* maker, int files, int64_t blocks_per_file,
                 int round = 0) {
  ServerConfig config;
  config.folder = dir;
  config.listen_address = "127.0.0.1";
  config.port = 0;
  Server server(config);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    std::exit(1);
  }
  testing::TestClient c;
  if (!c.Connect(server.port(), dir + "/rootcert.pem")) std::exit(1);
  auto login = c.Login("bench", "bench", testing::DefaultKeyMessage(), "BENCH");
  if (!login || login->status != kStatusSuccess) {
    std::fprintf(stderr, "log-in failed\n");
    std::exit(1);
  }
  std::vector<std::string> paths;
  for (int f = 0; f < files; ++f) {
    paths.push_back("C:\\bench\\round" + std::to_string(round) + "\\file" + std::to_string(f));
  }
  auto t0 = Clock::now();
  std::string req;
  coding::PutInt32(&req, kCommandFilePathsBackup);
  req += testing::PackOrderA({});
  (void)c.Write(req);
  (void)c.ReadInt32();
  (void)c.Write(std::string("02-03-2008 09:05:07\0", 20));
  (void)c.Write(testing::PackOrderB(paths));
  (void)c.ReadBytes(static_cast<size_t>(files) * 64);
  SendFiles(
      maker, files, blocks_per_file, [&](const std::string& s) { return c.Write(s); },
      (round + 2) * files);
  (void)c.WriteInt32(kCommandEndSession);
  (void)c.ServerClosed();  // every file is committed once the server closes
  auto t1 = Clock::now();
  server.Stop();
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  double mib = argc > 1 ? std::atof(argv[1]) : 1024;
  double file_mib = argc > 2 ? std::atof(argv[2]) : 64;  // 0.25 for files of 256 KiB
  if (mib <= 0 || file_mib <= 0) {
    std::fprintf(stderr, "usage: %s [MIB] [FILE_MIB]\n", argv[0]);
    return 2;
  }
  if (file_mib > mib) file_mib = mib;
  int files = static_cast<int>(mib / file_mib);
  int64_t blocks_per_file =
      std::max<int64_t>(1, static_cast<int64_t>(file_mib * (1 << 20)) / kBlockSize);
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbal-ingest-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string error;
  if (!InitServerFolder(dir, {"127.0.0.1"}, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  {
    auto db = Database::Open(dir + "/server.db", &error);
    if (!db || !db->AddAccount("bench", "bench", INT64_MAX / 2, 1000, &error)) return 1;
  }
  StreamMaker maker;
  const double mib_sent = static_cast<double>(files) * blocks_per_file * kBlockData / (1 << 20);
  if (argc > 3 && std::string(argv[3]) == "server") {
    std::printf("nimbal-server   : %8.1f MiB/s\n",
                mib_sent / RunServer(dir, &maker, files, blocks_per_file));
    std::filesystem::remove_all(dir);
    return 0;
  }
  // The machine's speed drifts: the references and the server take turns,
  // and each figure is the median of its rounds.
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::vector<double> sink, cached, direct, server, ratio, bound_ratio;
  double rss_after_sink = 0;
  for (int r = 0; r < rounds; ++r) {
    sink.push_back(mib_sent / RunSink(dir, &maker, files, blocks_per_file));
    if (r == 0) rss_after_sink = PeakRssMib();
    cached.push_back(mib_sent / RunDisk(dir, &maker, files, blocks_per_file, false));
    direct.push_back(mib_sent / RunDisk(dir, &maker, files, blocks_per_file, true));
    server.push_back(mib_sent / RunServer(dir, &maker, files, blocks_per_file, r));
    ratio.push_back(server.back() / sink.back());
    double disk = std::max(cached.back(), direct.back());
    bound_ratio.push_back(server.back() / std::min(sink.back(), disk));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("data            : %d files x %g MiB = %.0f MiB of block stream, %d rounds\n",
              files, file_mib, mib_sent, rounds);
  std::printf("TLS sink        : %8.1f MiB/s\n", median(sink));
  std::printf("disk, cached    : %8.1f MiB/s (same bytes in 4 MiB runs, synced per file)\n",
              median(cached));
  std::printf("disk, direct    : %8.1f MiB/s (the same past the page cache)\n", median(direct));
  std::printf("nimbal-server   : %8.1f MiB/s (stored, synced, committed)\n", median(server));
  const double goal_ratio = median(bound_ratio);
  std::printf("ratio to sink   : %8.2f (median of the rounds' ratios)\n", median(ratio));
  std::printf("ratio           : %8.2f (goal >= 0.90 of the slower of the TLS sink and the disk "
              "reference, the faster disk method; median of the rounds' ratios): %s\n",
              goal_ratio, goal_ratio >= 0.9 ? "met" : "NOT met");
  std::printf("peak RSS        : %8.1f MiB after sink, %.1f MiB after server\n", rss_after_sink,
              PeakRssMib());
  std::filesystem::remove_all(dir);
  return 0;
}
