#include "server/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "engine/protocol/coding.h"

namespace nimbal::server {

Connection::Connection(int fd, SSL* ssl, std::string peer)
    : fd_(fd), ssl_(ssl), peer_(std::move(peer)) {}

Connection::~Connection() {
  SSL_free(ssl_);
  ::close(fd_);
}

bool Connection::Accept() {
  if (SSL_accept(ssl_) != 1) {
    failed_ = true;
    return false;
  }
  return true;
}

bool Connection::ReadExact(void* buf, size_t n) {
  if (failed_) return false;
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    size_t got = 0;
    if (SSL_read_ex(ssl_, p, n, &got) != 1) {
      failed_ = true;
      return false;
    }
    p += got;
    n -= got;
  }
  return true;
}

bool Connection::ReadInt32(int32_t* value) {
  char buf[4];
  if (!ReadExact(buf, 4)) return false;
  *value = coding::DecodeInt32(buf);
  return true;
}

bool Connection::ReadCounted(int32_t max, std::string* out) {
  int32_t n = 0;
  if (!ReadInt32(&n)) return false;
  if (n < 0 || n > max) {
    failed_ = true;
    return false;
  }
  out->resize(static_cast<size_t>(n));
  return n == 0 || ReadExact(out->data(), out->size());
}

bool Connection::Write(std::string_view bytes) {
  if (failed_) return false;
  while (!bytes.empty()) {
    size_t done = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &done) != 1) {
      failed_ = true;
      return false;
    }
    bytes.remove_prefix(done);
  }
  return true;
}

bool Connection::WriteInt32(int32_t value) {
  std::string buf;
  coding::PutInt32(&buf, value);
  return Write(buf);
}

bool Connection::WriteInt64(int64_t value) {
  std::string buf;
  coding::PutInt64(&buf, value);
  return Write(buf);
}

bool Connection::WaitReadable(int ms) {
  if (failed_) return false;
  // Bytes that came with what was read last (the rest of its TLS record, or
  // later records the read ahead took off the socket) are not in the socket
  // any more.
  if (SSL_has_pending(ssl_) == 1) return true;
  // Data in the socket may be only a part of a TLS record or a record with no
  // application bytes; the caller then blocks in its read, which is what it
  // would do anyway once the client has started sending.
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool Connection::HasBuffered() const { return !failed_ && SSL_has_pending(ssl_) == 1; }

void Connection::Close() {
  if (!failed_) SSL_shutdown(ssl_);
}

void Connection::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace nimbal::server
