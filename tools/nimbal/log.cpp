// nimbal log: the live trace of every running engine of this user, or with
// --saved the trace kept in the account folder.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

struct LogOptions {
  bool saved = false;
};

int RunLog(Context& context, const LogOptions& o) {
  if (o.saved) {
    if (!LoadOrComplain(context)) return kExitUsage;
    std::string path = context.AccountDir() + "/ITraceFile.txt";
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text) {
      Complain("no trace yet in " + path);
      return kExitFailed;
    }
    std::cout << *text;
    return kExitOk;
  }
  std::string viewer = context.ProgramPath("nimbal-debuglog");
  char* argv[] = {viewer.data(), nullptr};
  execv(argv[0], argv);
  Complain("cannot run " + viewer + ": " + std::strerror(errno));
  return kExitFailed;
}

}  // namespace

void AddLogVerb(CLI::App& app, VerbAction* chosen) {
  auto o = std::make_shared<LogOptions>();
  CLI::App* verb = app.add_subcommand("log", "Follow the trace of the running engines (Ctrl+C ends)");
  verb->add_flag("--saved", o->saved, "Print the trace kept in the account folder instead");
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunLog(c, *o); }; });
}

}  // namespace nimbal::cli
