// Command 7: the account's used space (DLLOutput.txt) and quota
// (DLLOutput1.txt), in bytes.
#include <cinttypes>
#include <string>

#include "engine/account/account_commands.h"
#include "engine/account/account_run.h"
#include "engine/entry/result_codes.h"
#include "engine/logging/trace.h"
#include "engine/session/session_result.h"

namespace nimbal {
namespace {

// What the command returns once both values are written.
constexpr int32_t kSizesWritten = 1;

int32_t FetchSizes(AccountRun& run, const std::string& output) {
  Trace("Return number sucess = %d ", result::kSuccess);
  run.client().SetClientTimeout(kExchangeTimeoutSeconds);
  Trace("Before GetSize");
  // A value the exchange did not receive is reported as 0.
  int64_t used = 0;
  int64_t quota = 0;
  // The status in r only reaches the trace; both files are written and 1 is returned whatever it
  // is.
  int32_t r = run.client().GetAccountSpace(&used, &quota);

  const std::string used_text = std::to_string(used);
  // The byte count travels as the text, with 0 as the code; the failure paths do the reverse,
  // passing an empty text and a code.
  WriteResultFile(output, used_text, 0);
  Trace("Return number sucess1 = %s ", used_text.c_str());
  Trace("Return number sucess1 = %" PRId64 " ", used);
  run.Disconnect();
  Trace("Return number sucess2 = %d ", r);

  WriteResultFile(run.ExchangeFile("DLLOutput1.txt"), std::to_string(quota), 0);
  Trace("Return number sucess3 = %d ", kSizesWritten);
  return kSizesWritten;
}

}  // namespace

int32_t API_GET_TotalSize(std::string exchange_folder) {
  // Built outside the try block, so the catch block can still name the file once run has been
  // destroyed.
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    AccountRun run(exchange_folder);
    run.ReadInput(kDllInputPlain);
    Trace("Entered API_GET_TotalSize");
    run.client().SetClientTimeout(kLoginTimeoutSeconds);
    int32_t code = run.Connect(0);
    Trace("Return number = %d ", code);
    // A 0 from Connect is turned into 402 before the report, because the check below lets only
    // that value through to FetchSizes. This step in between is why Connect and
    // ReportSessionResult are called separately here instead of through LogIn.
    if (code == 0) code = result::kSuccess;
    code = ReportSessionResult(run.session(), run.client(), run.user_name(), run.input().szPassword,
                               "", code);
    if (code != result::kSuccess) {
      // The report above was given no result file, so the failure code is written here.
      WriteResultFile(output, "", code);
      run.Disconnect();
      return code;
    }
    return FetchSizes(run, output);
  } catch (...) {
    Trace("Error occured while API_GET_TOTAL SIZE");
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
