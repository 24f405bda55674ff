// nimbal login: checks the account (the log-in command) and shows the
// address and port that serve it; --reregister binds the account to this
// machine when another machine holds it.
#include <iostream>
#include <memory>

#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

struct LoginOptions {
  bool reregister = false;
};

int RunLogin(Context& context, const LoginOptions& o) {
  if (!LoadOrComplain(context)) return kExitUsage;
  std::string error;
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return kExitFailed;
  }
  // The log-in command only asks for the account's address and never sends
  // the password, so the password is checked with a full log-in first.
  std::optional<long long> code = RunAccountCommand(context, *exchange, o.reregister ? 5 : 9, {});
  if (!code) return kExitFailed;
  if (!o.reregister && *code == 0) {
    code = RunAccountCommand(context, *exchange, 12, {});
    if (!code) return kExitFailed;
  }
  if (*code != 402) {
    Complain("log-in as " + context.settings.user + " failed: " +
             DescribeResult(static_cast<int>(*code)));
    return kExitFailed;
  }
  if (o.reregister) {
    std::cout << "This machine is now registered for " << context.settings.user << "\n";
    return kExitOk;
  }
  std::string port, address;
  if (std::optional<std::string> served = exchange->Read("DLLOutput1.txt")) {
    size_t end = served->find('\n');
    port = served->substr(0, end);
    if (end != std::string::npos) address = served->substr(end + 1);
    for (std::string* s : {&port, &address}) {
      while (!s->empty() && (s->back() == '\r' || s->back() == '\n')) s->pop_back();
    }
  }
  std::cout << "Logged in as " << context.settings.user << " at " << context.settings.server << ":"
            << context.settings.port;
  if (!address.empty()) std::cout << " (the account is served at " << address << ":" << port << ")";
  std::cout << "\n";
  return kExitOk;
}

}  // namespace

void AddLoginVerb(CLI::App& app, VerbAction* chosen) {
  auto o = std::make_shared<LoginOptions>();
  CLI::App* verb = app.add_subcommand("login", "Check the account's log-in");
  verb->add_flag("--reregister", o->reregister,
                 "Register this machine for the account (it replaces the machine registered "
                 "before)");
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunLogin(c, *o); }; });
}

}  // namespace nimbal::cli
