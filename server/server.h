// The backup server: a TLS listener that serves each client connection on a
// thread of its own, up to a bounded number of connections at once.
//
// Start() returns once the listener is bound (port 0 picks a free port);
// Stop() closes the listener, cuts the live connections and waits for their
// threads. The folder holds server.db, the pack folder "blobs", the server's
// certificate (server.pem, server.key) and the optional settings file
// server.conf (see README.md).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "server/store/store.h"

namespace nimbal::server {

class Connection;

struct ServerConfig {
  std::string folder;
  std::string listen_address = "0.0.0.0";
  int port = 5001;
  // What command 612 tells clients; empty = the listen address (or 127.0.0.1
  // for a wildcard listen address), 0 = the bound port.
  std::string advertise_address;
  int advertise_port = 0;
  int max_connections = 64;
  // How long a 605 request waits for the two numbers of list mode 2.
  int list_wait_ms = 300;
  // Answer every log-in with the server-maintenance status.
  bool maintenance = false;
  // Seconds a connection may stay silent before it is dropped.
  int idle_timeout_seconds = 1800;
  // Seconds from the connection to the end of the TLS handshake, and from
  // there to the end of the log-in; a connection that has not got that far
  // by then is dropped.
  int handshake_timeout_seconds = 10;
  int login_timeout_seconds = 30;
  // Seconds a successful password check is remembered, so that the next
  // log-ins of a job with the same password skip the derivation; 0: never.
  int login_memory_seconds = 120;
  // Seconds a write may wait for the client to take anything.
  int send_timeout_seconds = 60;
  // Connections from one address that have not logged in yet.
  int max_unauthenticated_per_address = 8;
  // Bytes the packed lists of all connections may hold in memory at once
  // (their text and kListEntryOverhead per entry); a list that would pass
  // it ends its connection. 0: a quarter of the machine's memory.
  int64_t list_memory_bytes = 0;
  // Bytes of restore reports (616) kept per account; the oldest go first.
  int64_t central_log_bytes_per_account = 64LL << 20;
  // Pending transfers not resumed for this long expire, and the blocks only
  // they named are collected.
  int64_t pending_transfer_expiry_seconds = 7 * 24 * 3600;
  // How often the housekeeping (expiry, compaction) runs; it also runs at
  // start.
  int housekeeping_interval_seconds = 3600;
  // Packs whose named blobs take less than this percentage of the file are
  // compacted by the housekeeping (0: never).
  int compact_below_percent = 50;
  // Live bytes a round of compaction copies at most, in MiB; the collector
  // and new transfers wait for one round at a time.
  int compact_mib_per_round = 64;
  // Where accounts and data are kept; an empty folder means `folder`.
  StoreOptions store;
  // PBKDF2 rounds of the password hashes that `account add` and `account
  // passwd` store. Each stored hash keeps its own count, so changing this
  // leaves existing accounts verifying as before.
  int password_iterations = kDefaultPasswordIterations;
};

// Reads server.conf of the folder into *config (missing file: defaults).
[[nodiscard]] bool LoadServerConfig(const std::string& folder, ServerConfig* config,
                                    std::string* error);
// Parses "ADDR:PORT" (or "[V6]:PORT").
[[nodiscard]] bool ParseListenAddress(const std::string& text, std::string* address, int* port);

// Writes one line to standard error, stamped with the time. Thread-safe.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

class Server;

// Memory held for a packed list, given back when the hold ends.
class ListHold {
 public:
  ListHold() = default;
  ListHold(Server* server, int64_t bytes) : server_(server), bytes_(bytes) {}
  ~ListHold() { Release(); }
  ListHold(ListHold&& other) noexcept { *this = std::move(other); }
  ListHold& operator=(ListHold&& other) noexcept;
  ListHold(const ListHold&) = delete;
  ListHold& operator=(const ListHold&) = delete;
  void Release();
  int64_t bytes() const { return bytes_; }

 private:
  friend class Server;
  Server* server_ = nullptr;
  int64_t bytes_ = 0;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] bool Start(std::string* error);
  void Stop();
  // Blocks until Stop() is called from another thread or a signal handler
  // closes the listener.
  void Wait();

  int port() const { return bound_port_; }
  // Connections being served.
  int active_connections();
  const ServerConfig& config() const { return config_; }
  Store* store() { return store_.get(); }

  // The connection has logged in: its log-in deadline ends and it no
  // longer counts against its address's limit.
  void LoggedIn(Connection* conn);

  // Adds `bytes` of the lists' memory to *hold; false (and nothing taken)
  // when the lists of all connections would then hold more than
  // list_memory_bytes.
  [[nodiscard]] bool HoldListMemory(int64_t bytes, ListHold* hold);
  int64_t list_memory_limit() const { return list_memory_limit_; }
  int64_t list_memory_held() const { return list_memory_held_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, std::string host, std::string peer, int id);
  // Cuts `conn` once `seconds` have passed, unless changed before.
  // Rounds of compaction until none is left, a transfer holds the blobs or
  // the server stops.
  void Compact();
  void SetDeadline(Connection* conn, int seconds);
  // Cuts the connections whose deadline has passed.
  void WatchDeadlines();
  // Runs the store's housekeeping now and then, until the server stops.
  void Housekeeping();

  friend class ListHold;
  void ReleaseListMemory(int64_t bytes) { list_memory_held_ -= bytes; }

  ServerConfig config_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int bound_port_ = 0;
  std::unique_ptr<Store> store_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  int active_ = 0;
  std::set<Connection*> live_;
  std::map<Connection*, std::chrono::steady_clock::time_point> deadlines_;
  // Connections not logged in yet, by address, and the address of each.
  std::map<std::string, int> unauthenticated_;
  std::map<Connection*, std::string> unauthenticated_host_;
  std::thread watchdog_thread_;
  std::thread housekeeping_thread_;
  int64_t list_memory_limit_ = 0;
  std::atomic<int64_t> list_memory_held_{0};
};

}  // namespace nimbal::server
