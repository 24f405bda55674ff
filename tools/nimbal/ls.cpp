// nimbal ls: what the account holds (the latest version of every file),
// all of it or below one path.
#include <cstdio>
#include <iostream>
#include <memory>

#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

// Turns the account's listing into a table with a totals line. RunLs brings the optional path into
// engine form, gets the records from FetchListing, filters them and prints them. FetchListing
// stands outside the unnamed namespace because restore and rm call it too; it reports its own
// errors, so a caller just passes on a status other than kExitOk.
struct LsOptions {
  std::string path;
};

// MM-DD-YYYY HH:MM:SS as YYYY-MM-DD HH:MM:SS.
std::string IsoTime(const std::string& t) {
  // The length test also keeps the substr calls below in range; text of another shape is shown as
  // it came.
  if (t.size() < 19 || t[2] != '-' || t[5] != '-') return t;
  // "03-09-2024 14:05:06" becomes "2024-03-09" plus substr(10), which still starts with the space
  // before the hour.
  return t.substr(6, 4) + "-" + t.substr(0, 2) + "-" + t.substr(3, 2) + t.substr(10);
}

int RunLs(Context& context, const LsOptions& o) {
  if (!LoadOrComplain(context)) return kExitUsage;
  std::string wanted;
  if (!o.path.empty()) {
    std::optional<std::string> p = ToEnginePath(AbsoluteHostPath(o.path));
    if (!p) {
      Complain(o.path + " is on no drive the engine maps (NIMBAL_DRIVES)");
      return kExitUsage;
    }
    wanted = *p;
  }
  std::vector<RemoteFile> files;
  if (int status = FetchListing(context, &files); status != kExitOk) return status;
  size_t shown = 0;
  long long bytes = 0;
  for (const RemoteFile& f : files) {
    if (!wanted.empty() && !PathIsUnder(f.path, wanted)) continue;
    std::printf("%s  %12lld  v%-4s %s\n", IsoTime(f.time).c_str(), f.size, f.version.c_str(),
                ToUserPath(f.path).c_str());
    ++shown;
    bytes += f.size;
  }
  // An empty account is a valid answer, but a named path that matches nothing counts as a failure.
  if (shown == 0) {
    if (wanted.empty()) {
      std::cout << "The account holds no files.\n";
      return kExitOk;
    }
    Complain("nothing below " + o.path + " is in the backup");
    return kExitFailed;
  }
  std::cout << shown << (shown == 1 ? " file, " : " files, ") << HumanSize(bytes) << "\n";
  return kExitOk;
}

}  // namespace

int FetchListing(const Context& context, std::vector<RemoteFile>* files) {
  std::string error;
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return kExitFailed;
  }
  // A listing left in the folder must not pass for this run's answer when it is read below.
  exchange->Remove("Orvanefile.txt");
  std::optional<long long> code = RunAccountCommand(context, *exchange, 11, {});
  if (!code) return kExitFailed;
  if (*code == -412) return kExitOk;  // the account holds nothing
  if (*code != 402) {
    Complain("the account's listing failed: " + DescribeResult(static_cast<int>(*code)));
    return kExitFailed;
  }
  std::optional<std::string> text = exchange->Read("Orvanefile.txt");
  if (!text) {
    Complain("the engine reported a listing but wrote none");
    return kExitFailed;
  }
  *files = ParseRemoteListing(*text);
  return kExitOk;
}

void AddLsVerb(CLI::App& app, VerbAction* chosen) {
  auto o = std::make_shared<LsOptions>();
  CLI::App* verb = app.add_subcommand("ls", "List the backed-up files (latest versions)");
  verb->add_option("path", o->path, "Only what lies below this path");
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunLs(c, *o); }; });
}

}  // namespace nimbal::cli
