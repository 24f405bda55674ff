/*
 * Drives the channel over real loopback sockets, against scripted servers and proxies as well as
 * real proxy programs. The fixture creates a test CA whose root lies in the channel's certificate
 * folder, and each attempt goes through CreateClient and Connect as a command would. Successful
 * connections are proved by a ping and pong over TLS and then closed; failures are told apart by
 * their connect code. Peers are started before the channel connects, because their port goes into
 * the settings.
 */
#include "engine/transport/secure_channel.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/transport/socket_stream.h"
#include "engine/transport/testing/proxy_process.h"
#include "engine/transport/testing/scripted_peer.h"
#include "engine/transport/testing/test_pki.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "engine/transport/transport_codes.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::transport {
namespace {

using testing::MakeTestCertificates;
using testing::PeerConnection;
using testing::ProxyProcess;
using testing::ScriptedPeer;
using testing::TestCertificates;

// Registration happens during static initialization, before the tests run, and gtest takes
// ownership of the environment. The variable exists only to make the call.
[[maybe_unused]] auto* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new testing::TraceSandbox);

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The server's side of the exchange every successful connection runs.
void AnswerPing(PeerConnection& c) {
  // Comparing the optional itself turns a failed read into a reported mismatch instead of a
  // dereference of nothing.
  std::optional<std::string> ping = c.Read(4);
  EXPECT_EQ(ping, std::optional<std::string>("ping"));
  c.Write("pong");
  c.ReadToEnd();
}

class ChannelTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared, so trusted_ must stay above certs_,
  // whose creation writes into that folder.
  ChannelTest() : certs_(MakeTestCertificates(trusted_.path(), {"localhost", "127.0.0.1"})) {
    channel_.SetCertificateFolder(trusted_.path());
  }

  ConnectionSettings Direct(const std::string& port, const std::string& host = "127.0.0.1") {
    ConnectionSettings s;
    s.host = host;
    s.port = port;
    return s;
  }
  // The SOCKS5 tests pass 2 as the type; the channel treats every value other than kProxyTypeHttp
  // that way.
  ConnectionSettings ViaProxy(int type, const std::string& proxy_port, const std::string& port,
                              const std::string& host = "127.0.0.1") {
    ConnectionSettings s = Direct(port, host);
    s.use_proxy = 1;
    s.proxy_type = type;
    s.proxy_host = "127.0.0.1";
    s.proxy_port = proxy_port;
    return s;
  }
  // A fresh context per attempt is needed after ExpectPingPong, which frees the old one, and it
  // also picks up a rootcert.pem that a test has replaced. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  int32_t CreateAndConnect(const ConnectionSettings& settings) {
    int32_t created = channel_.CreateClient();
    EXPECT_EQ(created, kCreateClientOk);
    return channel_.Connect(settings);
  }
  // Runs the ping exchange over the connected channel and closes it.
  void ExpectPingPong() {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(channel_.connected());
    EXPECT_EQ(WriteExact(channel_, "ping", 4), 4);
    char answer[4];
    EXPECT_EQ(ReadExact(channel_, answer, 4), 4);
    EXPECT_EQ(std::string(answer, 4), "pong");
    EXPECT_EQ(channel_.CloseConnection(), 0);
  }

  nimbal::testing::TempDir trusted_;
  TestCertificates certs_;
  CSecureChannel channel_;
};

