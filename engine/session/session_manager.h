// The log-in handshake every command runs before it talks to the server,
// and the per-run session object that also hosts the user's logs.
//
//   connect -> protocol version -> (server address query | authentication ->
//   key-choice message -> machine random number and key check) -> status
//
// The handshake decides EncryptionKeyMode, which the restore reads.
#pragma once

#include <cstdint>
#include <string>

#include "engine/logging/session_logs.h"
#include "engine/protocol/protocol_client.h"
#include "engine/transfer/transfer_engine.h"

namespace nimbal {

// What a log-in needs, taken from the command's DLLInput.txt.
struct LoginParameters {
  std::string user_name;
  std::string password;
  std::string key_choice;       // "NOENC", "DEF" or the private key
  std::string machine_random;   // at most 20 characters
  std::string host;
  std::string port;
  int32_t use_proxy = 0;
  int32_t proxy_type = 0;
  std::string proxy_host;
  std::string proxy_port;
  std::string proxy_user_name;
  std::string proxy_password;
};

// Longest texts the handshake accepts; longer ones are refused before
// anything is sent.
inline constexpr size_t kMaxUserNameLength = 49;
inline constexpr size_t kMaxPasswordLength = 51;
inline constexpr int32_t kMaxKeyCheckLength = 99;
inline constexpr size_t kMaxAddressLength = 49;

class CSessionManager : public CSessionLogs {
 public:
  CSessionManager() = default;
  virtual ~CSessionManager() = default;

  // The next connectToServer asks for the account's server address instead
  // of logging in.
  void EnableGetPortIP() { bGetPortIP_ = true; }
  // What the address query learned.
  void GetPortAndAddress(int32_t* port, std::string* address) const;

  // Runs the handshake on a fresh connection of `client`. Answers 402 when
  // authenticated, 0 / -40 for the address query, the connection's codes,
  // -1 for a value that could not be moved, -401 / -403 for refused texts,
  // -404 when the key choice does not open the key check data, or the
  // server's status. re_register 1 renews the machine binding (607).
  [[nodiscard]] int32_t connectToServer(protocol::CProtocolClient& client,
                                        CTransferEngine& engine, const LoginParameters& login,
                                        int32_t re_register);

  [[nodiscard]] const std::string& user_name() const { return user_name_; }

 private:
  int32_t GetPortIP(protocol::CProtocolClient& client, const LoginParameters& login);
  int32_t Authenticate(protocol::CProtocolClient& client, const LoginParameters& login);
  int32_t ExchangeMachineRandomNumber(protocol::CProtocolClient& client,
                                      const LoginParameters& login, int32_t re_register);
  int32_t CheckKeyData(protocol::CProtocolClient& client, const LoginParameters& login,
                       int32_t length, bool re_register);

  std::string user_name_;
  bool bGetPortIP_ = false;
  int32_t nPort_ = 0;
  std::string szAddress_;
};

// Builds the log-in parameters from a command's input record.
struct DllInputRecord;
[[nodiscard]] LoginParameters LoginFromInput(const DllInputRecord& input);

}  // namespace nimbal
