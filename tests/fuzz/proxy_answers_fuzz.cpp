// The engine's readers of a proxy's answers: the HTTP proxy's reply to
// CONNECT (read up to its empty line, no further) and the SOCKS5 greeting
// reply, sub-negotiation status and CONNECT reply with its bound address.
//
// Input: one byte choosing the proxy (even: HTTP, odd: SOCKS5; bit 1: the
// SOCKS5 run sends credentials), one byte giving the largest piece a read
// returns, then the proxy's bytes.
#include <cstdint>
#include <string>

#include "engine/transport/proxy_tunnel.h"
#include "engine/transport/testing/fake_connection.h"
#include "engine/transport/transport_codes.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace transport = nimbal::transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  FuzzInput in(data, size);
  uint8_t mode = in.Byte();
  transport::testing::FakeConnection proxy;
  proxy.max_piece = 1 + in.Byte() % 64;
  proxy.input = in.Rest();
  const std::string answer = proxy.input;
  if (mode % 2 == 0) {
    int32_t r = transport::RunHttpConnect(proxy, "backup.example", "443", "user", "secret");
    if (r == 0) {
      // The answer ends at its first empty line and nothing after it is
      // taken from the server's bytes.
      size_t end = answer.find("\r\n\r\n");
      FUZZ_CHECK(end != std::string::npos);
      FUZZ_CHECK(end + 4 <= static_cast<size_t>(transport::kMaxProxyAnswerBytes));
      FUZZ_CHECK(proxy.unread() == answer.size() - (end + 4));
    } else {
      FUZZ_CHECK(r == transport::kConnectFailed);
    }
    return 0;
  }
  std::array<uint8_t, 4> address{127, 0, 0, 1};
  bool credentials = (mode & 2) != 0;
  int32_t r = transport::RunSocks5Connect(proxy, address, "443", credentials ? "user" : "",
                                          credentials ? "secret" : "");
  if (r == 0) {
    // Greeting reply (2), CONNECT reply (at least 4 + address + port).
    FUZZ_CHECK(answer.size() - proxy.unread() >= 2 + 4 + 2);
  }
  return 0;
}
