// CSecureChannel: the engine's one TLS connection to the backup server,
// direct or through an HTTP or SOCKS5 proxy.
//
// Puts the layers together: a socket to the server or the proxy, the proxy's
// tunnel handshake, then TLS with the server's certificate checked against
// rootcert.pem of the program folder and the default trust store. The stream functions
// (ReadExact/WriteExact) run on it through the Connection interface.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "engine/transport/connection.h"
#include "engine/transport/socket_connection.h"
#include "engine/transport/tls_connection.h"

namespace nimbal::transport {

// Where to connect, as the command's input record gives it.
struct ConnectionSettings {
  std::string host;  // "localhost" or a dotted address of at least four parts
  std::string port;  // decimal text
  int32_t use_proxy = 0;   // non-zero: through the proxy below
  int32_t proxy_type = 0;  // kProxyTypeHttp, anything else is SOCKS5
  std::string proxy_host;
  std::string proxy_port;
  std::string proxy_user_name;
  std::string proxy_password;
};

// The trusted root file looked up in the certificate folder.
inline constexpr char kRootCertificateFile[] = "rootcert.pem";
// How long a proxy may take to answer its handshake, in seconds.
inline constexpr int kProxyAnswerTimeoutSeconds = 60;

// One per command run, used by the command's thread only. Closed ->
// CreateClient -> Connect -> CloseConnection; a new attempt starts again at
// CreateClient with a new context.
class CSecureChannel final : public Connection {
 public:
  CSecureChannel() = default;
  ~CSecureChannel() override;
  CSecureChannel(const CSecureChannel&) = delete;
  CSecureChannel& operator=(const CSecureChannel&) = delete;

  // The folder rootcert.pem is read from; empty (the default) is the
  // program folder, where UserName.txt is.
  void SetCertificateFolder(std::string folder) { certificate_folder_ = std::move(folder); }
  void SetProxyAnswerTimeout(int seconds) { proxy_answer_timeout_seconds_ = seconds; }

  // Creates the TLS client context. Answers kCreateClientOk,
  // kTlsLibraryInitFailed, kRootCertificateNotLoaded,
  // kDefaultCertificatePathsNotLoaded or kCipherListRejected; after the last
  // two the context is usable.
  [[nodiscard]] int32_t CreateClient();

  // Connects and runs the TLS handshake. Answers kConnectOk or one of the
  // kConnect* codes of transport_codes.h. A failure leaves the channel
  // unconnected.
  [[nodiscard]] int32_t Connect(const ConnectionSettings& settings);

  // One TLS read or write of up to n bytes. Fail with 10057 when there is no
  // connection.
  [[nodiscard]] int ReadSome(char* buf, int n) override;
  [[nodiscard]] int WriteSome(const char* buf, int n) override;
  [[nodiscard]] int LastSystemError() const override { return last_error_; }

  // Shuts TLS down and frees the connection and the context. Always 0.
  int32_t CloseConnection();

  [[nodiscard]] bool connected() const { return tls_ != nullptr; }
  // The socket's descriptor while connected, else -1.
  [[nodiscard]] int socket_fd() const { return socket_ ? socket_->fd() : -1; }

 private:
  [[nodiscard]] int32_t RunProxyHandshake(const ConnectionSettings& settings,
                                          const std::array<uint8_t, 4>& address);

  std::string certificate_folder_;
  int proxy_answer_timeout_seconds_ = kProxyAnswerTimeoutSeconds;
  SslCtxPtr context_;
  std::unique_ptr<SocketConnection> socket_;
  std::unique_ptr<TlsConnection> tls_;
  int last_error_ = 0;
};

}  // namespace nimbal::transport
