#include "engine/transport/proxy_tunnel.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "engine/logging/trace.h"
#include "engine/transport/transport_codes.h"

namespace nimbal::transport {
namespace {

// SOCKS5 protocol values.
constexpr uint8_t kSocksVersion = 0x05;
constexpr uint8_t kSocksMethodNone = 0x00;
constexpr uint8_t kSocksMethodUserPassword = 0x02;
constexpr uint8_t kSocksAuthVersion = 0x01;
constexpr uint8_t kSocksCommandConnect = 0x01;
constexpr uint8_t kSocksAddressIpv4 = 0x01;
constexpr uint8_t kSocksAddressDomain = 0x03;
constexpr uint8_t kSocksAddressIpv6 = 0x04;

// The handshakes move their bytes without the stream layer, so a failed
// handshake does not count as a failure of the established server connection.
bool WriteAll(Connection& conn, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int r = conn.WriteSome(bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool ReadAll(Connection& conn, char* buf, int n) {
  int done = 0;
  while (done < n) {
    int r = conn.ReadSome(buf + done, n - done);
    if (r <= 0) return false;
    done += r;
  }
  return true;
}

// The port as two bytes, high byte first. The port text is converted like
// the rest of the input: decimal, 0 when it is not a number.
void AppendPort(std::string* out, const std::string& port) {
  int value = std::atoi(port.c_str());
  out->push_back(static_cast<char>((value / 256) & 0xFF));
  out->push_back(static_cast<char>(value % 256 & 0xFF));
}

// Reads the bound address and port that follow the first four bytes of a
// SOCKS5 reply; their length depends on the address type.
bool SkipSocksBoundAddress(Connection& proxy, uint8_t address_type) {
  char buf[256 + 2];
  switch (address_type) {
    case kSocksAddressIpv4:
      return ReadAll(proxy, buf, 4 + 2);
    case kSocksAddressIpv6:
      return ReadAll(proxy, buf, 16 + 2);
    case kSocksAddressDomain: {
      char length;
      if (!ReadAll(proxy, &length, 1)) return false;
      return ReadAll(proxy, buf, static_cast<uint8_t>(length) + 2);
    }
    default:
      return false;
  }
}

}  // namespace

bool ParseHostAddress(const std::string& host, std::array<uint8_t, 4>* address) {
  if (host == "localhost") {
    *address = {127, 0, 0, 7};
    return true;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 4) return false;
  for (int i = 0; i < 4; ++i) (*address)[i] = static_cast<uint8_t>(std::atoi(parts[i].c_str()));
  return true;
}

std::string BuildBasicCredentials(const std::string& user_name, const std::string& password) {
  std::string plain = user_name + ":" + password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  encoded.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return encoded;
}

bool ProxyAnswerWindow::Push(char byte) {
  if (byte != '\r' && byte != '\n') {
    used_ = 0;
    return false;
  }
  if (used_ == 4) {
    bytes_[0] = bytes_[1];
    bytes_[1] = bytes_[2];
    bytes_[2] = bytes_[3];
    used_ = 3;
  }
  bytes_[used_++] = byte;
  return used_ == 4 && bytes_[0] == '\r' && bytes_[1] == '\n' && bytes_[2] == '\r' &&
         bytes_[3] == '\n';
}

int32_t RunHttpConnect(Connection& proxy, const std::string& host, const std::string& port,
                       const std::string& user_name, const std::string& password) {
  std::string request = "CONNECT " + host + ":" + port +
                        " HTTP/1.0\r\nProxy-Authorization: Basic " +
                        BuildBasicCredentials(user_name, password) + "\r\n\r\n";
  if (!WriteAll(proxy, request)) return kConnectNoConnectionObject;

  ProxyAnswerWindow window;
  for (int received = 0; received < kMaxProxyAnswerBytes; ++received) {
    char byte;
    if (!ReadAll(proxy, &byte, 1)) return kConnectFailed;
    if (window.Push(byte)) return kConnectOk;
  }
  Trace("Proxy answer has no end after %d bytes ", kMaxProxyAnswerBytes);
  return kConnectFailed;
}

int32_t RunSocks5Connect(Connection& proxy, const std::array<uint8_t, 4>& address,
                         const std::string& port, const std::string& user_name,
                         const std::string& password) {
  // Greeting: version 5, two methods: none, user name and password.
  //   +-----+----------+----------+
  //   | VER | NMETHODS | METHODS  |
  //   | 05  |    02    |  00 02   |
  //   +-----+----------+----------+
  const std::string greeting{static_cast<char>(kSocksVersion), 0x02,
                             static_cast<char>(kSocksMethodNone),
                             static_cast<char>(kSocksMethodUserPassword)};
  if (!WriteAll(proxy, greeting)) return kConnectSocksGreetingFailed;

  // The choice: one version byte, one method byte, read one at a time.
  char version, method;
  if (!ReadAll(proxy, &version, 1) || !ReadAll(proxy, &method, 1)) {
    return kConnectSocksGreetingFailed;
  }
  if (static_cast<uint8_t>(version) != kSocksVersion) return kConnectSocksVersionUnsupported;

  if (static_cast<uint8_t>(method) == kSocksMethodUserPassword) {
    // Sub-negotiation:
    //   +-----+------+----------+------+----------+
    //   | VER | ULEN |  UNAME   | PLEN |  PASSWD  |
    //   | 01  |  1   | 0 to 255 |  1   | 0 to 255 |
    //   +-----+------+----------+------+----------+
    if (user_name.size() > kMaxSocksCredentialBytes || password.size() > kMaxSocksCredentialBytes) {
      Trace("Proxy user name or password longer than %d bytes ",
            static_cast<int>(kMaxSocksCredentialBytes));
      return kConnectProxyAuthFailed;
    }
    std::string auth;
    auth.push_back(static_cast<char>(kSocksAuthVersion));
    auth.push_back(static_cast<char>(user_name.size()));
    auth += user_name;
    auth.push_back(static_cast<char>(password.size()));
    auth += password;
    if (!WriteAll(proxy, auth)) return kConnectProxyAuthFailed;
    char status[2];
    if (!ReadAll(proxy, status, 2) || status[1] != 0) return kConnectProxyAuthFailed;
  } else if (static_cast<uint8_t>(method) != kSocksMethodNone) {
    return kConnectSocksMethodUnsupported;
  }

  // CONNECT request, 10 bytes:
  //   +-----+-----+-----+------+-------------+------------+
  //   | VER | CMD | RSV | ATYP | DST.ADDR    | DST.PORT   |
  //   | 05  | 01  | 00  |  01  | 4 bytes     | 2, high 1st|
  //   +-----+-----+-----+------+-------------+------------+
  std::string request{static_cast<char>(kSocksVersion), static_cast<char>(kSocksCommandConnect),
                      0x00, static_cast<char>(kSocksAddressIpv4)};
  for (uint8_t part : address) request.push_back(static_cast<char>(part));
  AppendPort(&request, port);
  if (!WriteAll(proxy, request)) return kConnectFailed;

  // Reply: VER REP RSV ATYP, then the bound address and port.
  char reply[4];
  if (!ReadAll(proxy, reply, 4) || reply[1] != 0) return kConnectFailed;
  if (!SkipSocksBoundAddress(proxy, static_cast<uint8_t>(reply[3]))) return kConnectFailed;
  return kConnectOk;
}

}  // namespace nimbal::transport
