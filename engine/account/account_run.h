// Account operations: the commands that log in, run one exchange with the
// server about what the account holds, and report through the exchange
// folder (listing, backup-set list, versions, space, deletion,
// re-registration, connection check).
//
// AccountRun holds the per-run objects every one of these commands needs,
// in the order they depend on each other: the cipher, the session object
// with the user's logs, the client object and the transfer engine. One per
// command run, on the command's thread; the connection is closed when it is
// destroyed, whatever path the command took.
#pragma once

#include <cstdint>
#include <string>

#include "engine/entry/run_context.h"
#include "engine/protocol/protocol_client.h"
#include "engine/session/session_manager.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/transfer_engine.h"

namespace nimbal {

// The time-outs the commands set on their client (recorded by the client).
inline constexpr int32_t kLoginTimeoutSeconds = 120;
inline constexpr int32_t kExchangeTimeoutSeconds = 240;
inline constexpr int32_t kListingTimeoutSeconds = 900;
inline constexpr int32_t kNoTimeout = -1;

// The stand-in for a path in the error entries of the account commands.
inline constexpr char kErrorEntryPath[] = "BACKUP_SET_CONTENTS";

class AccountRun {
 public:
  explicit AccountRun(std::string exchange_folder);
  ~AccountRun();
  AccountRun(const AccountRun&) = delete;
  AccountRun& operator=(const AccountRun&) = delete;

  // Reads DLLInput.txt of the exchange folder in the given mode; in mode 2
  // the last line is kept as extra_line(). Throws RunContextError when
  // UserName.txt is missing.
  void ReadInput(int mode);

  // connectToServer with the input's values.
  [[nodiscard]] int32_t Connect(int32_t re_register);
  // connectToServer, then ReportSessionResult with result_file ("" for
  // none): 402 when logged in, else the failure code.
  [[nodiscard]] int32_t LogIn(const std::string& result_file, int32_t re_register);
  void Disconnect();

  // exchange folder + "\" + name.
  [[nodiscard]] std::string ExchangeFile(const std::string& name) const;
  // The account folder of the input's user, created if missing.
  [[nodiscard]] std::string AccountFolder() const;
  // The error entry of the account commands: the reason as a failure line
  // of the event log (and of the session log when one is open).
  void LogErrorEntry(const std::string& reason);

  [[nodiscard]] const std::string& exchange_folder() const { return exchange_folder_; }
  [[nodiscard]] const std::string& extra_line() const { return extra_line_; }
  [[nodiscard]] std::string user_name() const { return input_.szUserName; }
  [[nodiscard]] const DllInputRecord& input() const { return input_; }
  [[nodiscard]] CSessionManager& session() { return session_; }
  [[nodiscard]] protocol::CProtocolClient& client() { return client_; }
  [[nodiscard]] CTransferEngine& engine() { return engine_; }

 private:
  std::string exchange_folder_;
  std::string extra_line_;
  DllInputRecord input_;
  CBlockCipher cipher_;
  CSessionManager session_;
  protocol::CProtocolClient client_;
  CTransferEngine engine_;
};

}  // namespace nimbal
