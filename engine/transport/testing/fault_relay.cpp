/*
 * Relays loopback TCP connections to a target host and breaks them at chosen byte positions. One
 * accept thread takes clients and starts a serving thread for each, which connects to the target
 * and copies bytes both ways until both streams end, a fault cuts them, an I/O error occurs or the
 * relay stops. The public methods don't touch the sockets of a connection: they change state under
 * one mutex, and the threads pick it up on their next polling round. A condition variable reports
 * back when the listening socket changes or a connection ends.
 */
#include "engine/transport/testing/fault_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace nimbal::transport::testing {
namespace {

// The longest one poll waits, and so about how late an idle thread notices the stop flag, a newly
// armed fault or a release.
constexpr int kPollMs = 20;
constexpr size_t kChunk = 64 * 1024;

void ResetAndClose(int fd) {
  if (fd < 0) return;
  // Linger on with a time of zero makes close() drop unsent data and send a reset instead of the
  // normal end of stream.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  ::close(fd);
}

// send() may take only part of the data, so this repeats until all n bytes are handed over.
// MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads and drops what the two sockets deliver for a moment after the end
// of stream was sent, so that closing them sends no reset for bytes already
// on their way; bytes sent later are answered with a reset, as by a peer
// that closed its socket.
void Drain(int a, int b, const std::atomic<bool>& stop) {
  bool open[2] = {true, true};
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!stop && (open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0},
                   {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (::poll(p, 2, kPollMs) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (open[i] && p[i].revents != 0 && ::recv(p[i].fd, buf, sizeof buf, 0) <= 0) {
        open[i] = false;
      }
    }
  }
}

// Tries the resolved addresses in order and keeps the first that connects. Returns -1 when the
// name doesn't resolve or no address answers.
int ConnectTo(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    // Marks the attempt as failed, so that running out of addresses returns -1 and not a closed
    // descriptor.
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return fd;
}

}  // namespace

// One relayed connection. Its fields are guarded by the relay's mutex; the
// descriptors belong to the serving thread.
struct FaultRelay::Link {
  int fds[2] = {-1, -1};  // [kToServer] reads from the client, [kToClient] from the server
  int64_t count[2] = {0, 0};
  // A position in the same scale as count, not a distance still to go; empty when no fault is
  // armed.
  std::optional<int64_t> fault_at[2];
  Action fault_action[2] = {kReset, kReset};
  bool stalled[2] = {false, false};
  bool done = false;
};

FaultRelay::FaultRelay(std::string target_host, uint16_t target_port, uint16_t listen_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {
  // Runs before the accept thread exists, so a failure to listen is thrown to the caller and port_
  // is set before anyone can read it.
  Listen(listen_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

FaultRelay::~FaultRelay() {
  stop_ = true;
  changed_.notify_all();
  // Only the accept thread adds to threads_, so once it has ended the list is complete.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The serving threads take mutex_ to mark their link done; joining them while holding it would
    // deadlock.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void FaultRelay::Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets the relay bind the same port again after a refusal while earlier connections on it still
  // linger.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("fault relay: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the system picks one; storing the real number lets AcceptLoop reopen the same port
  // later.
  port_ = ntohs(sa.sin_port);
  listen_fd_ = fd;
}

void FaultRelay::CutNextConnection(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_fault_ = fault;
}

void FaultRelay::CutConnectionsInTurn(const std::vector<Fault>& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_in_turn_.insert(faults_in_turn_.end(), faults.begin(), faults.end());
}

int FaultRelay::CutLive(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  int applied = 0;
  for (const std::shared_ptr<Link>& link : links_) {
    if (link->done) continue;
    // With 5000 bytes already forwarded and after_bytes 200, the fault falls due at 5200. It
    // replaces any fault armed earlier on that direction.
    link->fault_at[fault.direction] = link->count[fault.direction] + fault.after_bytes;
    link->fault_action[fault.direction] = fault.action;
    ++applied;
  }
  return applied;
}

int FaultRelay::open_connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int open = 0;
  for (const std::shared_ptr<Link>& link : links_) open += link->done ? 0 : 1;
  return open;
}

void FaultRelay::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::shared_ptr<Link>& link : links_) {
    for (int d = 0; d < 2; ++d) {
      if (link->stalled[d]) {
        link->stalled[d] = false;
        // Only the stall goes: a fault armed on the stalled direction since
        // (CutLive) still stands.
        if (link->fault_action[d] == kStall) link->fault_at[d].reset();
      }
    }
  }
}

void FaultRelay::SetRefusing(bool refusing) {
  std::unique_lock<std::mutex> lock(mutex_);
  refusing_ = refusing;
  // The accept thread owns the listening socket; wait until it has followed.
  changed_.wait(lock, [&] { return stop_ || (listen_fd_.load() < 0) == refusing; });
}