TEST_F(ChannelTest, TrustedServerConnectsWithKeepAliveAndNoDelayAndCarriesBytes) {
  // Both spellings are names in the fixture's certificate, so each must pass the host check.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ScriptedPeer server(ScriptedPeer::Tls(certs_), AnswerPing);
    ASSERT_EQ(CreateAndConnect(Direct(server.port_text(), host)), kConnectOk) << host;
    int keep_alive = 0;
    socklen_t len = sizeof(keep_alive);
    ASSERT_EQ(getsockopt(channel_.socket_fd(), SOL_SOCKET, SO_KEEPALIVE, &keep_alive, &len), 0);
    EXPECT_NE(keep_alive, 0);
    int no_delay = 0;
    // getsockopt writes the stored size back through len, so it is set again before the second
    // call.
    len = sizeof(no_delay);
    ASSERT_EQ(getsockopt(channel_.socket_fd(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len), 0);
    EXPECT_NE(no_delay, 0);
    ExpectPingPong();
    EXPECT_TRUE(server.WaitHandled(1));
  }
  // The messages in Connect end in a single blank; the other blanks and the CR LF are added when
  // the trace is written. The 1 is the handshake's success result.
  std::string trace = testing::TraceSandbox::TraceText();
  EXPECT_NE(trace.find("  after B_do_connect  \r\n"), std::string::npos);
  EXPECT_NE(trace.find("  Before S_connect  \r\n"), std::string::npos);
  EXPECT_NE(trace.find("  Return from S_connect() = 1  \r\n"), std::string::npos);
}

TEST_F(ChannelTest, UnverifiedServersFailTheHandshake) {
  nimbal::testing::TempDir other;
  struct Case {
    const char* name;
    TestCertificates certs;
    const char* host;
  };
  // Each case breaks one condition only. The first certificate carries the right names but comes
  // from a CA outside the trusted folder; the second comes from the trusted CA but names another
  // host.
  const Case cases[] = {
      {"chain from another CA", MakeTestCertificates(other.path(), {"127.0.0.1", "localhost"}),
       "127.0.0.1"},
      {"trusted, for another name", MakeTestCertificates(trusted_.path(), {"backup.example"}),
       "localhost"},
  };
  // The second case replaced rootcert.pem: its CA is now the trusted one.
  for (const Case& c : cases) {
    ScriptedPeer server(ScriptedPeer::Tls(c.certs), [](PeerConnection&) {});
    EXPECT_EQ(CreateAndConnect(Direct(server.port_text(), c.host)), kConnectFailed) << c.name;
    EXPECT_FALSE(channel_.connected());
  }
  // A certificate for an address other than the one connected to.
  TestCertificates wrong_ip = MakeTestCertificates(trusted_.path(), {"127.0.0.2"});
  ScriptedPeer server(ScriptedPeer::Tls(wrong_ip), [](PeerConnection&) {});
  EXPECT_EQ(CreateAndConnect(Direct(server.port_text())), kConnectFailed);
}

