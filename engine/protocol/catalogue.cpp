// The exchanges of the command catalogue that belong to the client object:
// each sends its command code and request values and reads the reply, in
// the order the server expects. A code and the values that follow it are
// written together in one write.
#include <climits>
#include <initializer_list>
#include <string>

#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/protocol/protocol_client.h"
#include "engine/transport/socket_stream.h"
#include "platform/errors.h"

namespace nimbal::protocol {
namespace {

constexpr int32_t kNothingToList = -3;

bool NothingToList(int32_t value) { return value == 0 || value == 1; }

// A command code and the integers of its request, encoded one after the
// other so that they go out in one write: the server then finds the
// request's values with its code instead of waiting for them.
std::string Integers(std::initializer_list<int32_t> values) {
  std::string out;
  for (int32_t v : values) PutInteger(&out, v);
  return out;
}

// Lengths that cannot describe one packed list leave the stream at a place
// that cannot be trusted, like a broken read.
int32_t RejectInconsistentLengths() {
  transport::LastStreamError() =
      transport::StreamError{transport::kStreamErrorConnection, platform::kWsaEmsgsize};
  return kFailed;
}

std::string FetchingText(int32_t count) {
  return "Total number of files in your account : " + std::to_string(count) +
         " files. Fetching file information from server.This may take some time. Please wait..";
}

}  // namespace

int32_t CProtocolClient::SendEndOfSession() { return SendCommand(COMMAND_END_SESSION); }

int32_t CProtocolClient::SendRestoreRequest(const char* compressed, int32_t compressed_length,
                                            int32_t plain_length, int32_t count) {
  RetryBudget budget;
  std::string request = Integers({COMMAND_RESTORE_FILE, count, plain_length, compressed_length});
  if (!WriteRepeated(request.data(), static_cast<int32_t>(request.size()), budget)) return kFailed;
  return WriteRepeated(compressed, compressed_length, budget) ? kOk : kFailed;
}

int32_t CProtocolClient::GetRemoteContent(const std::string& account_folder,
                                          std::string* compressed, int32_t* count,
                                          int32_t* plain_length, int32_t* compressed_length) {
  RetryBudget budget;
  if (SendCommand(COMMAND_GET_REMOTE_CONTENT, budget) != kOk) {
    Trace("Send cmmand to get the remote content is FAILED");
    return kFailed;
  }
  int32_t files = 0;
  if (ReceiveLength(&files, INT32_MAX, budget) != kOk) {
    Trace("Receive total file count -1");
    return kFailed;
  }
  if (files == 0) {
    WriteResultFile(account_folder + "Remote.txt", "", 0);
    Trace("Receive 0");
    *count = 0;
    return kOk;
  }
  WriteResultFile(account_folder + "DLLOutputInfo.txt", FetchingText(files), 0);
  int32_t plain = 0;
  if (ReceiveLength(&plain, INT32_MAX, budget) != kOk) {
    Trace("Receive File list from server -1");
    return kFailed;
  }
  Trace("lTotalFileLength %ld", static_cast<long>(plain));
  int32_t packed = 0;
  if (ReceiveLength(&packed, INT32_MAX, budget) != kOk) {
    Trace("Receive lCmprsdFileLength -1");
    return kFailed;
  }
  if (packed < 0) packed = 0;
  if (!PackedLengthsAreConsistent(plain, packed)) {
    Trace("Receive lCmprsdFileLength -1");
    return RejectInconsistentLengths();
  }
  Trace("Before allocation");
  std::string bytes;
  Trace("After allocation");
  if (ReceiveBytes(&bytes, packed, budget) != kOk) return kFailed;
  *compressed = std::move(bytes);
  *count = files;
  *plain_length = plain;
  *compressed_length = packed;
  return kOk;
}

int32_t CProtocolClient::GetBackupSetList(const std::string& folder, std::string* bytes,
                                          int32_t* file_count, int32_t* status, int32_t* length,
                                          int32_t list_mode, int32_t first, int32_t second) {
  RetryBudget once = RetryBudget::Once();
  int32_t code = list_mode == 1 ? COMMAND_GET_BACKUPSET_LIST : COMMAND_GET_BACKUPSET_LIST_OTHER;
  // The server tells list mode 2 by the two numbers that come with the code.
  std::string request = list_mode == 2 ? Integers({code, second, first}) : Integers({code});
  if (!WriteRepeated(request.data(), static_cast<int32_t>(request.size()), once)) return kFailed;
  RetryBudget status_once = RetryBudget::Once();
  if (ReceiveLength(status, INT32_MAX, status_once) != kOk) return kFailed;
  if (NothingToList(*status)) return kNothingToList;
  if (list_mode == 2) {
    RetryBudget count_once = RetryBudget::Once();
    if (ReceiveLength(file_count, INT32_MAX, count_once) != kOk) return kFailed;
    WriteResultFile(folder + "DLLOutputInfo.txt", FetchingText(*file_count), 0);
  }
  RetryBudget length_once = RetryBudget::Once();
  if (ReceiveLength(length, INT32_MAX, length_once) != kOk) return kFailed;
  // The status of a listing with content is its plain length.
  if (!PackedLengthsAreConsistent(*status, *length)) return RejectInconsistentLengths();
  RetryBudget bytes_budget;
  return ReceiveBytes(bytes, *length, bytes_budget);
}

int32_t CProtocolClient::GetFileVersions(std::string* bytes, int32_t* length, const char* path,
                                         int32_t path_length) {
  RetryBudget budget;
  std::string request = Integers({COMMAND_GET_VERSIONS, path_length});
  if (path_length > 0) request.append(path, static_cast<size_t>(path_length));
  if (!WriteRepeated(request.data(), static_cast<int32_t>(request.size()), budget)) return kFailed;
  if (path_length <= 0) return kOk;
  RetryBudget once = RetryBudget::Once();
  if (ReceiveLength(length, kMaxCountedBytes, once) != kOk) return kFailed;
  if (NothingToList(*length)) return kNothingToList;
  Trace("Waiting for receiving the file versions");
  RetryBudget bytes_budget;
  return ReceiveBytes(bytes, *length, bytes_budget);
}

int32_t CProtocolClient::GetAccountSpace(int64_t* used, int64_t* quota) {
  if (SendCommand(COMMAND_GET_TOTAL_SPACE) != kOk) return kFailed;
  if (ReceiveInt64(quota) != kOk) return kFailed;
  if (SendCommand(COMMAND_GET_USED_SPACE) != kOk) return kFailed;
  if (ReceiveInt64(used) != kOk) return kFailed;
  return SendEndOfSession();
}

}  // namespace nimbal::protocol
