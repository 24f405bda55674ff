// A TCP relay that sits between a client and a server on loopback and breaks
// the connection on purpose: after a given number of bytes in one direction
// it resets the connection, closes it in order, or stops forwarding; it can
// also refuse new connections for a while. It forwards bytes without looking
// at them, so TLS runs end to end through it.
//
//   FaultRelay relay("127.0.0.1", server_port);
//   relay.CutNextConnection({FaultRelay::kToServer, 200000, FaultRelay::kReset});
//   ... connect the client to 127.0.0.1:relay.port() ...
//
// Byte counts are per connection, from its first byte: a rule armed with
// CutNextConnection applies to the next connection accepted (and to that one
// only); CutLive applies to the connections already open, counted from the
// moment it is called. Every connection is served on a thread of its own;
// all methods may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbal::transport::testing {

class FaultRelay {
 public:
  enum Direction { kToServer = 0, kToClient = 1 };
  enum Action {
    kReset,  // both sides see a TCP reset
    kClose,  // both sides see an orderly end of stream (bytes they send later: a reset)
    kStall,  // nothing more is forwarded in that direction until Release()
  };
  struct Fault {
    Direction direction = kToServer;
    int64_t after_bytes = 0;  // bytes forwarded in that direction before the fault
    Action action = kReset;
  };

  // Listens on 127.0.0.1 at an ephemeral port (or `listen_port`) and forwards
  // every accepted connection to target_host:target_port. Throws
  // std::runtime_error when it cannot listen.
  FaultRelay(std::string target_host, uint16_t target_port, uint16_t listen_port = 0);
  // Stops accepting and closes every connection.
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::string port_text() const { return std::to_string(port_); }

  // Arms a fault for the next connection accepted.
  void CutNextConnection(const Fault& fault);
  // Arms one fault for each of the next connections accepted, in turn,
  // after any armed by CutNextConnection: no thread of the test has to be
  // quick enough to arm each before its connection comes.
  void CutConnectionsInTurn(const std::vector<Fault>& faults);
  // Applies a fault to every open connection, counted from now; answers how
  // many connections that was.
  int CutLive(const Fault& fault);
  // Lets stalled connections forward again (a fault armed on a stalled
  // direction since the stall, by CutLive, still applies).
  void Release();
  // While refusing, the listening socket is closed, so connections are
  // refused (ECONNREFUSED); afterwards the relay listens on the same port.
  void SetRefusing(bool refusing);

  // Connections accepted so far.
  [[nodiscard]] int connections() const { return connections_.load(); }
  // Connections accepted and not yet ended.
  [[nodiscard]] int open_connections() const;
  // Bytes forwarded in a direction over all connections so far.
  [[nodiscard]] int64_t forwarded(Direction direction) const {
    return forwarded_[direction].load();
  }
  // Waits (up to timeout_ms) until every connection accepted so far has
  // ended; true when they have.
  bool WaitIdle(int timeout_ms = 10000);

 private:
  struct Link;
  void Listen(uint16_t port);
  void AcceptLoop();
  void Serve(const std::shared_ptr<Link>& link);

  std::string target_host_;
  uint16_t target_port_;
  uint16_t port_ = 0;
  std::atomic<int> listen_fd_{-1};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int64_t> forwarded_[2] = {0, 0};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool refusing_ = false;
  std::optional<Fault> next_fault_;
  std::deque<Fault> faults_in_turn_;
  std::list<std::shared_ptr<Link>> links_;
  std::list<std::thread> threads_;
  std::thread accept_thread_;
};

}  // namespace nimbal::transport::testing
