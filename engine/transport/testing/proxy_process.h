// The proxy programs of the test machine (tinyproxy for HTTP CONNECT,
// microsocks for SOCKS5), started on a loopback port for one test and
// stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nimbal::transport::testing {

// A child program, ended (SIGTERM, then waited for) on destruction.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  // False once the program has ended (it is then reaped).
  [[nodiscard]] bool Running();

 private:
  pid_t pid_ = -1;
};

// A running proxy listening on 127.0.0.1:port().
class ProxyProcess {
 public:
  // tinyproxy in the foreground, allowing CONNECT to `target_port` only; its
  // configuration file and log go into `folder`.
  static ProxyProcess StartHttp(const std::string& folder, uint16_t target_port);
  // microsocks; with a user name, only user name and password are accepted.
  static ProxyProcess StartSocks5(const std::string& user_name = "",
                                  const std::string& password = "");

  ProxyProcess(ProxyProcess&&) = default;
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::string port_text() const { return std::to_string(port_); }

 private:
  ProxyProcess() = default;
  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace nimbal::transport::testing
