// The bottom layer: one TCP connection to host:port.
//
// Built on the TLS library's connect BIO, so the TLS layer can run straight
// on top of it and nothing here depends on the host's socket headers.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "engine/transport/connection.h"

typedef struct bio_st BIO;

namespace nimbal::transport {

class SocketConnection final : public Connection {
 public:
  // Makes the connection object for host + ":" + port without connecting.
  // Returns nullptr when it cannot be made.
  [[nodiscard]] static std::unique_ptr<SocketConnection> Create(const std::string& host,
                                                                const std::string& port);
  ~SocketConnection() override;
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Resolves and connects, with TCP keep-alive and TCP_NODELAY switched on
  // for the socket.
  // Returns the connect BIO's result: <= 0 when the peer cannot be reached.
  [[nodiscard]] int Connect();

  // Reads after `deadline` (a time() value) fail with 10060 instead of
  // blocking; 0 removes the limit. Used while a proxy answers, so a proxy that
  // never finishes its answer cannot hold the engine for ever.
  void SetReadDeadline(std::time_t deadline) { read_deadline_ = deadline; }

  [[nodiscard]] int ReadSome(char* buf, int n) override;
  [[nodiscard]] int WriteSome(const char* buf, int n) override;
  [[nodiscard]] int LastSystemError() const override { return last_error_; }

  // The underlying BIO. Still owned by this object; a user that keeps it
  // beyond this object's life takes its own reference (BIO_up_ref).
  [[nodiscard]] BIO* bio() const { return bio_; }
  // The socket's descriptor, -1 before Connect().
  [[nodiscard]] int fd() const;

 private:
  explicit SocketConnection(BIO* bio) : bio_(bio) {}

  BIO* bio_;
  std::time_t read_deadline_ = 0;
  int last_error_ = 0;
};

}  // namespace nimbal::transport
