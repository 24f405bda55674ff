// A small client for the server's tests and benchmark, written from the wire
// descriptions (not from the engine), over real TLS.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbal::server::testing {

class TestClient {
 public:
  TestClient() = default;
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Connects to 127.0.0.1:port and verifies the server against `root_cert`.
  [[nodiscard]] bool Connect(int port, const std::string& root_cert);
  void Close();

  [[nodiscard]] bool Write(std::string_view bytes);
  [[nodiscard]] bool WriteInt32(int32_t v);
  [[nodiscard]] bool WriteCountedText(const std::string& text);
  [[nodiscard]] bool ReadExact(void* buf, size_t n);
  [[nodiscard]] std::optional<int32_t> ReadInt32();
  [[nodiscard]] std::optional<int64_t> ReadInt64();
  [[nodiscard]] std::optional<std::string> ReadBytes(size_t n);
  // True when the server closed the connection (a read gets nothing).
  [[nodiscard]] bool ServerClosed();
  // The same, but false when nothing at all came within `seconds`.
  [[nodiscard]] bool ClosedWithin(int seconds);

  struct LoginResult {
    std::string key_check;
    int32_t status = 0;
  };
  // Protocol version, 614, user, (discarded value), password, key-choice
  // message, machine number; then reads the key check data and the status.
  // An empty machine number is the re-registration form (the length 0
  // alone) unless `empty_as_text`, which sends it as counted text.
  [[nodiscard]] std::optional<LoginResult> Login(const std::string& user,
                                                 const std::string& password,
                                                 const std::string& key_message,
                                                 const std::string& machine,
                                                 bool empty_as_text = false);

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// The key-choice message for the default key: "DEFAULT" and its NUL.
std::string DefaultKeyMessage();

// Packed lists: NUL-terminated texts compressed with zlib.
std::string PackOrderA(const std::vector<std::string>& texts);
std::string PackOrderB(const std::vector<std::string>& texts);
std::string JoinNul(const std::vector<std::string>& texts);
// Uncompresses a reply; empty on failure.
std::string Unpack(const std::string& packed, size_t plain_length);

}  // namespace nimbal::server::testing
