// Command 8: checks that the stored details of a mapped drive work.
#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <string>
#include <thread>

#include "engine/entry/run_context.h"
#include "engine/logging/folders.h"
#include "engine/logging/trace.h"
#include "engine/selection/selection_commands.h"
#include "engine/selection/unc.h"
#include "platform/errors.h"

namespace nimbal {
namespace {

// The test connection is held this long before it is cancelled again.
constexpr std::chrono::seconds kHoldTestConnection{2};

// Tries the stored details by making the connection, holding it and cancelling it again.
int32_t CheckMappedDrive() {
  MappedDriveInput input;
  ReadMappedDriveInput(&input);
  int result = ConnectRemote(input.szLocalName, input.szRemoteName, input.nUseCredentials,
                             input.szUserName, input.szPassword);
  std::fill(std::begin(input.szPassword), std::end(input.szPassword), '\0');
  Trace("WNetCancelConnection2 connection verification = %d", result);
  // Only a connection made here is cancelled. The result then becomes that of the cancellation, so
  // a failure to disconnect is reported as well.
  if (result == 0) {
    std::this_thread::sleep_for(kHoldTestConnection);
    result = DisconnectRemote(input.szRemoteName);
  }
  // A name that is already assigned counts as working; nothing was connected in that case, so
  // nothing is cancelled.
  if (result == kConnectAlreadyAssigned) result = 0;
  return result;
}

}  // namespace

void MappedDriveCheckCommand() {
  const std::string output = GetAccountFolder(ReadUserNameFile()) + "DLLOutput.txt";
  int32_t result = 0;
  try {
    result = CheckMappedDrive();
  } catch (const std::exception& e) {
    // A standard exception from the check still leads to a result file, carrying the general
    // failure number instead of an error from the system.
    Trace("Mapped drive check failed: %s", e.what());
    result = platform::kErrorGenFailure;
  }
  WriteResultFile(output, "", result);
}

}  // namespace nimbal
