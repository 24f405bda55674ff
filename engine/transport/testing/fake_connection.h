// An in-memory Connection for tests of the layers above the socket: it
// serves scripted input in pieces of a chosen size, records what is written,
// and fails on demand with a chosen Winsock code.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "engine/transport/connection.h"

namespace nimbal::transport::testing {

class FakeConnection : public Connection {
 public:
  // Bytes the next reads return, at most `max_piece` per ReadSome.
  std::string input;
  size_t max_piece = static_cast<size_t>(-1);
  // Everything written, in order.
  std::string output;
  // When input runs out, reads fail with this code (0: a clean close).
  int error_code = 0;
  // Writes succeed until this many bytes were written, then fail.
  size_t write_limit = static_cast<size_t>(-1);
  // Makes chosen WriteSome calls fail (the argument counts calls from 0)
  // whatever the write limit says.
  std::function<bool(int call)> fail_write_call;
  // Calls made, to check that nothing touched the connection.
  int reads = 0;
  int writes = 0;
  int failed_writes = 0;

  int ReadSome(char* buf, int n) override {
    ++reads;
    if (read_pos_ >= input.size()) {
      last_error_ = error_code;
      return error_code == 0 ? 0 : -1;
    }
    size_t count = std::min({static_cast<size_t>(n), max_piece, input.size() - read_pos_});
    std::memcpy(buf, input.data() + read_pos_, count);
    read_pos_ += count;
    return static_cast<int>(count);
  }

  int WriteSome(const char* buf, int n) override {
    int call = writes++;
    if (fail_write_call && fail_write_call(call)) {
      ++failed_writes;
      last_error_ = error_code;
      return -1;
    }
    size_t room = write_limit > output.size() ? write_limit - output.size() : 0;
    if (room == 0) {
      ++failed_writes;
      last_error_ = error_code;
      return -1;
    }
    size_t count = std::min({static_cast<size_t>(n), max_piece, room});
    output.append(buf, count);
    return static_cast<int>(count);
  }

  int LastSystemError() const override { return last_error_; }
  [[nodiscard]] size_t unread() const { return input.size() - read_pos_; }

 private:
  size_t read_pos_ = 0;
  int last_error_ = 0;
};

}  // namespace nimbal::transport::testing
