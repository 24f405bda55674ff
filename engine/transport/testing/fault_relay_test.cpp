// The relay against a plain TCP peer: bytes pass unchanged, and each fault
// cuts, closes or holds the stream exactly where it was asked to.
#include "engine/transport/testing/fault_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "engine/transport/testing/scripted_peer.h"
#include "gtest/gtest.h"

namespace nimbal::transport::testing {
namespace {

// A client socket connected to 127.0.0.1:port, or -1 with errno set.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The timeout makes a relay that goes silent show up as a failed recv after ten seconds rather
  // than as a test that hangs.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // close may overwrite errno, and the refusal test reads errno after this function returns -1.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Everything up to the end of the stream; *error is the errno that ended it
// (0 for an orderly end).
std::string ReadAll(int fd, int* error) {
  std::string out;
  char buf[4096];
  while (true) {
    // Bytes already collected are kept when the stream breaks, so a caller can check both what
    // arrived and how it ended; a timeout also leaves a nonzero error.
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    *error = r == 0 ? 0 : errno;
    return out;
  }
}

// Neighbouring bytes differ, so a dropped or swapped one shows in a comparison. A prefix of 1234
// bytes ends in 'l', as 1233 % 26 is 11.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(FaultRelay, ForwardsBothWaysUnchanged) {
  // The peer reads all 100000 bytes before it answers, so the client can finish its blocking send
  // before it starts to read. When the handler returns, the connection closes, and that is the end
  // of stream ReadAll waits for.
  ScriptedPeer echo(ScriptedPeer::Plain(), [](PeerConnection& c) {
    auto got = c.Read(100000);
    if (got) c.Write(*got);
  });
  FaultRelay relay("127.0.0.1", echo.port());
  int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  const std::string sent = Pattern(100000);
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
  int error = -1;
  EXPECT_EQ(ReadAll(fd, &error), sent);
  EXPECT_EQ(error, 0);
  ::close(fd);
  EXPECT_TRUE(relay.WaitIdle());
  EXPECT_EQ(relay.forwarded(FaultRelay::kToServer), 100000);
  EXPECT_EQ(relay.forwarded(FaultRelay::kToClient), 100000);
  EXPECT_EQ(relay.connections(), 1);
}

TEST(FaultRelay, CutsAfterTheGivenBytesWithAResetOrAnOrderlyClose) {
  struct Case {
    FaultRelay::Direction direction;
    FaultRelay::Action action;
    int expected_error;
  } cases[] = {
      {FaultRelay::kToServer, FaultRelay::kReset, ECONNRESET},
      {FaultRelay::kToServer, FaultRelay::kClose, 0},
      {FaultRelay::kToClient, FaultRelay::kReset, ECONNRESET},
      {FaultRelay::kToClient, FaultRelay::kClose, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "direction " << c.direction << " action " << c.action);
    // Declared before the peer, whose destructor joins the thread that writes to this string.
    std::string server_got;
    ScriptedPeer peer(ScriptedPeer::Plain(), [&](PeerConnection& conn) {
      if (c.direction == FaultRelay::kToServer) {
        server_got = conn.ReadToEnd();
      } else {
        // Reading on after the write keeps the peer's side open, so that the end the client sees
        // comes from the fault and not from the peer.
        conn.Write(Pattern(5000));
        conn.ReadToEnd();
      }
    });
    FaultRelay relay("127.0.0.1", peer.port());
    relay.CutNextConnection({c.direction, 1234, c.action});
    int fd = Connect(relay.port());
    ASSERT_GE(fd, 0);
    int error = -1;
    if (c.direction == FaultRelay::kToServer) {
      const std::string sent = Pattern(5000);
      (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
      (void)ReadAll(fd, &error);
      // The handler fills server_got on the peer's thread; waiting for the handled count makes the
      // string complete and visible here.
      ASSERT_TRUE(peer.WaitHandled(1));
      EXPECT_EQ(server_got, sent.substr(0, 1234));
    } else {
      EXPECT_EQ(ReadAll(fd, &error), Pattern(5000).substr(0, 1234));
    }
    EXPECT_EQ(error, c.expected_error);
    ::close(fd);
  }
}

TEST(FaultRelay, StallsUntilReleasedAndRefusesWhileAsked) {
  ScriptedPeer echo(ScriptedPeer::Plain(), [](PeerConnection& c) {
    auto got = c.Read(3000);
    if (got) c.Write(*got);
  });
  FaultRelay relay("127.0.0.1", echo.port());

  relay.SetRefusing(true);
  EXPECT_EQ(Connect(relay.port()), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  relay.SetRefusing(false);

  relay.CutNextConnection({FaultRelay::kToServer, 1000, FaultRelay::kStall});
  int fd = Connect(relay.port());
  ASSERT_GE(fd, 0);
  const std::string sent = Pattern(3000);
  ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), 3000);
  // Held at 1000 bytes: the peer waits for the rest until the release.
  while (relay.forwarded(FaultRelay::kToServer) < 1000) usleep(1000);
  // The loop also ends on a larger count, so this check catches a relay that let more than 1000
  // bytes pass.
  EXPECT_EQ(relay.forwarded(FaultRelay::kToServer), 1000);
  relay.Release();
  int error = -1;
  // The echo answers only after all 3000 bytes, so a full reply shows that the 2000 held back were
  // kept and in order.
  EXPECT_EQ(ReadAll(fd, &error), sent);
  ::close(fd);
}

}  // namespace
}  // namespace nimbal::transport::testing
