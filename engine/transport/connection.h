// The transport: one byte connection to the backup server, built in layers.
//
//   socket (SocketConnection)  ->  proxy tunnel (HTTP CONNECT or SOCKS5,
//   run over the socket)  ->  TLS (TlsConnection)  ->  CSecureChannel, which
//   puts the three together, and the stream functions ReadExact/WriteExact.
//
// Every layer speaks the Connection interface below, so each can be tested
// against a scripted fake of the layer beneath it.
#pragma once

#include <cstdint>

namespace nimbal::transport {

// A blocking, ordered byte connection.
//
// Not thread-safe: one thread owns a connection at a time.
class Connection {
 public:
  virtual ~Connection() = default;

  // Moves up to n bytes (n > 0) in one operation. Returns the count moved,
  // or 0 / a negative value when the connection failed or was closed; then
  // LastSystemError() tells why.
  [[nodiscard]] virtual int ReadSome(char* buf, int n) = 0;
  [[nodiscard]] virtual int WriteSome(const char* buf, int n) = 0;

  // The Winsock error number of the latest failed ReadSome/WriteSome: 0 when
  // the peer closed the connection cleanly or no system error was recorded.
  [[nodiscard]] virtual int LastSystemError() const = 0;
};

}  // namespace nimbal::transport
