// Command 9: whether the server can be reached and accepts the account.
#include <string>

#include "engine/account/account_commands.h"
#include "engine/account/account_run.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"

namespace nimbal {
namespace {

// What the caller reads when a session could be established.
constexpr int32_t kConnectionWorks = 0;
// The server's other success status.
constexpr int32_t kServerSuccessToo = 1000;

}  // namespace

int32_t API_CHECK_CONNECTION(std::string exchange_folder) {
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    AccountRun run(exchange_folder);
    Trace("Entered API_CHECK_CONNECTION");
    run.ReadInput(kDllInputPlain);
    run.session().OpenConnectionLogs(run.user_name());
    run.client().SetClientTimeout(kLoginTimeoutSeconds);
    int32_t code = run.Connect(0);
    if (code == result::kSuccess || code == kServerSuccessToo) code = kConnectionWorks;
    WriteResultFile(output, "", code);
    run.Disconnect();
    return code;
  } catch (...) {
    Trace("Error occured while API_CHECK_CONNECTION");
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
