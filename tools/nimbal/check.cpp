// nimbal check: can the server be reached and does it accept the account?
#include <iostream>

#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

int RunCheck(Context& context) {
  // Missing or unusable settings give the usage status, so scripts can tell them from a failed
  // connection.
  if (!LoadOrComplain(context)) return kExitUsage;
  std::string error;
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return kExitFailed;
  }
  // No value means that no result code came back, so there is nothing for DescribeResult to word.
  std::optional<long long> code = RunAccountCommand(context, *exchange, 9, {});
  if (!code) return kExitFailed;
  // Only 0 passes; -403, for example, ends the message with "the password is wrong".
  if (*code != 0) {
    Complain("connection to " + context.settings.server + ":" + context.settings.port +
             " failed: " + DescribeResult(static_cast<int>(*code)));
    return kExitFailed;
  }
  std::cout << "Connection to " << context.settings.server << ":" << context.settings.port
            << " as " << context.settings.user << ": OK\n";
  return kExitOk;
}

}  // namespace

void AddCheckVerb(CLI::App& app, VerbAction* chosen) {
  CLI::App* verb = app.add_subcommand("check", "Check that the server accepts the account");
  // The callback only stores RunCheck, so chosen must outlive the parsing.
  verb->callback([chosen] { *chosen = RunCheck; });
}

}  // namespace nimbal::cli
