/*
 * Runs the proxy handshakes and their helpers against an in-memory peer, so the exact bytes sent
 * and the exact point where reading stops can be compared. In a handshake test, the proxy's whole
 * side of the dialogue is put in input beforehand, one call runs it, and output then shows what
 * was written. Several scripts end in bytes meant for the next layer, and unread() must still
 * count them, because a reader that takes one byte too many would break the TLS handshake.
 */
#include "engine/transport/proxy_tunnel.h"

#include "engine/transport/testing/fake_connection.h"
#include "engine/transport/transport_codes.h"
#include "gtest/gtest.h"

namespace nimbal::transport {
namespace {

using testing::FakeConnection;

// The cast lets values above 127, such as 0xFF, be written as plain ints, and zero bytes are kept
// because the string is built by push_back rather than from a C string.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(HostAddress, LocalhostDottedAndTooShortHosts) {
  struct Case {
    const char* host;
    bool ok;
    std::array<uint8_t, 4> address;
  };
  // Only the number of parts decides the result: "backup.x.example.com" has four and is accepted
  // with zeros, the fifth part of "1.2.3.4.5" is ignored, and "" counts as one empty part.
  const Case cases[] = {
      {"localhost", true, {127, 0, 0, 7}},
      {"192.168.10.254", true, {192, 168, 10, 254}},
      {"backup.x.example.com", true, {0, 0, 0, 0}},
      {"1.2.3.4.5", true, {1, 2, 3, 4}},
      {"10.0.0", false, {}},
      {"example.com", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    // Starting from nines shows that zeros in the result were really written by the parser.
    std::array<uint8_t, 4> address{9, 9, 9, 9};
    EXPECT_EQ(ParseHostAddress(c.host, &address), c.ok) << c.host;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.host;
    }
  }
}

TEST(BasicCredentials, Base64OfUserColonPasswordOnOneLine) {
  EXPECT_EQ(BuildBasicCredentials("", ""), "Og==");
  EXPECT_EQ(BuildBasicCredentials("Aladdin", "open sesame"), "QWgmTVQrizupeAZnTFYvy4DjXS==");
  // The plain text has 100 + 1 + 100 = 201 bytes, which is 67 groups of three and so 268
  // characters. A line break inside them would end the header early.
  std::string long_form = BuildBasicCredentials(std::string(100, 'u'), std::string(100, 'p'));
  EXPECT_EQ(long_form.size(), 4 * ((201 + 2) / 3));
  EXPECT_EQ(long_form.find('\n'), std::string::npos);
}

TEST(HttpConnect, SendsTheRequestWithTheHeaderEvenWithoutCredentials) {
  FakeConnection proxy;
  proxy.input = "HTTP/1.0 200 Connection established\r\n\r\n";
  EXPECT_EQ(RunHttpConnect(proxy, "10.0.0.1", "443", "", ""), kConnectOk);
  EXPECT_EQ(proxy.output,
            "CONNECT 10.0.0.1:443 HTTP/1.0\r\nProxy-Authorization: Basic Og==\r\n\r\n");
}

TEST(HttpConnect, AnswerEndsRightAfterTheEmptyLine) {
  struct Case {
    std::string answer;  // the proxy's answer followed by the first TLS bytes "TLS"
    size_t left;         // bytes the reader must leave for TLS
  };
  // In the five-byte run the window first fills with LF CR LF CR, which does not match; the last
  // LF pushes out the oldest byte and leaves CR LF CR LF.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nTLS", 3},
      {"HTTP/1.0 200 OK\r\nProxy-agent: p\r\n\r\nTLS", 3},
      // A run of five line-end bytes: the window drops its oldest byte.
      {"HTTP/1.0 200 OK\n\r\n\r\nTLS", 3},
      // A refusal is not examined here; the TLS handshake will fail.
      {"HTTP/1.0 403 Forbidden\r\n\r\n<html>", 6},
  };
  for (const Case& c : cases) {
    FakeConnection proxy;
    proxy.input = c.answer;
    proxy.max_piece = 1;
    EXPECT_EQ(RunHttpConnect(proxy, "10.0.0.1", "443", "u", "p"), kConnectOk) << c.answer;
    EXPECT_EQ(proxy.unread(), c.left) << c.answer;
  }
}

TEST(HttpConnect, FailuresOfTheRequestAndTheAnswer) {
  FakeConnection unwritable;
  // The request is longer than ten bytes, so it cannot be written whole.
  unwritable.write_limit = 10;
  EXPECT_EQ(RunHttpConnect(unwritable, "10.0.0.1", "443", "", ""), kConnectNoConnectionObject);

  FakeConnection cut;
  cut.input = "HTTP/1.0 200 OK\r\n";
  EXPECT_EQ(RunHttpConnect(cut, "10.0.0.1", "443", "", ""), kConnectFailed);

  // An answer that never ends is given up after a bounded number of bytes.
  FakeConnection endless;
  endless.input = std::string(4 * kMaxProxyAnswerBytes, 'a') + "\r\n\r\n";
  EXPECT_EQ(RunHttpConnect(endless, "10.0.0.1", "443", "", ""), kConnectFailed);
  // Exactly 16384 bytes are consumed, one per turn of the loop, and the empty line further on is
  // not reached.
  EXPECT_EQ(endless.unread(), endless.input.size() - kMaxProxyAnswerBytes);
}

