// Command 5: logs in with re-registration, so that this machine becomes the
// one the account is bound to.
#include <string>

#include "engine/account/account_commands.h"
#include "engine/account/account_run.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"

namespace nimbal {

int32_t API_UPDATE_RAND_NUM(std::string exchange_folder) {
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    AccountRun run(exchange_folder);
    Trace("Entered into API_UPDATE_RAND_NUM");
    run.ReadInput(kDllInputPlain);
    run.session().OpenConnectionLogs(run.user_name());
    run.client().SetClientTimeout(kLoginTimeoutSeconds);
    int32_t code = run.LogIn("", 1);
    WriteResultFile(output, "", code);
    Trace("Return Number from re-register = %d", code);
    run.Disconnect();
    return code;
  } catch (...) {
    Trace("Error occured while API_UPDATE_RAND_NUM");
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
