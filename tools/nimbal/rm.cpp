// nimbal rm: removes files (every version) or folders from the account.
#include <iostream>
#include <memory>

#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

// Deletes in two stages, a check against the listing and then one engine run for all paths. RunRm
// converts the paths, asks FetchListing for what the account holds and stops if a path matches no
// file. Only then does it write the paths to the exchange folder and start the delete command.
struct RmOptions {
  std::vector<std::string> paths;
};

int RunRm(Context& context, const RmOptions& o) {
  if (!LoadOrComplain(context)) return kExitUsage;
  std::vector<std::string> wanted;
  for (const std::string& p : o.paths) {
    std::optional<std::string> path = ToEnginePath(AbsoluteHostPath(p));
    if (!path) {
      Complain(p + " is on no drive the engine maps (NIMBAL_DRIVES)");
      return kExitUsage;
    }
    wanted.push_back(*path);
  }
  // The server deletes whatever it is named without saying whether it held
  // it, so a mistyped path is caught here, before anything is deleted.
  std::vector<RemoteFile> files;
  if (int status = FetchListing(context, &files); status != kExitOk) return status;
  size_t matched = 0;
  for (size_t i = 0; i < wanted.size(); ++i) {
    size_t n = 0;
    // A folder counts each file below it, while a file path counts its own record.
    for (const RemoteFile& f : files) n += PathIsUnder(f.path, wanted[i]) ? 1 : 0;
    if (n == 0) {
      Complain(o.paths[i] + " is not in the backup; nothing was deleted");
      return kExitFailed;
    }
    matched += n;
  }
  std::string error;
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return kExitFailed;
  }
  std::string list;
  // The paths go out as named, one per line; a folder is not expanded into its files.
  for (const std::string& w : wanted) list += w + "\r\n";
  if (!exchange->Write("InputDelete.txt", list)) {
    Complain("cannot write the list of paths to delete");
    return kExitFailed;
  }
  InputExtras extras;
  extras.with_extra_line = true;
  extras.extra_line = wanted.front();
  exchange->Remove("DLLOutput.txt");
  std::optional<long long> code = RunAccountCommand(context, *exchange, 6, extras);
  if (!code) {
    // Without a result code the general failure status stands; this only adds the likely reason
    // for an account with that key setting.
    if (context.settings.key == "NOENC") {
      Complain("the engine deletes nothing for an account set to NOENC");
    }
    return kExitFailed;
  }
  if (*code != 402) {
    Complain("nothing was deleted: " + DescribeResult(static_cast<int>(*code)));
    return kExitFailed;
  }
  // The number comes from the listing fetched before the deletion, not from the engine's answer,
  // and it counts files, not versions.
  std::cout << "Deleted " << matched << (matched == 1 ? " file" : " files")
            << " (every version) from the account\n";
  return kExitOk;
}

}  // namespace

void AddRmVerb(CLI::App& app, VerbAction* chosen) {
  auto o = std::make_shared<RmOptions>();
  CLI::App* verb = app.add_subcommand("rm", "Delete files or folders (every version) from the account");
  // required() guarantees a path, which wanted.front() in RunRm depends on.
  verb->add_option("paths", o->paths, "Files or folders as they were backed up")->required();
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunRm(c, *o); }; });
}

}  // namespace nimbal::cli
