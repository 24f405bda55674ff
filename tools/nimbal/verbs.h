// The verbs of the front end, one file each. Every Add*Verb registers its
// subcommand with its options and, when the subcommand is chosen on the
// command line, leaves the function that runs it in *chosen.
#pragma once

#include <functional>
#include <string>

#include "CLI/CLI.hpp"
#include "tools/nimbal/context.h"
#include "tools/nimbal/engine_run.h"

namespace nimbal::cli {

using VerbAction = std::function<int(Context&)>;

void AddInitVerb(CLI::App& app, VerbAction* chosen);
void AddLoginVerb(CLI::App& app, VerbAction* chosen);
void AddCheckVerb(CLI::App& app, VerbAction* chosen);
void AddQuotaVerb(CLI::App& app, VerbAction* chosen);
void AddLsVerb(CLI::App& app, VerbAction* chosen);
void AddVersionsVerb(CLI::App& app, VerbAction* chosen);
void AddRmVerb(CLI::App& app, VerbAction* chosen);
void AddBackupVerb(CLI::App& app, VerbAction* chosen);
void AddRestoreVerb(CLI::App& app, VerbAction* chosen);
void AddScheduleVerb(CLI::App& app, VerbAction* chosen);
void AddLogVerb(CLI::App& app, VerbAction* chosen);

// Loads the configuration; on failure prints why. Verbs that talk to the
// server start with it.
[[nodiscard]] bool LoadOrComplain(Context& context);

// Fetches the account's listing (latest version of every file) into
// *files. Returns an exit status: kExitOk also for an empty account.
[[nodiscard]] int FetchListing(const Context& context, std::vector<RemoteFile>* files);

}  // namespace nimbal::cli
