// A scripted server for the account commands' process tests: it plays the
// log-in handshake byte for byte as the engine speaks it, checks what the
// engine sent, and hands the connection to the test's own exchange.
//
//   engine                                server
//   1, 614, counted user name       ->
//                                   <-    an integer (ignored by the engine)
//   counted password,
//   key-choice message,
//   counted machine random number
//   (re-registration: the integer 0) ->
//                                   <-    key check length and data, status
//   re-registration with status 402:
//   607, counted machine random     ->
//                                   <-    answer (then 444 from the engine)
//
// The exchange runs only after a successful log-in. Whatever the engine
// sends after it, up to its close, is kept for the test (444 or nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/transport/testing/scripted_peer.h"

namespace nimbal::testing {

std::string Int(int32_t value);
std::string Long(int64_t value);
std::string Counted(const std::string& text);
// The packed form of a plain list: zlib format, as the server sends it.
std::string Compressed(const std::string& plain);

struct LoginScript {
  std::string user_name = "ann";
  std::string password = "secret";
  std::string key_choice = "DEF";
  std::string machine_random = "12345";
  int32_t status = 402;
  bool re_register = false;
  int32_t reregister_answer = 404;
};

class LoginServer {
 public:
  using PeerConnection = transport::testing::PeerConnection;
  using Exchange = std::function<void(PeerConnection&)>;

  LoginServer(const transport::testing::TestCertificates& certificates, LoginScript script,
              Exchange exchange);

  [[nodiscard]] std::string port_text() const { return peer_->port_text(); }
  [[nodiscard]] int accepted() const { return peer_->accepted(); }

  // Valid once the engine has ended (they wait for the connection to be
  // handled). handshake() is "" when the engine's handshake bytes were as
  // expected, else a description of the first difference.
  [[nodiscard]] std::string handshake() const;
  [[nodiscard]] bool exchange_ran() const;
  [[nodiscard]] std::string after_exchange() const;

 private:
  void Serve(PeerConnection& c);
  bool Expect(PeerConnection& c, const std::string& expected, const char* step);

  LoginScript script_;
  Exchange exchange_;
  mutable std::mutex mutex_;
  std::string handshake_ = "no connection";
  bool exchange_ran_ = false;
  std::string after_;
  std::unique_ptr<transport::testing::ScriptedPeer> peer_;
};

}  // namespace nimbal::testing
