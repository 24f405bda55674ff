// nimbal quota: the account's used space and quota.
#include <iostream>

#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

int RunQuota(Context& context) {
  if (!LoadOrComplain(context)) return kExitUsage;
  std::string error;
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return kExitFailed;
  }
  std::optional<long long> used = RunAccountCommand(context, *exchange, 7, {});
  if (!used) return kExitFailed;
  if (*used < 0) {
    Complain("the account space could not be read: " + DescribeResult(static_cast<int>(*used)));
    return kExitFailed;
  }
  // The engine writes 0 for a value it did not receive; no account has a
  // quota of 0, so that is a broken exchange, not an answer.
  std::optional<long long> quota = ReadResultFile(exchange->File("DLLOutput1.txt"));
  if (!quota || *quota <= 0) {
    Complain("the server did not answer the account space (the connection broke)");
    return kExitFailed;
  }
  std::cout << "Used " << HumanSize(*used) << " of " << HumanSize(*quota) << " ("
            << (*used * 100 / *quota) << "%): " << *used << " of " << *quota << " bytes\n";
  return kExitOk;
}

}  // namespace

void AddQuotaVerb(CLI::App& app, VerbAction* chosen) {
  CLI::App* verb = app.add_subcommand("quota", "Show the account's used space and quota");
  verb->callback([chosen] { *chosen = RunQuota; });
}

}  // namespace nimbal::cli
