/*
 * Turns a log-in code into what the user gets to see and folds the success codes into one value.
 * ReportSessionResult tests for success first, then searches the table of known codes, and falls
 * back to a general message with the bare number. Known failures also reach the session's
 * connection log, while unknown ones go only to the trace and the result file.
 */
#include "engine/session/session_result.h"

#include "engine/entry/result_codes.h"
#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"

namespace nimbal {
namespace {

// Trace and log texts are separate because they can differ: -403 is traced as a wrong password but
// logged as "Password is not Valid".
struct KnownResult {
  int32_t code;
  const char* trace;
  const char* log;
};

// Each code appears once, so the order of rows has no effect. 12006 and 12007 are failures
// although positive; the sign alone does not decide.
constexpr KnownResult kKnownResults[] = {
    {-12009, "Proxy authorisation failed", "Proxy authorisation failed"},
    {-12010, "PROXY CONNECTION FAILURE", "PROXY CONNECTION FAILURE"},
    {-511, "Server is under Maintanance", "Server is under Maintanance"},
    {-510, "Re-Register machine code failed", "Re-Register machine code failed"},
    {-509, "Account is in Maintanance", "Account is in Maintanance"},
    {-508, "User variable ERROR", "User variable ERROR"},
    {-507, "User account is canceled", "User account is canceled"},
    {-506, "User account is not activated", "User account is not activated"},
    {-505,
     "Another machine is registered with the same username. Hence, the scheduler could not "
     "commence.",
     "Another machine is registered with the same username. Hence, the scheduler could not "
     "commence."},
    {-422, "Enhanced Crypt not supporting", "Enhanced Crypt not supporting"},
    {-404, "User passphrase is wrong", "User passphrase is wrong"},
    {-403, "User entered Password is wrong", "Password is not Valid"},
    {-401, "User name is wrong", "User name is not Valid"},
    {12006, "Socks Proxy not supported", "Socks Proxy not supported"},
    {12007, "Proxy Authentification not supported", "Proxy Authentification not supported"},
};

}  // namespace

int32_t ReportSessionResult(CSessionManager& session, protocol::CProtocolClient& client,
                            const std::string& user_name, const std::string& password,
                            const std::string& result_file, int32_t code) {
  (void)client;
  (void)password;  // never written anywhere
  // The trace keeps the original number, so 1000 stays visible there although the caller receives
  // 402.
  if (code == 0 || code == 402 || code == 1000) {
    Trace("Athentification Success:ReturnNo= %s", std::to_string(code).c_str());
    return result::kSuccess;
  }
  for (const KnownResult& known : kKnownResults) {
    if (known.code != code) continue;
    Trace("%s", known.trace);
    session.LogLoginOutcome(user_name, known.log);
    // An empty path means the command wants no file. For -403 the file holds "-403\r\n".
    if (!result_file.empty()) WriteResultFile(result_file, "", code);
    return code;
  }
  Trace("Athentification failure:ErrNo= %s", std::to_string(code).c_str());
  if (!result_file.empty()) WriteResultFile(result_file, "", code);
  Trace("Athentification failure wrote file:ErrNo= %s", std::to_string(code).c_str());
  return code;
}

}  // namespace nimbal
