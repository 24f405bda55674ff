#include "engine/transport/socket_connection.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <cerrno>
#include <csignal>

#include "platform/errors.h"

namespace nimbal::transport {
namespace {

// A write to a connection the peer has closed must come back as an error
// (10054), not end the process.
void IgnoreBrokenPipeSignal() {
  static const bool done = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

std::unique_ptr<SocketConnection> SocketConnection::Create(const std::string& host,
                                                           const std::string& port) {
  IgnoreBrokenPipeSignal();
  std::string address = host + ":" + port;
  BIO* bio = BIO_new_connect(address.c_str());
  if (bio == nullptr) return nullptr;
  // No delay: a request is written whole at once and waits for its answer,
  // so holding a small write back for more to send only adds a round trip.
  BIO_set_conn_mode(bio, BIO_SOCK_KEEPALIVE | BIO_SOCK_NODELAY);
  return std::unique_ptr<SocketConnection>(new SocketConnection(bio));
}

SocketConnection::~SocketConnection() { BIO_free_all(bio_); }

int SocketConnection::Connect() {
  errno = 0;
  int result = static_cast<int>(BIO_do_connect(bio_));
  if (result <= 0) last_error_ = platform::WinsockErrorFromErrno(errno);
  ERR_clear_error();
  return result;
}

int SocketConnection::fd() const {
  int fd = -1;
  if (BIO_get_fd(bio_, &fd) <= 0) return -1;
  return fd;
}

int SocketConnection::ReadSome(char* buf, int n) {
  if (read_deadline_ != 0) {
    int ready = BIO_socket_wait(fd(), 1, read_deadline_);
    if (ready <= 0) {
      last_error_ = platform::kWsaEtimedout;
      return -1;
    }
  }
  errno = 0;
  int r = BIO_read(bio_, buf, n);
  if (r <= 0) last_error_ = platform::WinsockErrorFromErrno(errno);
  return r;
}

int SocketConnection::WriteSome(const char* buf, int n) {
  errno = 0;
  int r = BIO_write(bio_, buf, n);
  if (r <= 0) last_error_ = platform::WinsockErrorFromErrno(errno);
  return r;
}

}  // namespace nimbal::transport
