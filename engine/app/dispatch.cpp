/*
 * Turns a command text into one handler call. DispatchCommandText splits the text, converts the
 * number, looks it up with FindCommand in a constant table and calls the entry's function with or
 * without the parameter. The table's lambdas drop the handlers' return codes, so a true result
 * does not mean that the command succeeded.
 */
#include "engine/app/dispatch.h"

#include <iterator>
#include <utility>

#include "engine/account/account_commands.h"
#include "engine/backup/backup_command.h"
#include "engine/entry/command_line.h"
#include "engine/restore/restore_command.h"
#include "engine/selection/selection_commands.h"
#include "engine/session/login_command.h"

// Handlers of the subsystems. A command is in the table only once its
// handler exists.

namespace nimbal {
namespace {

// Each entry fills exactly one of the two function pointers: number 1 sets with_parameter, number
// 8 sets plain. A new entry must keep to this, because DispatchCommandText tries with_parameter
// first and would not reach plain if both were set.
constexpr CommandEntry kCommands[] = {
    {1, "backup", [](std::string p) { (void)API_ENTRY(std::move(p)); }, nullptr},
    {2, "backup-set contents",
     [](std::string p) { (void)API_BACKUPSETREMOTE(std::move(p)); }, nullptr},
    {3, "restore", [](std::string p) { (void)API_ENTRY_RESTORE(std::move(p)); }, nullptr},
    {4, "versions of a file", [](std::string p) { (void)API_GETVERSIONS(std::move(p)); }, nullptr},
    {5, "re-register this machine",
     [](std::string p) { (void)API_UPDATE_RAND_NUM(std::move(p)); }, nullptr},
    {6, "delete remote files",
     [](std::string p) { (void)API_DELETE_REMOTE_FILE(std::move(p)); }, nullptr},
    {7, "total size", [](std::string p) { (void)API_GET_TotalSize(std::move(p)); }, nullptr},
    {8, "mapped-drive check", nullptr, &MappedDriveCheckCommand},
    {9, "connection check",
     [](std::string p) { (void)API_CHECK_CONNECTION(std::move(p)); }, nullptr},
    {10, "compare sync", nullptr, &API_COMPARE_SYNC},
    {11, "remote listing", [](std::string p) { (void)API_REMOTE(std::move(p)); }, nullptr},
    {12, "login check", [](std::string p) { (void)API_GET_PORTNUMBER(std::move(p)); }, nullptr},
    {13, "file selection", nullptr, &FileSelectionCommand},
};

}  // namespace

// Searches by number, not by position, so entries may stand in any order and gaps are harmless.
// The returned pointer refers to the static table and stays valid for the life of the process.
const CommandEntry* FindCommand(int number) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.number == number && entry.name != nullptr) return &entry;
  }
  return nullptr;
}

bool DispatchCommandText(const std::string& text) {
  try {
    CommandText split = SplitCommandText(text);
    const CommandEntry* entry = FindCommand(ParseCommandNumber(split.number_text));
    if (entry == nullptr) return false;
    if (entry->with_parameter != nullptr) {
      entry->with_parameter(split.parameter);
    } else if (entry->plain != nullptr) {
      entry->plain();
    }
    return true;
  } catch (...) {
    // Every handler catches its own failures and writes its result; this is
    // only the second line of defence.
    return true;
  }
}

}  // namespace nimbal
