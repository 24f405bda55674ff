/*
 * Opens the TLS connection in layers and passes reads and writes to it. CreateClient must come
 * first, because Connect needs the context; Connect then makes the socket, runs the proxy
 * handshake if one is wanted, and starts TLS on that same socket. Whether tls_ is set decides if
 * bytes can flow. Closing also frees the context, so a further attempt begins with CreateClient
 * again.
 */
#include "engine/transport/secure_channel.h"

#include <array>
#include <optional>

#include "engine/logging/trace.h"
#include "engine/transport/proxy_tunnel.h"
#include "engine/transport/transport_codes.h"
#include "platform/errors.h"
#include "platform/paths.h"

namespace nimbal::transport {

CSecureChannel::~CSecureChannel() { (void)CloseConnection(); }

namespace {

// The program folder as a host path. The trusted root is never looked up in
// the current folder: a run started elsewhere (a scheduled one) must find it,
// and a rootcert.pem in a shared working folder must not add a trusted root.
std::string ProgramCertificateFolder() {
  std::string folder = platform::ProgramFolder();
  std::optional<std::string> host = platform::ToHostPath(folder);
  return host ? *host : folder;
}

}  // namespace

int32_t CSecureChannel::CreateClient() {
  std::string folder =
      certificate_folder_.empty() ? ProgramCertificateFolder() : certificate_folder_;
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return CreateTlsClientContext(folder + kRootCertificateFile, &context_);
}

int32_t CSecureChannel::Connect(const ConnectionSettings& settings) {
  // The TLS object works over the socket's BIO, so it is dropped before the socket.
  tls_.reset();
  socket_.reset();

  std::array<uint8_t, 4> address{};
  // This applies to direct connections too, although only SOCKS5 uses the bytes: a host such as
  // "example.com" is refused before a socket is made.
  if (!ParseHostAddress(settings.host, &address)) return kConnectFailed;
  bool via_proxy = settings.use_proxy != 0;

  if (!via_proxy) {
    socket_ = SocketConnection::Create(settings.host, settings.port);
    if (!socket_ || !context_) {
      Trace("Error creating connection B ");
      return kConnectNoConnectionObject;
    }
    int result = socket_->Connect();
    if (result <= 0) {
      Trace("Return from BIO_do_co() = %d ", result);
      socket_.reset();
      return kConnectFailed;
    }
  } else {
    socket_ = SocketConnection::Create(settings.proxy_host, settings.proxy_port);
    if (!socket_ || !context_) {
      Trace("Error creating connection B2 ");
      return kConnectNoConnectionObject;
    }
    if (socket_->Connect() <= 0) {
      Trace("Error connecting to remote connection ");
      socket_.reset();
      return kConnectProxyUnreachable;
    }
    int32_t tunnel = RunProxyHandshake(settings, address);
    if (tunnel != kConnectOk) {
      socket_.reset();
      return tunnel;
    }
  }
  Trace("after B_do_connect ");

  Trace("Before S_connect ");
  int handshake = 0;
  // The server's host is passed even when the socket leads to a proxy, since the certificate must
  // match the server.
  tls_ = TlsConnection::Handshake(context_.get(), socket_->bio(), settings.host, &handshake);
  Trace("Return from S_connect() = %d ", handshake);
  if (!tls_) {
    socket_.reset();
    // RunHttpConnect does not look at the status line, so a refused tunnel surfaces here. A server
    // certificate that fails the check gives the same code through a proxy.
    return via_proxy ? kConnectProxyAuthFailed : kConnectFailed;
  }
  // TCP keep-alive was switched on when the socket was made.
  return kConnectOk;
}

int32_t CSecureChannel::RunProxyHandshake(const ConnectionSettings& settings,
                                          const std::array<uint8_t, 4>& address) {
  // One absolute time covers the whole handshake, so a proxy sending a byte now and then does not
  // extend it.
  socket_->SetReadDeadline(std::time(nullptr) + proxy_answer_timeout_seconds_);
  int32_t result =
      settings.proxy_type == kProxyTypeHttp
          ? RunHttpConnect(*socket_, settings.host, settings.port, settings.proxy_user_name,
                           settings.proxy_password)
          : RunSocks5Connect(*socket_, address, settings.port, settings.proxy_user_name,
                             settings.proxy_password);
  socket_->SetReadDeadline(0);
  return result;
}

int CSecureChannel::ReadSome(char* buf, int n) {
  if (!tls_) {
    last_error_ = platform::kWsaEnotconn;
    return -1;
  }
  int r = tls_->ReadSome(buf, n);
  // Successful calls leave the old value in place, so the error code is meaningful only right
  // after a failure.
  if (r <= 0) last_error_ = tls_->LastSystemError();
  return r;
}

int CSecureChannel::WriteSome(const char* buf, int n) {
  if (!tls_) {
    last_error_ = platform::kWsaEnotconn;
    return -1;
  }
  int r = tls_->WriteSome(buf, n);
  if (r <= 0) last_error_ = tls_->LastSystemError();
  return r;
}

int32_t CSecureChannel::CloseConnection() {
  if (tls_) tls_->Shutdown();
  tls_.reset();
  socket_.reset();
  context_.reset();
  return 0;
}

}  // namespace nimbal::transport