bool FaultRelay::WaitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const std::shared_ptr<Link>& link : links_) {
      if (!link->done) return false;
    }
    return true;
  });
}

void FaultRelay::AcceptLoop() {
  while (!stop_) {
    {
      // The socket is swapped under the lock so that SetRefusing, waiting on the same mutex, can't
      // miss the change.
      std::lock_guard<std::mutex> lock(mutex_);
      int fd = listen_fd_.load();
      if (refusing_ && fd >= 0) {
        ::close(fd);
        listen_fd_ = -1;
        changed_.notify_all();
      } else if (!refusing_ && fd < 0) {
        Listen(port_);
        changed_.notify_all();
      }
    }
    int fd = listen_fd_.load();
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto link = std::make_shared<Link>();
    link->fds[kToServer] = client;
    std::lock_guard<std::mutex> lock(mutex_);
    // A fault from CutNextConnection goes first: with X armed and A, B queued, the next three
    // connections get X, A and B.
    if (!next_fault_ && !faults_in_turn_.empty()) {
      next_fault_ = faults_in_turn_.front();
      faults_in_turn_.pop_front();
    }
    if (next_fault_) {
      link->fault_at[next_fault_->direction] = next_fault_->after_bytes;
      link->fault_action[next_fault_->direction] = next_fault_->action;
      next_fault_.reset();
    }
    links_.push_back(link);
    ++connections_;
    threads_.emplace_back([this, link] { Serve(link); });
  }
}

void FaultRelay::Serve(const std::shared_ptr<Link>& link) {
  int client = link->fds[kToServer];
  int server = ConnectTo(target_host_, target_port_);
  // Must be called without mutex_ held, since it locks it at the end. The link is marked done only
  // after both sockets are closed, so WaitIdle returning true means they are gone.
  auto finish = [&](bool reset) {
    if (reset) {
      ResetAndClose(client);
      ResetAndClose(server);
    } else {
      // An end of stream to both sides, then the sockets are closed.
      ::shutdown(client, SHUT_WR);
      ::shutdown(server, SHUT_WR);
      Drain(client, server, stop_);
      ::close(client);
      ::close(server);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    link->done = true;
    changed_.notify_all();
  };
  if (server < 0) {
    // The client was accepted before the target was tried, so an unreachable target shows up there
    // as a reset.
    finish(true);
    return;
  }
  link->fds[kToClient] = server;
  const int from[2] = {client, server};
  const int to[2] = {server, client};
  bool open[2] = {true, true};  // whether the direction still carries bytes
  char buf[kChunk];
  while (!stop_ && (open[0] || open[1])) {
    // Faults due now, and how much each direction may still carry.
    size_t budget[2] = {kChunk, kChunk};
    bool stalled[2] = {false, false};
    // Carries the decision out of the locked block, because finish takes the lock itself.
    std::optional<Action> cut;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int d = 0; d < 2 && !cut; ++d) {
        if (!link->fault_at[d]) continue;
        // With a fault at 200000 and 150000 bytes forwarded, 50000 are left; that is below the
        // 65536 of a chunk, so the next read takes at most 50000 and the cut falls on the exact
        // byte.
        int64_t left = *link->fault_at[d] - link->count[d];
        if (left > 0) {
          if (left < static_cast<int64_t>(budget[d])) budget[d] = static_cast<size_t>(left);
        } else if (link->fault_action[d] == kStall) {
          link->stalled[d] = true;
          stalled[d] = true;
        } else {
          cut = link->fault_action[d];
        }
      }
    }
    if (cut) {
      finish(*cut == kReset);
      return;
    }
    pollfd p[2];
    for (int d = 0; d < 2; ++d) {
      p[d] = {from[d], static_cast<short>(open[d] && !stalled[d] ? POLLIN : 0), 0};
    }
    if (::poll(p, 2, kPollMs) <= 0) continue;
    for (int d = 0; d < 2; ++d) {
      // poll reports hang-ups and errors even when no events were asked for, so a stalled or
      // finished direction has to be skipped here as well.
      if (!open[d] || stalled[d] || (p[d].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t r = ::recv(from[d], buf, budget[d], 0);
      if (r < 0) {
        finish(true);  // a reset on one side is passed on to the other
        return;
      }
      if (r == 0) {
        ::shutdown(to[d], SHUT_WR);
        // Only this direction ends; the other keeps forwarding, so a half-closed connection works
        // through the relay.
        open[d] = false;
        continue;
      }
      if (!SendAll(to[d], buf, static_cast<size_t>(r))) {
        finish(true);
        return;
      }
      forwarded_[d] += r;
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted only once the bytes are sent, and under the lock because CutLive reads it from
      // other threads.
      link->count[d] += r;
    }
  }
  finish(false);
}

}  // namespace nimbal::transport::testing
