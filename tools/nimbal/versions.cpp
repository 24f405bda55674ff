// nimbal versions: the stored versions of one file.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

// Asks the engine for the stored versions of one file and prints them as a table. The host path is
// translated to the engine's form and passed as an extra line of an account command; the answer
// comes back as a text file in the exchange folder, which is read only after the result code
// reports success.
struct VersionsOptions {
  std::string file;
};

int RunVersions(Context& context, const VersionsOptions& o) {
  if (!LoadOrComplain(context)) return kExitUsage;
  std::optional<std::string> path = ToEnginePath(AbsoluteHostPath(o.file));
  if (!path) {
    Complain(o.file + " is on no drive the engine maps (NIMBAL_DRIVES)");
    return kExitUsage;
  }
  std::string error;
  std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
  if (!exchange) {
    Complain(error);
    return kExitFailed;
  }
  // A list left from an earlier command must go first, or it could be taken for the answer to this
  // one.
  exchange->Remove("BackupVersion.txt");
  InputExtras extras;
  extras.with_extra_line = true;
  extras.extra_line = *path;
  std::optional<long long> code = RunAccountCommand(context, *exchange, 4, extras);
  if (!code) return kExitFailed;
  // This code gets its own message because it means the file has no stored version; other codes
  // except 402 are reported as a failed read.
  if (*code == -412) {
    Complain("no version of " + o.file + " is on the server");
    return kExitFailed;
  }
  if (*code != 402) {
    Complain("the versions of " + o.file + " could not be read: " +
             DescribeResult(static_cast<int>(*code)));
    return kExitFailed;
  }
  std::optional<std::string> text = exchange->Read("BackupVersion.txt");
  if (!text) {
    Complain("the engine reported versions but wrote none");
    return kExitFailed;
  }
  // One line per version: version/size/MM-DD-YYYY HH:MM:SS.
  std::istringstream in(*text);
  std::string line;
  int count = 0;
  std::printf("%-8s %14s  %s\n", "version", "size", "modified");
  // Trailing carriage returns and null bytes are stripped first, since they would otherwise end up
  // in the modified column.
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.pop_back();
    size_t a = line.find('/');
    // The first search result is checked before 1 is added, because npos + 1 wraps to 0 and would
    // restart the search. For 12/2048/T, a is 2 and b is 7, so the size is the 4 characters from
    // position 3.
    size_t b = a == std::string::npos ? a : line.find('/', a + 1);
    // Lines with fewer than two slashes, blank ones included, are skipped and not counted, so the
    // total matches the printed rows.
    if (b == std::string::npos) continue;
    std::printf("%-8s %14lld  %s\n", line.substr(0, a).c_str(),
                std::atoll(line.substr(a + 1, b - a - 1).c_str()), line.substr(b + 1).c_str());
    ++count;
  }
  std::cout << count << (count == 1 ? " version of " : " versions of ") << ToUserPath(*path)
            << "\n";
  return kExitOk;
}

}  // namespace

void AddVersionsVerb(CLI::App& app, VerbAction* chosen) {
  auto o = std::make_shared<VersionsOptions>();
  CLI::App* verb = app.add_subcommand("versions", "List the stored versions of a file");
  verb->add_option("file", o->file, "The file")->required();
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunVersions(c, *o); }; });
}

}  // namespace nimbal::cli