// The system's trusted roots count beside rootcert.pem, whether they lie in
// the default file or in the default folder under their name hashes (the
// variables name both places here, as they may for the library itself).
TEST_F(ChannelTest, ServersWhoseCaIsAmongTheDefaultRootsAreTrusted) {
  nimbal::testing::TempDir other;
  nimbal::testing::TempDir folder;
  TestCertificates elsewhere = MakeTestCertificates(other.path(), {"127.0.0.1"});
  std::string hashed;
  {
    FILE* f = fopen(elsewhere.root_cert_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(ca, nullptr);
    char name[16];
    // OpenSSL finds a CA in a certificate folder by file name: eight hex digits of the subject
    // name hash, a dot, and a counter that starts at 0. With the closing zero byte that takes 11
    // of the 16 bytes.
    snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    hashed = folder.path() + "/" + name;
  }
  std::filesystem::copy_file(elsewhere.root_cert_file, hashed);
  nimbal::testing::TempDir empty;
  // Naming a file that does not exist, rather than leaving the variable unset, keeps the machine's
  // own default roots out of the result.
  const std::string missing = empty.path() + "/none.pem";
  struct Case {
    const char* name;
    std::string file;
    std::string dir;
    int32_t expected;
  } cases[] = {
      {"CA in the default file", elsewhere.root_cert_file, empty.path(), kConnectOk},
      {"CA in the default folder", missing, folder.path(), kConnectOk},
      {"CA in neither", missing, empty.path(), kConnectFailed},
  };
  // The variables may name the machine's own roots; they are put back.
  std::optional<std::string> saved[2];
  const char* const names[2] = {"SSL_CERT_FILE", "SSL_CERT_DIR"};
  for (int i = 0; i < 2; ++i) {
    if (const char* value = std::getenv(names[i])) saved[i] = value;
  }
  for (const Case& c : cases) {
    // The variables have to be in place before CreateAndConnect, since the default locations are
    // taken up while the context is created. That step must answer kCreateClientOk in every case,
    // even when the default file is missing.
    setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    ScriptedPeer server(ScriptedPeer::Tls(elsewhere), [&](PeerConnection& peer) {
      // In the failing case no ping arrives, and AnswerPing would report that as an error of its
      // own.
      if (c.expected == kConnectOk) AnswerPing(peer);
    });
    EXPECT_EQ(CreateAndConnect(Direct(server.port_text())), c.expected) << c.name;
    if (c.expected == kConnectOk) ExpectPingPong();
  }
  for (int i = 0; i < 2; ++i) {
    if (saved[i]) {
      setenv(names[i], saved[i]->c_str(), 1);
    } else {
      unsetenv(names[i]);
    }
  }
  // A server whose CA is in rootcert.pem connects as before.
  ScriptedPeer ours(ScriptedPeer::Tls(certs_), AnswerPing);
  ASSERT_EQ(CreateAndConnect(Direct(ours.port_text())), kConnectOk);
  ExpectPingPong();
}

TEST_F(ChannelTest, MissingRootCertificateAnswers12001) {
  nimbal::testing::TempDir empty;
  channel_.SetCertificateFolder(empty.path());
  EXPECT_EQ(channel_.CreateClient(), kRootCertificateNotLoaded);
}

TEST_F(ChannelTest, ContextRequiresVerificationTls12AndNoAnonymousOrNullSuites) {
  SslCtxPtr ctx;
  // The context is built directly here, without the channel, so that its settings can be read
  // back.
  ASSERT_EQ(CreateTlsClientContext(certs_.root_cert_file, &ctx), kCreateClientOk);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_depth(ctx.get()), 4);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
  ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
    // Anonymous suites report NID_auth_null, and suites without encryption report NID_undef as
    // their cipher. TLS 1.3 suites name no fixed authentication and report NID_auth_any, so they
    // pass.
    EXPECT_NE(SSL_CIPHER_get_auth_nid(cipher), NID_auth_null) << SSL_CIPHER_get_name(cipher);
    EXPECT_NE(SSL_CIPHER_get_cipher_nid(cipher), NID_undef) << SSL_CIPHER_get_name(cipher);
  }
}

TEST_F(ChannelTest, UnreachablePeersAndBadHosts) {
  uint16_t closed_port = testing::PickFreeLoopbackPort();
  std::string closed = std::to_string(closed_port);
  // One context serves all the attempts below: a failed Connect drops the socket but keeps the
  // context.
  ASSERT_EQ(channel_.CreateClient(), kCreateClientOk);
  EXPECT_EQ(channel_.Connect(Direct(closed)), kConnectFailed);
  // The same closed port gives a different code here, because it is the proxy and not the server
  // that cannot be reached.
  EXPECT_EQ(channel_.Connect(ViaProxy(kProxyTypeHttp, closed, "443")), kConnectProxyUnreachable);
  EXPECT_EQ(channel_.Connect(ViaProxy(2, closed, "443")), kConnectProxyUnreachable);

  // A host of fewer than four parts is refused before any connection.
  ScriptedPeer proxy(ScriptedPeer::Plain(), [](PeerConnection&) {});
  // The proxy address is reachable in this case, so the failure comes from the server's host
  // alone. The next line uses the same listener as a direct server, and accepted() shows that
  // neither attempt got as far as a socket connection.
  EXPECT_EQ(channel_.Connect(ViaProxy(2, proxy.port_text(), "443", "10.0.0")), kConnectFailed);
  EXPECT_EQ(channel_.Connect(Direct(proxy.port_text(), "127.0")), kConnectFailed);
  EXPECT_EQ(proxy.accepted(), 0);
}

