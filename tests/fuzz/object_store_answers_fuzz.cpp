// The object store's answers as the shared backend's client reads them: the
// status and body of every request (put, read whole or a range, size, remove,
// listing with its continuation, bucket creation), the store's error
// documents and the listing's XML. A scripted store on 127.0.0.1 reads each
// request and answers it with the next answer of the input, then closes the
// connection; when the answers run out it closes without one.
//
// Input: the request (one byte), the object name prefix (one byte: none or
// "packs/"), two bytes of range offset and length, then answers until the
// input ends, each
//   0  a status (two bytes) and a body (two bytes of length, then the body),
//      sent with its Content-Length;
//   1  raw bytes (two bytes of length, then the bytes), sent as they stand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/store/shared/object_store.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace shared = nimbal::server::shared;

namespace {

// The scripted store: serves one connection at a time from the answers the
// current input queued.
class ScriptedStore {
 public:
  ScriptedStore() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(listener_ >= 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(listener_, 16) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();
  }

  int port() const { return port_; }

  void Queue(std::vector<std::string> answers) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.assign(answers.begin(), answers.end());
  }

 private:
  // Reads the request's head and as much body as it announces.
  static void ReadRequest(int fd) {
    std::string got;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      head_end = got.find("\r\n\r\n");
    }
    size_t body = 0;
    size_t at = got.find("Content-Length:");
    if (at == std::string::npos) at = got.find("content-length:");
    if (at != std::string::npos && at < head_end) body = std::strtoul(got.c_str() + at + 15, nullptr, 10);
    size_t have = got.size() - head_end - 4;
    while (have < body) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
  }

  void Serve() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      ReadRequest(fd);
      std::string answer;
      bool have = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!answers_.empty()) {
          answer = std::move(answers_.front());
          answers_.pop_front();
          have = true;
        }
      }
      size_t sent = 0;
      while (have && sent < answer.size()) {
        ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      // Drains what the client still sends, so that closing does not reset
      // the connection before the client has read the answer.
      char buf[4096];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::deque<std::string> answers_;
};

ScriptedStore& Store() {
  static ScriptedStore* store = new ScriptedStore;  // its thread runs to the end
  return *store;
}

std::unique_ptr<shared::ObjectStore> Client(const std::string& prefix) {
  shared::ObjectStoreConfig config;
  config.endpoint = "http://127.0.0.1:" + std::to_string(Store().port());
  config.bucket = "packs";
  config.access_key = "AKIDEXAMPLE";
  config.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  config.prefix = prefix;
  config.timeout_seconds = 10;
  std::string error;
  auto client = shared::ObjectStore::Create(config, &error);
  FUZZ_CHECK(client != nullptr);
  return client;
}

std::string Answer(FuzzInput& in) {
  uint8_t kind = in.Byte();
  if (kind % 2 == 1) {
    size_t n = in.Byte() | static_cast<size_t>(in.Byte()) << 8;
    return in.Bytes(n);
  }
  int status = (in.Byte() | in.Byte() << 8) % 600;
  size_t n = in.Byte() | static_cast<size_t>(in.Byte()) << 8;
  std::string body = in.Bytes(n);
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  uint8_t request = in.Byte() % 7;
  const std::string prefix = in.Byte() % 2 ? "packs/" : "";
  int64_t offset = in.Byte();
  int64_t length = in.Byte();
  std::vector<std::string> answers;
  std::string all_answers;
  while (!in.empty() && answers.size() < 8) {
    answers.push_back(Answer(in));
    all_answers += answers.back();
  }
  ScriptedStore& store = Store();
  store.Queue(answers);
  // One client per input: no kept-alive connection carries over.
  auto client = Client(prefix);

  std::string error;
  std::string out;
  switch (request) {
    case 0:
      if (!client->Put("pack-1", "some pack bytes", &error)) FUZZ_CHECK(!error.empty());
      break;
    case 1: {
      shared::ObjectResult r = client->Get("pack-1", &out, &error);
      if (r == shared::ObjectResult::kFailed) FUZZ_CHECK(!error.empty());
      break;
    }
    case 2: {
      shared::ObjectResult r = client->GetRange("pack-1", offset, length, &out, &error);
      if (r == shared::ObjectResult::kOk) FUZZ_CHECK(static_cast<int64_t>(out.size()) == length);
      if (r == shared::ObjectResult::kFailed) FUZZ_CHECK(!error.empty());
      break;
    }
    case 3: {
      int64_t object_size = -1;
      shared::ObjectResult r = client->Size("pack-1", &object_size, &error);
      if (r == shared::ObjectResult::kOk) FUZZ_CHECK(object_size >= 0);
      if (r == shared::ObjectResult::kFailed) FUZZ_CHECK(!error.empty());
      break;
    }
    case 4:
      if (!client->Delete("pack-1", &error)) FUZZ_CHECK(!error.empty());
      break;
    case 5: {
      std::vector<std::string> names;
      if (client->List("pack-", &names, &error)) {
        // Every name is one the store listed under the prefix asked for.
        FUZZ_CHECK(names.size() <= Count(all_answers, "<Key>"));
      } else {
        FUZZ_CHECK(!error.empty());
      }
      break;
    }
    default:
      if (!client->CreateBucket(&error)) FUZZ_CHECK(!error.empty());
      break;
  }
  return 0;
}
