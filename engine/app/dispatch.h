// The table of commands NimbalEClient runs, one per process.
#pragma once

#include <string>

namespace nimbal {

using ParameterHandler = void (*)(std::string parameter);
using PlainHandler = void (*)();

struct CommandEntry {
  int number;
  const char* name;
  ParameterHandler with_parameter;  // set for commands that take the parameter
  PlainHandler plain;               // set for commands that take nothing
};

// The command with this number, or nullptr when none is built. A number
// without a handler runs nothing.
[[nodiscard]] const CommandEntry* FindCommand(int number);

// Runs the command text: splits it, converts the number and calls the
// handler. Any exception a handler lets out ends the dispatch silently.
// Returns true when a handler ran.
bool DispatchCommandText(const std::string& text);

}  // namespace nimbal
