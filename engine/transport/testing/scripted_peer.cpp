/*
 * Accepts loopback connections on a background thread and runs a test's callback on them one at a
 * time. The ScriptedPeer constructor loads certificates if given, listens, and starts Serve, which
 * wraps each accepted socket in a PeerConnection, does the TLS handshake if wanted and calls the
 * handler. PeerConnection uses OpenSSL once ssl_ is set and the raw socket before that, so
 * StartTls can switch a running script over. Atomic counters let the test's thread follow
 * progress.
 */
#include "engine/transport/testing/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace nimbal::transport::testing {
namespace {

constexpr int kPeerIoTimeoutSeconds = 10;
constexpr size_t kReadToEndLimit = 256 * 1024 * 1024;

// The limit holds for each socket call, not for a whole Read or Write: a client that sends one
// byte every nine seconds keeps a read going. TLS calls use the same socket and so the same limit.
void SetIoTimeouts(int fd) {
  timeval tv{kPeerIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

sockaddr_in LoopbackAddress(const std::string& address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("scripted peer: bad listen address " + address);
  }
  return sa;
}

}  // namespace

PeerConnection::~PeerConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> PeerConnection::Read(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // Each pass asks only for what is missing: for n = 10 and a first chunk of 4 bytes, the next
    // call asks for 6 at offset 4.
    ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, out.data() + done, static_cast<int>(n - done))
                                : ::recv(fd_, out.data() + done, n - done, 0);
    if (r <= 0) {
      // OpenSSL's error queue belongs to the thread, which also serves later connections, so old
      // entries must not stay in it.
      ERR_clear_error();
      return std::nullopt;
    }
    done += static_cast<size_t>(r);
  }
  return out;
}

std::string PeerConnection::ReadToEnd() {
  std::string out;
  char buf[16384];
  while (out.size() < kReadToEndLimit) {
    ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof(buf)) : ::recv(fd_, buf, sizeof(buf), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ERR_clear_error();
  return out;
}

std::optional<std::string> PeerConnection::ReadUntil(std::string_view terminator) {
  std::string out;
  while (out.size() < kReadToEndLimit) {
    // Over plain TCP, bytes after the terminator must stay in the socket, because a following
    // StartTls needs the client's first handshake message whole.
    std::optional<std::string> byte = Read(1);
    if (!byte) return std::nullopt;
    out += *byte;
    // The size check comes first because the unsigned subtraction would wrap while out is shorter
    // than the terminator.
    if (out.size() >= terminator.size() &&
        out.compare(out.size() - terminator.size(), terminator.size(), terminator) == 0) {
      return out;
    }
  }
  return std::nullopt;
}

bool PeerConnection::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t r = ssl_ != nullptr
                    ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                    : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r <= 0) {
      ERR_clear_error();
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

bool PeerConnection::StartTls() {
  if (tls_ctx_ == nullptr || ssl_ != nullptr) return false;
  ssl_ = SSL_new(tls_ctx_);
  if (ssl_ == nullptr) return false;
  SSL_set_fd(ssl_, fd_);
  bool ok = SSL_accept(ssl_) == 1;
  ERR_clear_error();
  // After a failed handshake ssl_ is null again, so is_tls() is false and the destructor does not
  // free it twice; the socket stays open until then.
  if (!ok) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  return ok;
}

void PeerConnection::Close() {
  if (ssl_ != nullptr) {
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  // shutdown ends the stream but keeps the descriptor, which the destructor closes.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void PeerConnection::Abort() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of a FIN.
  linger lg{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(fd_);
  fd_ = -1;
}

void PeerConnection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

ScriptedPeer::ScriptedPeer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // SSL_write has no counterpart to MSG_NOSIGNAL, so writing to a closed connection could
  // otherwise end the process. The setting holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.certificates) {
    tls_ctx_ = SSL_CTX_new(TLS_server_method());
    if (tls_ctx_ == nullptr ||
        SSL_CTX_use_certificate_file(tls_ctx_, options_.certificates->server_cert_file.c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_ctx_, options_.certificates->server_key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(tls_ctx_);
      throw std::runtime_error("scripted peer: cannot load the server certificate");
    }
    SSL_CTX_set_min_proto_version(tls_ctx_, TLS1_2_VERSION);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = LoopbackAddress(options_.listen_address, 0);
  socklen_t len = sizeof(sa);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // The destructor does not run when a constructor throws, so the socket and the context are
    // released by hand here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(tls_ctx_);
    throw std::runtime_error("scripted peer: cannot listen");
  }
  port_ = ntohs(sa.sin_port);
  // The thread starts last, since Serve uses the socket and context set up above.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  // Serve uses the socket and the context, so it must have ended before they are released.
  thread_.join();
  ::close(listen_fd_);
  SSL_CTX_free(tls_ctx_);
}

void ScriptedPeer::Serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The short wait lets the loop notice stop_ within about 50 ms when no client connects.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    SetIoTimeouts(fd);
    PeerConnection conn(fd, tls_ctx_);
    if (tls_ctx_ != nullptr && options_.tls_on_accept && !conn.StartTls()) {
      ++failed_handshakes_;
    } else {
      handler_(conn);
    }
    // Failed handshakes count as handled too. conn is still alive here, so WaitHandled may return
    // just before the socket is closed.
    ++handled_;
  }
}

bool ScriptedPeer::WaitHandled(int n) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPeerIoTimeoutSeconds);
  while (handled_.load() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint16_t PickFreeLoopbackPort() {
  // The port is bound but never listened on, so no connection lingers on it and a program can bind
  // it after the close.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = LoopbackAddress("127.0.0.1", 0);
  socklen_t len = sizeof(sa);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot pick a free port");
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool WaitUntilListening(uint16_t port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, as one whose connect failed cannot be relied on for another.
    // The try that succeeds is a real connection, which the listening program sees before the
    // test's own.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = LoopbackAddress("127.0.0.1", port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace nimbal::transport::testing
