// nimbal: the command-line front end of the backup engine.
//
// Each verb writes the engine's input files into a private exchange folder,
// runs the engine, and turns its result files into words and an exit status.
#include <iostream>

#include "CLI/CLI.hpp"
#include "tools/nimbal/verbs.h"

int main(int argc, char** argv) {
  using namespace nimbal::cli;
  CLI::App app{"nimbal: back up, list, restore and schedule with the Nimbal backup engine"};
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 done, 1 failed, 2 bad arguments or configuration, 3 some files were not "
      "backed up or restored, 4 cancelled.\nSee nimbal(1) and 'nimbal VERB --help'.");
  VerbAction chosen;
  AddInitVerb(app, &chosen);
  AddLoginVerb(app, &chosen);
  AddCheckVerb(app, &chosen);
  AddBackupVerb(app, &chosen);
  AddLsVerb(app, &chosen);
  AddVersionsVerb(app, &chosen);
  AddRestoreVerb(app, &chosen);
  AddRmVerb(app, &chosen);
  AddQuotaVerb(app, &chosen);
  AddScheduleVerb(app, &chosen);
  AddLogVerb(app, &chosen);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }
  if (!chosen) return kExitUsage;
  Context context;
  return chosen(context);
}
