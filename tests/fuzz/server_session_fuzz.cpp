// The reference server's reading of a client connection, command by command:
// the log-in, the backup requests and transfers (full, delta, restart), the
// restore and listing requests, deletion, space, the centralized log. One
// server runs in the process for the whole fuzzing run, with one account;
// each input is sent over a new TLS connection as the client's bytes, after
// which the client ends its side and reads until the server has closed.
// A seed is a well-formed conversation, so a mutation is a client going
// wrong at one point of it.
//
// Input: the bytes the client sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "server/admin.h"
#include "server/server.h"
#include "server/store/embedded/database.h"
#include "tests/fuzz/fuzz_support.h"

namespace server = nimbal::server;

namespace {

struct Fixture {
  nimbal::testing::TempDir dir;
  std::unique_ptr<server::Server> server;
  SSL_CTX* ctx = nullptr;

  Fixture() {
    std::string error;
    FUZZ_CHECK(server::InitServerFolder(dir.path(), {"127.0.0.1"}, &error));
    {
      auto db = server::Database::Open(dir.path() + "/server.db", &error);
      FUZZ_CHECK(db != nullptr);
      FUZZ_CHECK(db->AddAccount("ann", "secret", 1LL << 30, 1, &error));
    }
    server::ServerConfig config;
    config.folder = dir.path();
    config.listen_address = "127.0.0.1";
    config.port = 0;
    config.list_wait_ms = 20;
    config.handshake_timeout_seconds = 5;
    config.login_timeout_seconds = 5;
    config.send_timeout_seconds = 5;
    config.max_unauthenticated_per_address = 1000;
    server = std::make_unique<server::Server>(config);
    FUZZ_CHECK(server->Start(&error));
    ctx = SSL_CTX_new(TLS_client_method());
    FUZZ_CHECK(ctx != nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    FUZZ_CHECK(SSL_CTX_load_verify_locations(ctx, (dir.path() + "/rootcert.pem").c_str(),
                                             nullptr) == 1);
  }
};

// The threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

Fixture& TheServer() {
  static Fixture* fixture = new Fixture;  // lives as long as the server's threads
  return *fixture;
}

// The threads of a started server with no connection: its own and this one.
size_t IdleThreads() {
  static const size_t idle = ThreadCount();
  return idle;
}

// A TLS connection to the server; *ssl stays null when it failed.
int Connect(Fixture& f, SSL** ssl) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(f.server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  SSL* made = SSL_new(f.ctx);
  SSL_set_fd(made, fd);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(made), "127.0.0.1");
  if (SSL_connect(made) != 1) {
    std::fprintf(stderr, "TLS connection to the server failed\n");
    ERR_print_errors_fp(stderr);
    SSL_free(made);
    ::close(fd);
    return -1;
  }
  *ssl = made;
  return fd;
}

void Converse(Fixture& f, const uint8_t* data, size_t size) {
  int fd = -1;
  SSL* ssl = nullptr;
  // A loaded machine may see the server give up on a slow handshake; the
  // input is only sent over a connection that was made.
  for (int attempt = 0; attempt < 5 && ssl == nullptr; ++attempt) {
    fd = Connect(f, &ssl);
    if (ssl == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  FUZZ_CHECK(ssl != nullptr);
  // The server answers while it reads: its answers are read on another
  // thread so that neither side waits on a full buffer.
  std::thread reader([ssl] {
    char buf[16384];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  });
  size_t sent = 0;
  while (sent < size) {
    int n = SSL_write(ssl, data + sent, static_cast<int>(std::min<size_t>(size - sent, 16384)));
    if (n <= 0) break;  // the server gave up on the conversation
    sent += static_cast<size_t>(n);
  }
  // The end of the client's bytes: the server's next read fails and it
  // ends the session; the reader sees it close.
  ::shutdown(fd, SHUT_WR);
  reader.join();
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  // The next input starts on a server with no session left, and with the
  // sessions' threads gone: a thread still ending when the process exits
  // would leave the TLS library's per-thread state behind as a leak.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.server->active_connections() > 0 || ThreadCount() > IdleThreads()) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < until);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  Fixture& server = TheServer();
  (void)IdleThreads();
  Converse(server, data, size);
  return 0;
}