// --- Scripted proxies: exact bytes and odd answers over real sockets. ---

TEST_F(ChannelTest, HttpProxyAnswerSplitByteByByteThenTls) {
  ScriptedPeer proxy(ScriptedPeer::TlsLater(certs_), [](PeerConnection& c) {
    std::optional<std::string> request = c.ReadUntil("\r\n\r\n");
    EXPECT_EQ(request, std::optional<std::string>("CONNECT 127.0.0.1:443 HTTP/1.0\r\n"
                                                  "Proxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
                                                  "\r\n"));
    // Writing single bytes makes the client assemble the answer from many small reads. In TLS the
    // client speaks first, so a reader that waited for a byte beyond the empty line would stall
    // here until its deadline.
    for (char byte : std::string("HTTP/1.0 200 Connection established\r\nVia: x\r\n\r\n")) {
      c.Write(std::string(1, byte));
    }
    // A failed ASSERT in the lambda ends only the peer's handler, not the test.
    ASSERT_TRUE(c.StartTls());
    AnswerPing(c);
  });
  ConnectionSettings settings = ViaProxy(kProxyTypeHttp, proxy.port_text(), "443");
  settings.proxy_user_name = "user";
  settings.proxy_password = "secret";
  ASSERT_EQ(CreateAndConnect(settings), kConnectOk);
  ExpectPingPong();
  EXPECT_EQ(testing::TraceSandbox::TraceText().find("secret"), std::string::npos);
}

TEST_F(ChannelTest, HttpProxyThatRefusesOrNeverAnswers) {
  ScriptedPeer refusing(ScriptedPeer::Plain(), [](PeerConnection& c) {
    c.ReadUntil("\r\n\r\n");
    // The tunnel step accepts this answer because it has an empty line. The HTML after it then
    // reaches the TLS handshake, which fails, and that gives the code for a failed proxy login.
    c.Write("HTTP/1.0 403 Forbidden\r\n\r\n<html>no</html>");
    c.Close();
  });
  EXPECT_EQ(CreateAndConnect(ViaProxy(kProxyTypeHttp, refusing.port_text(), "443")),
            kConnectProxyAuthFailed);

  ScriptedPeer silent(ScriptedPeer::Plain(), [](PeerConnection& c) {
    c.ReadUntil("\r\n\r\n");
    // The header line is complete but the empty line is missing, and the connection stays open, so
    // only the read deadline can end the wait. With one second set, the limit of five leaves room
    // for a slow machine yet is far below the default of 60.
    c.Write("HTTP/1.0 200 OK\r\n");
    c.ReadToEnd();
  });
  channel_.SetProxyAnswerTimeout(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CreateAndConnect(ViaProxy(kProxyTypeHttp, silent.port_text(), "443")),
            kConnectFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ChannelTest, Socks5ExactRequestForLocalhostThenTls) {
  ScriptedPeer proxy(ScriptedPeer::TlsLater(certs_), [](PeerConnection& c) {
    EXPECT_EQ(c.Read(4), Bytes({5, 2, 0, 2}));
    c.Write(Bytes({5, 0}));
    EXPECT_EQ(c.Read(10), Bytes({5, 1, 0, 1, 0x7F, 0, 0, 7, 0x01, 0xBB}));
    // The reply names another address and port than the request did; the client must skip these
    // bytes without acting on them.
    c.Write(Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
    ASSERT_TRUE(c.StartTls());
    AnswerPing(c);
  });
  ASSERT_EQ(CreateAndConnect(ViaProxy(2, proxy.port_text(), "443", "localhost")), kConnectOk);
  ExpectPingPong();
}

TEST_F(ChannelTest, Socks5OddAnswers) {
  struct Case {
    const char* name;
    std::string choice;  // answer to the greeting
    std::string reply;   // answer to the CONNECT request, if it comes
    int32_t expected;
  };
  const Case cases[] = {
      {"version 4", Bytes({4, 0}), "", kConnectSocksVersionUnsupported},
      {"method FF", Bytes({5, 0xFF}), "", kConnectSocksMethodUnsupported},
      {"CONNECT refused", Bytes({5, 0}), Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}), kConnectFailed},
      {"closed after the greeting", "", "", kConnectSocksGreetingFailed},
  };
  // An empty choice or reply makes the peer return at that point, which the client sees as a
  // closed connection. The greeting's 4 bytes and the request's 10 are read first, so each answer
  // follows the message it belongs to.
  for (const Case& c : cases) {
    ScriptedPeer proxy(ScriptedPeer::Plain(), [&](PeerConnection& conn) {
      conn.Read(4);
      if (c.choice.empty()) return;
      conn.Write(c.choice);
      if (c.reply.empty()) return;
      conn.Read(10);
      conn.Write(c.reply);
    });
    EXPECT_EQ(CreateAndConnect(ViaProxy(2, proxy.port_text(), "443")), c.expected) << c.name;
    EXPECT_FALSE(channel_.connected());
  }
}

