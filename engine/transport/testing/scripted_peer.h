// Scripted peers for tests: a listener on a loopback address and an
// ephemeral port that hands each accepted connection to a callback, in plain
// TCP or after a TLS server handshake with test certificates.
//
// Typical use:
//
//   auto certs = MakeTestCertificates(dir, {"localhost", "127.0.0.1"});
//   ScriptedPeer server(ScriptedPeer::Tls(certs), [](PeerConnection& c) {
//     auto bytes = c.Read(4);         // what the client sent
//     c.Write(std::string("\x92\x01\x00\x00", 4));
//   });
//   ... connect the client to 127.0.0.1:server.port() ...
//
// The callback runs on the peer's own thread, one connection after another;
// GoogleTest's EXPECT_* macros may be used there. Reads on an accepted
// connection give up after a few seconds, so a client that stops talking
// cannot hang a test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/transport/testing/test_pki.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace nimbal::transport::testing {

// One accepted connection, owned by the peer; valid during the callback.
class PeerConnection {
 public:
  PeerConnection(int fd, SSL_CTX* tls_ctx) : fd_(fd), tls_ctx_(tls_ctx) {}
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Exactly n bytes, or nullopt when the connection ended or failed first.
  std::optional<std::string> Read(size_t n);
  // Everything up to the client's close (or a failure or the read limit).
  std::string ReadToEnd();
  // Bytes up to and including `terminator`, read one at a time so nothing
  // after it is consumed; nullopt when the connection ends first.
  std::optional<std::string> ReadUntil(std::string_view terminator);
  bool Write(std::string_view bytes);

  // Runs the TLS server handshake on this connection now (for example after
  // answering a proxy handshake in the clear). Needs a peer made with
  // certificates. From then on Read/Write go through TLS.
  bool StartTls();
  [[nodiscard]] bool is_tls() const { return ssl_ != nullptr; }

  // Orderly close: TLS close notification when TLS runs, then FIN.
  void Close();
  // Closes with a TCP reset.
  void Abort();
  // Half-close: the client reads end-of-stream, the peer can still read.
  void ShutdownWrite();

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
  SSL_CTX* tls_ctx_;
  SSL* ssl_ = nullptr;
};

class ScriptedPeer {
 public:
  using Handler = std::function<void(PeerConnection&)>;

  struct Options {
    // With certificates the TLS handshake runs before the callback; a failed
    // handshake is counted and the callback is not called.
    std::optional<TestCertificates> certificates;
    // Certificates to load but not to start with (PeerConnection::StartTls).
    bool tls_on_accept = true;
    std::string listen_address = "127.0.0.1";
  };
  static Options Plain() { return Options{}; }
  static Options Tls(const TestCertificates& certificates) {
    Options options;
    options.certificates = certificates;
    return options;
  }
  static Options TlsLater(const TestCertificates& certificates) {
    Options options = Tls(certificates);
    options.tls_on_accept = false;
    return options;
  }

  // Starts listening at once. Throws std::runtime_error when it cannot.
  ScriptedPeer(Options options, Handler handler);
  // Stops accepting, waits for the running callback to return.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::string port_text() const { return std::to_string(port_); }
  // Connections accepted so far, and how many of them failed the handshake.
  [[nodiscard]] int accepted() const { return accepted_.load(); }
  [[nodiscard]] int failed_handshakes() const { return failed_handshakes_.load(); }
  // Waits (up to a few seconds) until n connections were fully handled.
  bool WaitHandled(int n) const;

 private:
  void Serve();

  Options options_;
  Handler handler_;
  SSL_CTX* tls_ctx_ = nullptr;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> failed_handshakes_{0};
  std::atomic<int> handled_{0};
  std::thread thread_;
};

// A loopback port that was free a moment ago, for programs that cannot be
// told to pick their own.
uint16_t PickFreeLoopbackPort();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitUntilListening(uint16_t port, int timeout_ms = 5000);

}  // namespace nimbal::transport::testing
