/*
 * Reads the settings, listens for TLS clients and serves each on a detached thread, beside one
 * thread that accepts, one that enforces deadlines and one that does housekeeping. AcceptLoop
 * counts a connection in before its thread starts; Serve registers it, runs the handshake and the
 * session, and counts it out. mutex_ guards those counts, the live connections and their
 * deadlines, and changed_ wakes the threads that wait on them. Stop ends the listener first, then
 * the connections, then the two helper threads. Memory for lists is counted apart, in an atomic.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <signal.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <new>
#include <system_error>

#include "server/connection.h"
#include "server/recent_logins.h"
#include "server/session/session.h"

namespace nimbal::server {

namespace {
std::mutex g_log_mutex;

// Strips blanks at both ends, a carriage return included, so a settings file with CRLF line ends
// reads the same. Text of blanks alone gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

void LogLine(const char* format, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, format);
  // A message longer than 2047 bytes is cut here. The escaping below comes after the cut, so an
  // escape is not split, and the written line can be up to four times as long.
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  // User names and paths come from clients: a control byte among them
  // (a line break above all) must not start what reads as a line of the
  // server's own, so every one is written as \xNN.
  std::string line;
  for (const char* p = msg; *p; ++p) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and UTF-8 names
    // would be escaped as control bytes.
    unsigned char ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      line += hex;
    } else {
      line += static_cast<char>(ch);
    }
  }
  // Taken only once the line is complete, so threads wait for each other's output but not for the
  // formatting.
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::fprintf(stderr, "%s %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

bool ParseListenAddress(const std::string& text, std::string* address, int* port) {
  // The last colon separates the port, so "[::1]:5001" gives the host "::1" and port 5001. ":5001"
  // gives an empty host, which Start() binds as the wildcard address.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  long p = std::strtol(text.c_str() + colon + 1, &end, 10);
  // Refuses a missing port and trailing text. A number too large for long comes back as LONG_MAX
  // and fails the range check. The results are written only after this, so a refusal leaves them
  // unchanged.
  if (end == text.c_str() + colon + 1 || *end != '\0' || p < 0 || p > 65535) return false;
  *address = host;
  *port = static_cast<int>(p);
  return true;
}

namespace {

// A number of seconds, minutes, hours or days: "90s", "30m", "12h", "7d"
// (a bare number is seconds).
bool ParseDuration(const std::string& text, int64_t* seconds) {
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || v < 0) return false;
  const std::string unit = end;
  int64_t mult = 0;
  if (unit.empty() || unit == "s") mult = 1;
  else if (unit == "m") mult = 60;
  else if (unit == "h") mult = 3600;
  else if (unit == "d") mult = 86400;
  else return false;
  // Checked by division before the product is formed, because signed overflow is undefined. "7d"
  // passes and gives 7 * 86400 = 604800.
  if (v > INT64_MAX / mult) return false;
  *seconds = v * mult;
  return true;
}

}  // namespace

// Applies the lines in order, so a key given twice keeps its last value. On a bad line it returns
// at once with the line number in the error; the settings read before that line stay changed in
// *config.
bool LoadServerConfig(const std::string& folder, ServerConfig* config, std::string* error) {
  config->folder = folder;
  std::ifstream in(folder + "/server.conf");
  if (!in) return true;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first equals sign, so a value may contain more of them. A # after the start of
    // the line likewise belongs to the value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "server.conf line " + std::to_string(number) + ": expected key = value";
      return false;
    }
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    bool ok = true;
    // Takes a whole decimal number from 0 to 1000000000, which fits an int, and reports through
    // ok. On "", "-5" or "12x" the setting keeps its earlier value.
    auto number_value = [&](int* out) {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      ok = !value.empty() && *end == '\0' && v >= 0 && v <= 1000000000;
      if (ok) *out = static_cast<int>(v);
    };
    if (key == "listen") {
      ok = ParseListenAddress(value, &config->listen_address, &config->port);
    } else if (key == "advertise_address") {
      config->advertise_address = value;
    } else if (key == "advertise_port") {
      number_value(&config->advertise_port);
    } else if (key == "max_connections") {
      number_value(&config->max_connections);
    } else if (key == "list_wait_ms") {
      number_value(&config->list_wait_ms);
    } else if (key == "idle_timeout_seconds") {
      number_value(&config->idle_timeout_seconds);
    } else if (key == "handshake_timeout_seconds") {
      number_value(&config->handshake_timeout_seconds);
    } else if (key == "login_timeout_seconds") {
      number_value(&config->login_timeout_seconds);
    } else if (key == "login_memory_seconds") {
      number_value(&config->login_memory_seconds);
    } else if (key == "send_timeout_seconds") {
      number_value(&config->send_timeout_seconds);
    } else if (key == "max_unauthenticated_per_address") {
      number_value(&config->max_unauthenticated_per_address);
    } else if (key == "list_memory_bytes") {
      char* end = nullptr;
      // strtoll marks overflow only by setting errno and does not clear it, so an old error would
      // otherwise refuse a good number.
      errno = 0;
      long long v = std::strtoll(value.c_str(), &end, 10);
      ok = !value.empty() && *end == '\0' && errno == 0 && v >= 0;
      if (ok) config->list_memory_bytes = v;
    } else if (key == "central_log_bytes_per_account") {
      int v = 0;
      number_value(&v);
      config->central_log_bytes_per_account = v;
    } else if (key == "pending_transfer_expiry") {
      ok = ParseDuration(value, &config->pending_transfer_expiry_seconds);
    } else if (key == "housekeeping_interval_seconds") {
      number_value(&config->housekeeping_interval_seconds);
      // The check must be joined to the earlier ok: after unreadable text the field still holds
      // its default, which would pass the range test alone. The range checks of the other numbers
      // below work the same way.
      ok = ok && config->housekeeping_interval_seconds > 0;
    } else if (key == "compact_below_percent") {
      number_value(&config->compact_below_percent);
      ok = ok && config->compact_below_percent <= 100;
    } else if (key == "compact_mib_per_round") {
      number_value(&config->compact_mib_per_round);
      ok = ok && config->compact_mib_per_round >= 1 && config->compact_mib_per_round <= 65536;
    } else if (key == "storage") {
      config->store.backend = value;
      ok = value == "embedded" || value == "shared";
    } else if (key == "password_iterations") {
      number_value(&config->password_iterations);
      ok = ok && config->password_iterations >= 1;
    } else if (key == "database") {
      config->store.database = value;
    } else if (key == "object_endpoint") {
      config->store.object_endpoint = value;
    } else if (key == "object_bucket") {
      config->store.object_bucket = value;
    } else if (key == "object_region") {
      config->store.object_region = value;
    } else if (key == "object_access_key") {
      config->store.object_access_key = value;
    } else if (key == "object_secret_key_file") {
      config->store.object_secret_key_file = value;
    } else if (key == "object_prefix") {
      config->store.object_prefix = value;
    } else if (key == "object_ca_file") {
      config->store.object_ca_file = value;
    } else if (key == "maintenance") {
      config->maintenance = value == "1" || value == "true" || value == "yes";
    } else {
      *error = "server.conf line " + std::to_string(number) + ": unknown key " + key;
      return false;
    }
    if (!ok) {
      *error = "server.conf line " + std::to_string(number) + ": bad value for " + key;
      return false;
    }
  }
  return true;
}

Server::Server(ServerConfig config) : config_(std::move(config)) {
  list_memory_limit_ = config_.list_memory_bytes;
  if (list_memory_limit_ <= 0) {
    // A setting of 0 means a quarter of physical memory: 8 GiB gives a limit of 2 GiB. If the
    // system does not tell its size, the limit is 1 GiB. The widening comes before the product,
    // which could overflow a 32-bit long.
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    list_memory_limit_ = pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page / 4
                                               : int64_t{1} << 30;
  }
}

// Reserves without a lock. When another thread changes the total first, the exchange fails and
// reloads held, so the limit is tested again on the fresh value. Subtracting from the limit avoids
// an overflowing sum: with 1048576 allowed and 800000 held, 248576 are left and a request for
// 300000 is refused. A hold may grow over several calls; it gives back the whole amount at once.
bool Server::HoldListMemory(int64_t bytes, ListHold* hold) {
  int64_t held = list_memory_held_.load();
  do {
    if (bytes > list_memory_limit_ - held) return false;
  } while (!list_memory_held_.compare_exchange_weak(held, held + bytes));
  hold->server_ = this;
  hold->bytes_ += bytes;
  return true;
}

// Gives back what this hold had, then takes over the other's amount and empties it, so the bytes
// are returned once. Without the self check, assigning a hold to itself would release memory still
// in use.
ListHold& ListHold::operator=(ListHold&& other) noexcept {
  if (this != &other) {
    Release();
    server_ = other.server_;
    bytes_ = other.bytes_;
    other.server_ = nullptr;
    other.bytes_ = 0;
  }
  return *this;
}

void ListHold::Release() {
  if (server_) server_->ReleaseListMemory(bytes_);
  // Clearing both fields makes a second Release(), such as the one in the destructor, do nothing.
  server_ = nullptr;
  bytes_ = 0;
}

// Stop() must come first: the detached connection threads use this object and create their TLS
// state from ctx_. After a failed Start() there is no thread to wait for, and ctx_ may be null,
// which SSL_CTX_free accepts.
Server::~Server() {
  Stop();
  SSL_CTX_free(ctx_);
}

// Starts the threads as its last step, once the store, the listener and the port are in place, so
// each failure return leaves no thread running. What was created before a failure is freed by the
// destructor.
bool Server::Start(std::string* error) {
  RecentLogins::Process().SetLifetime(std::chrono::seconds(config_.login_memory_seconds));
  // A client that goes away while the server writes must fail that write,
  // not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) {
    *error = "cannot create the TLS context";
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx_, "HIGH:!aNULL:!eNULL");
  SSL_CTX_set_mode(ctx_, SSL_MODE_AUTO_RETRY);
  // With read-ahead OpenSSL takes up to 256 KiB from the socket at once. Input may then wait
  // inside the SSL object while the socket looks empty, so code that polls for input must ask
  // OpenSSL too.
  SSL_CTX_set_read_ahead(ctx_, 1);
  SSL_CTX_set_default_read_buffer_len(ctx_, 256 * 1024);
  std::string cert = config_.folder + "/server.pem";
  std::string key = config_.folder + "/server.key";
  if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    *error = "cannot load " + cert + " and " + key;
    return false;
  }
  StoreOptions store_options = config_.store;
  if (store_options.folder.empty()) store_options.folder = config_.folder;
  store_ = OpenStore(store_options, error);
  if (!store_) return false;
  // Runs before the listener exists, so no client of this server has a transfer under way.
  store_->CollectGarbage();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(config_.port);
  // A null host together with AI_PASSIVE asks for the wildcard address.
  const char* host = config_.listen_address.empty() ? nullptr : config_.listen_address.c_str();
  if (getaddrinfo(host, port.c_str(), &hints, &res) != 0 || !res) {
    *error = "cannot resolve the listen address " + config_.listen_address;
    return false;
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
    *error = "cannot listen on " + config_.listen_address + ":" + port;
    if (fd >= 0) ::close(fd);
    freeaddrinfo(res);
    return false;
  }
  freeaddrinfo(res);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // Asks the socket for its port, since a configured port of 0 lets the system choose one.
  bound_port_ = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  // StartServerProcess in the tests finds the port by searching the log for this wording; a
  // changed text breaks it.
  LogLine("listening on %s:%d", config_.listen_address.c_str(), bound_port_);
  watchdog_thread_ = std::thread([this] { WatchDeadlines(); });
  housekeeping_thread_ = std::thread([this] { Housekeeping(); });
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void Server::Stop() {
  // Only the first caller does the shutdown; a later one waits for the accept thread alone and may
  // return while connections are still ending.
  if (stopping_.exchange(true)) {
    if (accept_thread_.joinable()) accept_thread_.join();
    return;
  }
  // Shutting the socket down wakes a blocked accept4. The close waits until the accept thread has
  // ended, or its descriptor number could be reused under it.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  for (Connection* c : live_) c->Shutdown();
  // The wait releases mutex_, which the connection threads need to count themselves out. A
  // connection accepted but not yet in live_ is counted too, and cuts itself when Serve sees
  // stopping_.
  changed_.wait(lock, [this] { return active_ == 0; });
  lock.unlock();
  // Wakes the two helper threads. stopping_ was set without the mutex, but the mutex has been held
  // since, so a helper has either seen the flag or is already waiting and gets this call.
  changed_.notify_all();
  if (watchdog_thread_.joinable()) watchdog_thread_.join();
  if (housekeeping_thread_.joinable()) housekeeping_thread_.join();
}

// Runs a round at once and then one per interval. The mutex is released during the store's work,
// which would otherwise block new connections and log-ins.
void Server::Housekeeping() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    lock.unlock();
    const int64_t cutoff =
        static_cast<int64_t>(std::time(nullptr)) - config_.pending_transfer_expiry_seconds;
    std::optional<int64_t> expired = store_->ExpireUploads(cutoff);
    if (!expired) {
      LogLine("housekeeping: pending transfers could not be expired");
    } else if (*expired > 0) {
      LogLine("housekeeping: %lld pending transfers expired", static_cast<long long>(*expired));
    }
    // Blobs released while transfers held them, and packs or pack files
    // left by a crash.
    store_->CollectGarbage();
    if (config_.compact_below_percent > 0) Compact();
    lock.lock();
    // changed_ is also notified for deadlines and ended connections; the predicate keeps those
    // calls from cutting the interval short.
    changed_.wait_for(lock, std::chrono::seconds(config_.housekeeping_interval_seconds),
                      [this] { return stopping_.load(); });
  }
}

void Server::Compact() {
  CompactionSettings settings;
  settings.live_below_percent = config_.compact_below_percent;
  // Widened before the shift: the largest setting, 65536 MiB, is 2^36 bytes and does not fit an
  // int. The default 64 gives 67108864.
  settings.bytes_per_round = static_cast<int64_t>(config_.compact_mib_per_round) << 20;
  CompactionCounts total;
  // Round after round while packs are left, each under the collector's
  // hold for a bounded time; a round that finds the blobs held by a
  // transfer or restore ends this run, the next interval tries again.
  while (!stopping_) {
    std::optional<CompactionCounts> round = store_->Compact(settings);
    if (!round) {
      if (total.packs == 0) LogLine("housekeeping: compaction did not run");
      break;
    }
    total.packs += round->packs;
    total.bytes_copied += round->bytes_copied;
    total.bytes_returned += round->bytes_returned;
    total.leftovers_removed += round->leftovers_removed;
    total.blobs_damaged += round->blobs_damaged;
    // A round that compacted no pack ends the run even if it reports more to do; otherwise the
    // loop could repeat without progress.
    if (round->busy || !round->more || round->packs == 0) break;
  }
  if (total.packs > 0 || total.leftovers_removed > 0) {
    LogLine("housekeeping: %lld packs compacted (%lld bytes copied, %lld bytes returned), "
            "%lld leftover pack files removed",
            static_cast<long long>(total.packs), static_cast<long long>(total.bytes_copied),
            static_cast<long long>(total.bytes_returned),
            static_cast<long long>(total.leftovers_removed));
  }
  if (total.blobs_damaged > 0) {
    LogLine("housekeeping: %lld blobs do not match their keys; their packs are kept "
            "(run the check with the data read)",
            static_cast<long long>(total.blobs_damaged));
  }
}

int Server::active_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return active_;
}

// Replaces the connection's earlier deadline, so the log-in limit takes the place of the handshake
// limit. The notification makes the watchdog work out its next wake-up again.
void Server::SetDeadline(Connection* conn, int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  deadlines_[conn] = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  changed_.notify_all();
}

// May be called again for the same connection: the first call removes its entry, so its address is
// counted down once. Serve relies on this when it calls it at the end of every connection.
// Addresses whose count reaches zero are erased, so the map does not grow with each address seen.
void Server::LoggedIn(Connection* conn) {
  std::lock_guard<std::mutex> lock(mutex_);
  deadlines_.erase(conn);
  auto it = unauthenticated_host_.find(conn);
  if (it != unauthenticated_host_.end()) {
    if (--unauthenticated_[it->second] == 0) unauthenticated_.erase(it->second);
    unauthenticated_host_.erase(it);
  }
}

// Goes on during a stop until the last connection has ended, so deadlines still apply then. The
// pointers stay valid because Serve removes a connection's entry under the same mutex before
// destroying it. It sleeps until the nearest deadline but at most one second: with 0.4 s and 10 s
// left, it wakes after 0.4 s.
void Server::WatchDeadlines() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_ || active_ > 0) {
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(1);
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
      if (it->second <= now) {
        // The connection's thread finds its reads and writes failing and
        // ends it.
        it->first->Shutdown();
        it = deadlines_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    changed_.wait_until(lock, next);
  }
}

void Server::Wait() {
  if (accept_thread_.joinable()) accept_thread_.join();
}

void Server::AcceptLoop() {
  int next_id = 1;
  while (!stopping_) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) break;
      // Out of file descriptors, accept4 would fail again at once with the client still queued;
      // the pause keeps the loop from spinning until one is closed.
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      break;
    }
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
    std::string peer = std::string(host) + ":" + std::to_string(port);
    int id = next_id++;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (active_ >= config_.max_connections) {
        LogLine("conn=%d peer=%s refused: %d connections open", id, peer.c_str(), active_);
        ::close(fd);
        continue;
      }
      // Connections that never log in must not take every place: each
      // address may hold only a few before the log-in, and only for the
      // handshake and log-in deadlines.
      auto waiting = unauthenticated_.find(host);
      if (waiting != unauthenticated_.end() &&
          waiting->second >= config_.max_unauthenticated_per_address) {
        LogLine("conn=%d peer=%s refused: %d connections of the address not logged in", id,
                peer.c_str(), waiting->second);
        ::close(fd);
        continue;
      }
      // Counted here, under the lock that tested the limits, and not in the new thread: Stop()
      // then waits even for a thread that has not begun to run.
      ++active_;
      ++unauthenticated_[host];
    }
    try {
      // Each value is copied into the thread, since the host buffer ends with this pass of the
      // loop. The thread is detached, so active_ is what shows that it has finished.
      std::thread([this, fd, h = std::string(host), peer, id] { Serve(fd, h, peer, id); })
          .detach();
    } catch (const std::system_error&) {
      LogLine("conn=%d peer=%s refused: no thread for it", id, peer.c_str());
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      // Serve did not run, so both counts are taken back here, and Stop() is told in case it waits
      // for the last one.
      --active_;
      if (--unauthenticated_[host] == 0) unauthenticated_.erase(host);
      changed_.notify_all();
    }
  }
}

void Server::Serve(int fd, std::string host, std::string peer, int id) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A read waits at most the idle time-out (the client sends nothing for
  // that long, within a command or between commands); a write at most the
  // send time-out (the client takes nothing).
  timeval rcv{config_.idle_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
  // A setting of 0 removes the limit, as a zero time-out means waiting without end.
  timeval snd{config_.send_timeout_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
  SSL* ssl = SSL_new(ctx_);
  if (!ssl) {
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    // There is no Connection to look the address up by, so LoggedIn cannot lower this count.
    if (--unauthenticated_[host] == 0) unauthenticated_.erase(host);
  } else {
    SSL_set_fd(ssl, fd);
    Connection conn(fd, ssl, peer);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      live_.insert(&conn);
      unauthenticated_host_[&conn] = host;  // counted when it was accepted
      // Stop() sets the flag before it walks live_ under this mutex. Either it finds this
      // connection there, or the flag is seen here; no connection slips between the two.
      if (stopping_) conn.Shutdown();
    }
    SetDeadline(&conn, config_.handshake_timeout_seconds);
    LogLine("conn=%d peer=%s connected", id, peer.c_str());
    // An exception that left this detached thread would end the whole process.
    try {
      if (conn.Accept()) {
        SetDeadline(&conn, config_.login_timeout_seconds);
        Session session(this, &conn, id);
        session.Run();
      } else {
        LogLine("conn=%d peer=%s TLS handshake failed", id, peer.c_str());
      }
    } catch (const std::bad_alloc&) {
      // One connection's demand must not end the others.
      LogLine("conn=%d peer=%s out of memory; connection closed", id, peer.c_str());
    } catch (const std::system_error& e) {
      LogLine("conn=%d peer=%s %s; connection closed", id, peer.c_str(), e.what());
    }
    // Must precede the lock below, because LoggedIn takes the same non-recursive mutex. It also
    // drops the deadline, so the watchdog no longer refers to conn when it is destroyed at the end
    // of this block.
    LoggedIn(&conn);  // no longer waiting for a log-in either way
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(&conn);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The last use of the server by this thread. Notifying with the mutex held keeps Stop(), and a
  // destructor waiting in it, from going on before the notification is done.
  --active_;
  changed_.notify_all();
}

}  // namespace nimbal::server
