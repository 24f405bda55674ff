/*
 * Plays the client's side of the conversation over one blocking TLS connection, and builds or
 * opens the packed lists that go with it. Connect sets up ctx_, fd_ and ssl_, and has to succeed
 * before the other calls can move any bytes. The typed reads and writes, and Login on top of them,
 * go through ReadExact and Write. The packing functions stand apart and keep no state.
 */
#include "server/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include "engine/protocol/coding.h"

namespace nimbal::server::testing {

TestClient::~TestClient() { Close(); }

void TestClient::Close() {
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close fd_. Resetting
  // each member lets Close run again, from Connect or the destructor, even after a Connect that
  // stopped halfway.
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (ctx_) {
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

bool TestClient::Connect(int port, const std::string& root_cert) {
  Close();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) return false;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(ctx_, root_cert.c_str(), nullptr) != 1) return false;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // Login sends several small messages in a row; without this the kernel could hold one back until
  // the one before is acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  return SSL_connect(ssl_) == 1;
}

bool TestClient::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t done = 0;
    if (!ssl_ || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &done) != 1) return false;
    bytes.remove_prefix(done);
  }
  return true;
}

bool TestClient::WriteInt32(int32_t v) {
  std::string b;
  coding::PutInt32(&b, v);
  return Write(b);
}

// The length counts the closing NUL: "abc" goes out as 4 and four bytes, an empty text as 1 and a
// single NUL.
bool TestClient::WriteCountedText(const std::string& text) {
  std::string b;
  coding::PutInt32(&b, static_cast<int32_t>(text.size() + 1));
  b += text;
  b.push_back('\0');
  return Write(b);
}

bool TestClient::ReadExact(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    size_t got = 0;
    if (!ssl_ || SSL_read_ex(ssl_, p, n, &got) != 1) return false;
    p += got;
    n -= got;
  }
  return true;
}

std::optional<int32_t> TestClient::ReadInt32() {
  char b[4];
  if (!ReadExact(b, 4)) return std::nullopt;
  return coding::DecodeInt32(b);
}

std::optional<int64_t> TestClient::ReadInt64() {
  char b[8];
  if (!ReadExact(b, 8)) return std::nullopt;
  return coding::DecodeInt64(b);
}

std::optional<std::string> TestClient::ReadBytes(size_t n) {
  std::string s(n, '\0');
  // Zero bytes give an empty string without a read, so nullopt means a failed read and nothing
  // else.
  if (n > 0 && !ReadExact(s.data(), n)) return std::nullopt;
  return s;
}

// Waits for a byte or the end of the stream. A byte that does arrive is consumed, so a later read
// would start one byte late.
bool TestClient::ServerClosed() {
  char b;
  size_t got = 0;
  return !ssl_ || SSL_read_ex(ssl_, &b, 1, &got) != 1;
}

bool TestClient::ClosedWithin(int seconds) {
  if (!ssl_) return true;
  // Bytes OpenSSL has already taken from the socket are invisible to poll, which could then time
  // out with data at hand.
  if (SSL_has_pending(ssl_) != 1) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, seconds * 1000) <= 0) return false;
  }
  return ServerClosed();
}

// nullopt means the exchange broke off or the length was out of range; a refusal comes back as a
// LoginResult carrying the server's status.
std::optional<TestClient::LoginResult> TestClient::Login(const std::string& user,
                                                         const std::string& password,
                                                         const std::string& key_message,
                                                         const std::string& machine,
                                                         bool empty_as_text) {
  if (!WriteInt32(1) || !WriteInt32(614) || !WriteCountedText(user)) return std::nullopt;
  if (!ReadInt32()) return std::nullopt;
  // The key message goes out with its own size and no NUL added, unlike counted text.
  std::string b;
  coding::PutInt32(&b, static_cast<int32_t>(key_message.size()));
  b += key_message;
  if (!WriteCountedText(password) || !Write(b)) return std::nullopt;
  if (machine.empty() && !empty_as_text) {
    if (!WriteInt32(0)) return std::nullopt;
  } else if (!WriteCountedText(machine)) {
    return std::nullopt;
  }
  auto len = ReadInt32();
  if (!len || *len < 0 || *len > 99) return std::nullopt;
  LoginResult r;
  auto data = ReadBytes(static_cast<size_t>(*len));
  auto status = ReadInt32();
  if (!data || !status) return std::nullopt;
  r.key_check = *data;
  r.status = *status;
  return r;
}

// The explicit 8 keeps the NUL; building from the literal alone would stop there and give 7 bytes.
std::string DefaultKeyMessage() { return std::string("DEFAULT\0", 8); }

std::string JoinNul(const std::vector<std::string>& texts) {
  std::string plain;
  for (const std::string& t : texts) {
    plain += t;
    plain.push_back('\0');
  }
  return plain;
}

static std::string Compress(const std::string& plain) {
  uLongf cap = compressBound(static_cast<uLong>(plain.size()));
  std::string out(cap, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &cap,
           reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()));
  out.resize(cap);
  return out;
}

std::string PackOrderA(const std::vector<std::string>& texts) {
  std::string out;
  coding::PutInt32(&out, static_cast<int32_t>(texts.size()));
  // An empty list is its count alone, 4 bytes, whereas PackOrderB still writes both lengths and a
  // stream.
  if (texts.empty()) return out;
  std::string plain = JoinNul(texts);
  std::string z = Compress(plain);
  coding::PutInt32(&out, static_cast<int32_t>(z.size()));
  coding::PutInt32(&out, static_cast<int32_t>(plain.size()));
  return out + z;
}

// The plain length comes before the compressed length, the reverse of PackOrderA.
std::string PackOrderB(const std::vector<std::string>& texts) {
  std::string out;
  std::string plain = JoinNul(texts);
  std::string z = Compress(plain);
  coding::PutInt32(&out, static_cast<int32_t>(texts.size()));
  coding::PutInt32(&out, static_cast<int32_t>(plain.size()));
  coding::PutInt32(&out, static_cast<int32_t>(z.size()));
  return out + z;
}

std::string Unpack(const std::string& packed, size_t plain_length) {
  std::string out(plain_length, '\0');
  uLongf n = static_cast<uLongf>(plain_length);
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n,
                 reinterpret_cast<const Bytef*>(packed.data()),
                 static_cast<uLong>(packed.size())) != Z_OK) {
    return {};
  }
  // uncompress has set n to the real output size, so a shorter text loses its zero padding.
  out.resize(n);
  return out;
}

}  // namespace nimbal::server::testing
