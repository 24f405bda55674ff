// One client connection: a TLS stream over an accepted socket, with the
// exact-length reads and writes that the wire's value shapes need.
//
// Owned by the connection's thread. Shutdown() may be called from another
// thread to make a blocked read on this connection fail.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbal::server {

class Connection {
 public:
  // Takes ownership of `fd` and of `ssl`.
  Connection(int fd, SSL* ssl, std::string peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& peer() const { return peer_; }

  // Runs the TLS handshake.
  [[nodiscard]] bool Accept();

  [[nodiscard]] bool ReadExact(void* buf, size_t n);
  [[nodiscard]] bool ReadInt32(int32_t* value);
  // Counted text or bytes: a 32-bit length, then that many bytes. Lengths
  // outside [0, max] fail before anything is allocated.
  [[nodiscard]] bool ReadCounted(int32_t max, std::string* out);

  [[nodiscard]] bool Write(std::string_view bytes);
  [[nodiscard]] bool WriteInt32(int32_t value);
  [[nodiscard]] bool WriteInt64(int64_t value);

  // True when at least one byte can be read within `ms` milliseconds.
  [[nodiscard]] bool WaitReadable(int ms);
  // Whether bytes that arrived are waiting to be read, so that a read now
  // would not wait for the network.
  [[nodiscard]] bool HasBuffered() const;

  // Closes the TLS session politely (no effect after a failure).
  void Close();
  // Makes every pending and later read or write fail. Thread-safe.
  void Shutdown();

 private:
  int fd_;
  SSL* ssl_;
  std::string peer_;
  bool failed_ = false;
};

}  // namespace nimbal::server