// --- The real proxy programs. ---

TEST_F(ChannelTest, ThroughTinyproxy) {
  // The server comes first because the proxy is started with the server's port.
  ScriptedPeer server(ScriptedPeer::Tls(certs_), AnswerPing);
  nimbal::testing::TempDir proxy_dir;
  ProxyProcess proxy = ProxyProcess::StartHttp(proxy_dir.path(), server.port());
  ASSERT_EQ(CreateAndConnect(ViaProxy(kProxyTypeHttp, proxy.port_text(), server.port_text())),
            kConnectOk);
  ExpectPingPong();
}

TEST_F(ChannelTest, ThroughMicrosocksWithoutAndWithPassword) {
  ScriptedPeer server(ScriptedPeer::Tls(certs_), AnswerPing);
  // The client offers both methods in every greeting, so this proxy can choose no authentication
  // and the guarded one below can ask for the password.
  ProxyProcess open_proxy = ProxyProcess::StartSocks5();
  ASSERT_EQ(CreateAndConnect(ViaProxy(2, open_proxy.port_text(), server.port_text())),
            kConnectOk);
  ExpectPingPong();

  ProxyProcess guarded = ProxyProcess::StartSocks5("ann", "s3cret");
  ConnectionSettings settings = ViaProxy(2, guarded.port_text(), server.port_text());
  settings.proxy_user_name = "ann";
  settings.proxy_password = "s3cret";
  ASSERT_EQ(CreateAndConnect(settings), kConnectOk);
  ExpectPingPong();

  // Only the password changes, so the proxy's refusal in the sub-negotiation is what fails.
  settings.proxy_password = "wrong";
  EXPECT_EQ(CreateAndConnect(settings), kConnectProxyAuthFailed);
}

TEST_F(ChannelTest, LocalhostThroughMicrosocksGoesTo127_0_0_7) {
  ScriptedPeer::Options options = ScriptedPeer::Tls(certs_);
  options.listen_address = "127.0.0.7";
  ScriptedPeer server(options, AnswerPing);
  ProxyProcess proxy = ProxyProcess::StartSocks5();
  ASSERT_EQ(CreateAndConnect(ViaProxy(2, proxy.port_text(), server.port_text(), "localhost")),
            kConnectOk);
  ExpectPingPong();
}

TEST_F(ChannelTest, UntrustedServerThroughAProxyAnswers12009) {
  nimbal::testing::TempDir other;
  // The certificate names the right address but its CA is not trusted. The tunnel itself succeeds
  // and TLS fails, which would be kConnectFailed on a direct connection.
  ScriptedPeer server(ScriptedPeer::Tls(MakeTestCertificates(other.path(), {"127.0.0.1"})),
                      [](PeerConnection&) {});
  ProxyProcess proxy = ProxyProcess::StartSocks5();
  EXPECT_EQ(CreateAndConnect(ViaProxy(2, proxy.port_text(), server.port_text())),
            kConnectProxyAuthFailed);
}

}  // namespace
}  // namespace nimbal::transport