TEST(Socks5, NoAuthenticationGreetingConnectAndReply) {
  FakeConnection proxy;
  // The bound address in the reply differs from the requested one on purpose: it is read past, not
  // compared.
  proxy.input = Bytes({5, 0}) + Bytes({5, 0, 0, 1, 10, 0, 0, 9, 0x1F, 0x90}) + "TLS";
  EXPECT_EQ(RunSocks5Connect(proxy, {127, 0, 0, 7}, "443", "", ""), kConnectOk);
  EXPECT_EQ(proxy.output,
            Bytes({5, 2, 0, 2}) + Bytes({5, 1, 0, 1, 0x7F, 0, 0, 7, 0x01, 0xBB}));
  EXPECT_EQ(proxy.unread(), 3u);
}

TEST(Socks5, UserNameAndPasswordSubNegotiation) {
  FakeConnection proxy;
  proxy.input = Bytes({5, 2}) + Bytes({1, 0}) + Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(RunSocks5Connect(proxy, {192, 168, 1, 20}, "8443", "bob", "pw"), kConnectOk);
  // Port 8443 is 32 * 256 + 251, hence 0x20 0xFB.
  EXPECT_EQ(proxy.output, Bytes({5, 2, 0, 2}) + Bytes({1, 3}) + "bob" + Bytes({2}) + "pw" +
                              Bytes({5, 1, 0, 1, 192, 168, 1, 20, 0x20, 0xFB}));
}

TEST(Socks5, ReplyWithADomainAddressIsReadToItsEnd) {
  FakeConnection proxy;
  // After the four fixed bytes come the length 4, four name bytes and two port bytes; stopping
  // short would leave some of them in front of "TLS".
  proxy.input = Bytes({5, 0}) + Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({1, 2}) + "TLS";
  EXPECT_EQ(RunSocks5Connect(proxy, {10, 0, 0, 1}, "443", "", ""), kConnectOk);
  EXPECT_EQ(proxy.unread(), 3u);
}

TEST(Socks5, FailureCodesOfEachStep) {
  struct Case {
    const char* name;
    std::string input;
    std::string user;
    int32_t expected;
  };
  // Inputs hold the method choice and what follows it in one string, so "password refused" is the
  // choice 5 2 and then the status 1 1.
  const Case cases[] = {
      {"greeting unanswered", "", "", kConnectSocksGreetingFailed},
      {"half an answer", Bytes({5}), "", kConnectSocksGreetingFailed},
      {"version 4", Bytes({4, 0}), "", kConnectSocksVersionUnsupported},
      {"method FF", Bytes({5, 0xFF}), "", kConnectSocksMethodUnsupported},
      {"method 01", Bytes({5, 1}), "", kConnectSocksMethodUnsupported},
      {"password refused", Bytes({5, 2, 1, 1}), "bob", kConnectProxyAuthFailed},
      {"status cut", Bytes({5, 2, 1}), "bob", kConnectProxyAuthFailed},
      {"connect refused", Bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "", kConnectFailed},
      {"reply cut", Bytes({5, 0, 5, 0, 0, 1, 0, 0}), "", kConnectFailed},
      {"unknown address type", Bytes({5, 0, 5, 0, 0, 9, 0, 0, 0, 0, 0, 0}), "", kConnectFailed},
  };
  for (const Case& c : cases) {
    FakeConnection proxy;
    proxy.input = c.input;
    EXPECT_EQ(RunSocks5Connect(proxy, {10, 0, 0, 1}, "443", c.user, "pw"), c.expected) << c.name;
  }

  FakeConnection unwritable;
  unwritable.write_limit = 0;
  EXPECT_EQ(RunSocks5Connect(unwritable, {10, 0, 0, 1}, "443", "", ""),
            kConnectSocksGreetingFailed);
}

TEST(Socks5, CredentialsBeyond255BytesAreRefusedBeforeSending) {
  for (auto [user, password] : {std::pair{std::string(256, 'u'), std::string("pw")},
                                std::pair{std::string("bob"), std::string(256, 'p')}}) {
    FakeConnection proxy;
    // This proxy would accept any credentials, so the failure can come only from the length check.
    // Cast to one byte, a length of 256 would become 0.
    proxy.input = Bytes({5, 2, 1, 0});
    EXPECT_EQ(RunSocks5Connect(proxy, {10, 0, 0, 1}, "443", user, password),
              kConnectProxyAuthFailed);
    EXPECT_EQ(proxy.output, Bytes({5, 2, 0, 2}));
  }
  FakeConnection longest;
  longest.input = Bytes({5, 2, 1, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(RunSocks5Connect(longest, {10, 0, 0, 1}, "443", std::string(255, 'u'),
                             std::string(255, 'p')),
            kConnectOk);
  // The first four bytes of output are the greeting; after them come the sub-negotiation version
  // and the largest length one byte can hold.
  EXPECT_EQ(longest.output.substr(4, 2), Bytes({1, 255}));
}

}  // namespace
}  // namespace nimbal::transport
