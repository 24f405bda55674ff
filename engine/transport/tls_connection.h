// The TLS layer: the client context with its trust and verification rules,
// and a TLS connection run over an established socket (direct or tunnelled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/transport/connection.h"

typedef struct bio_st BIO;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace nimbal::transport {

// The cipher list offered to the server: no anonymous or null suites, no weak
// or export suites, no MD5, strongest first.
inline constexpr char kCipherList[] = "ALL:!aNULL:!eNULL:!LOW:!EXP:!MD5:@STRENGTH";
// How many certificates deep the server's chain may be.
inline constexpr int kVerifyDepth = 4;
// The buffer records are read ahead into (one per connection).
inline constexpr size_t kReadBufferBytes = 128 * 1024;
// The buffer the records of one write are gathered in before they leave:
// room for a whole block's records, sent in one system call.
inline constexpr int kWriteGatherBytes = 64 * 1024;

// Frees a context on scope exit.
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const;
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Creates a TLS client context that requires a verified server chain (depth
// kVerifyDepth, TLS 1.2 at least) trusting the certificates in
// root_cert_file and the TLS library's default locations.
// Answers kCreateClientOk or the first failure in the order
// kTlsLibraryInitFailed, kRootCertificateNotLoaded,
// kDefaultCertificatePathsNotLoaded, kCipherListRejected. Except after
// kTlsLibraryInitFailed, *ctx holds a context carrying the verification rules
// whatever the answer.
[[nodiscard]] int32_t CreateTlsClientContext(const std::string& root_cert_file, SslCtxPtr* ctx);

class TlsConnection final : public Connection {
 public:
  // Runs the client handshake over `transport` (this object takes its own
  // reference), checking that the certificate names `server_host`: a dotted
  // IP address is checked as an address, anything else as a host name.
  // Returns nullptr on failure; *handshake_result gets the handshake's
  // return value either way.
  [[nodiscard]] static std::unique_ptr<TlsConnection> Handshake(SSL_CTX* ctx, BIO* transport,
                                                                const std::string& server_host,
                                                                int* handshake_result);
  ~TlsConnection() override;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  [[nodiscard]] int ReadSome(char* buf, int n) override;
  [[nodiscard]] int WriteSome(const char* buf, int n) override;
  [[nodiscard]] int LastSystemError() const override { return last_error_; }

  // Sends the TLS close notification (without waiting for the peer's).
  void Shutdown();

 private:
  explicit TlsConnection(SSL* ssl) : ssl_(ssl) {}
  void RecordFailure();

  SSL* ssl_;
  int last_error_ = 0;
  bool gathering_ = false;     // writes go through the gathering buffer
  bool write_failed_ = false;  // a gathered write did not all leave
};

}  // namespace nimbal::transport
