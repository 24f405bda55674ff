// The proxy tunnel layer: the handshakes that turn a connection to an HTTP or
// SOCKS5 proxy into a byte pipe to the backup server. Each runs over any
// Connection, so the exact bytes can be checked against a scripted peer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/transport/connection.h"

namespace nimbal::transport {

// The four address bytes of the server as the SOCKS5 request carries them.
// "localhost" gives 127.0.0.7; any other host is split at every "." and its
// first four parts are converted as decimal numbers (a part that is not a
// number gives 0). Returns false when host has fewer than four parts.
[[nodiscard]] bool ParseHostAddress(const std::string& host, std::array<uint8_t, 4>* address);

// Base64 (standard alphabet, "=" padding, no line breaks) of
// user_name + ":" + password, for the Proxy-Authorization header.
[[nodiscard]] std::string BuildBasicCredentials(const std::string& user_name,
                                                const std::string& password);

// Longest HTTP proxy answer the reader takes before giving up on it.
inline constexpr int kMaxProxyAnswerBytes = 16 * 1024;

// Tracks the CR and LF bytes received since the last other byte, to find the
// empty line that ends a proxy's answer. Holds at most four bytes: when a
// fifth CR or LF comes, the oldest one drops out, so the answer ends as soon
// as the last four bytes received are CR LF CR LF.
class ProxyAnswerWindow {
 public:
  // Takes the next byte of the answer; true when the answer is complete.
  bool Push(char byte);

 private:
  char bytes_[4] = {};
  int used_ = 0;
};

// HTTP proxy: sends "CONNECT host:port HTTP/1.0" with a Basic
// Proxy-Authorization header (also for an empty user name and password) and
// reads the answer byte by byte up to and including its empty line, so the
// next byte on the connection belongs to the server. The status line is not
// examined: a refused tunnel shows up in the TLS handshake that follows.
// Answers 0, kConnectNoConnectionObject when the request could not be
// written, kConnectFailed when the answer ended, failed, or ran past
// kMaxProxyAnswerBytes without its empty line.
[[nodiscard]] int32_t RunHttpConnect(Connection& proxy, const std::string& host,
                                     const std::string& port, const std::string& user_name,
                                     const std::string& password);

// Longest SOCKS5 user name and password; the sub-negotiation carries each
// length in one byte.
inline constexpr size_t kMaxSocksCredentialBytes = 255;

// SOCKS5 (no authentication, or user name and password): greeting, optional
// sub-negotiation, CONNECT to the IPv4 address and port, and the reply.
// Answers 0 or one of kConnectSocksGreetingFailed, kConnectSocksVersionUnsupported,
// kConnectSocksMethodUnsupported, kConnectProxyAuthFailed (refused or
// over-long credentials), kConnectFailed (request refused or reply cut).
[[nodiscard]] int32_t RunSocks5Connect(Connection& proxy, const std::array<uint8_t, 4>& address,
                                       const std::string& port, const std::string& user_name,
                                       const std::string& password);

}  // namespace nimbal::transport
