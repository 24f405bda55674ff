/*
 * Carries one command run from input to log-in: ReadInput fills the input record, and Connect,
 * LogIn and AccountFolder all draw on it, so ReadInput has to come first.
 */
#include "engine/account/account_run.h"

#include <utility>

#include "engine/logging/folders.h"
#include "engine/session/session_result.h"

namespace nimbal {

AccountRun::AccountRun(std::string exchange_folder)
    : exchange_folder_(std::move(exchange_folder)), engine_(&client_, &cipher_) {}

AccountRun::~AccountRun() { client_.Disconnect(); }

void AccountRun::ReadInput(int mode) {
  // In mode 2 the reader hands the last line back in place of the folder.
  std::string folder = exchange_folder_;
  // The reader gets a copy because it may overwrite its folder argument; exchange_folder_ has to
  // stay intact for ExchangeFile.
  ReadDllInput(&input_, mode, folder);
  if (mode == kDllInputExtraLine) extra_line_ = folder;
}

int32_t AccountRun::Connect(int32_t re_register) {
  return session_.connectToServer(client_, engine_, LoginFromInput(input_), re_register);
}

int32_t AccountRun::LogIn(const std::string& result_file, int32_t re_register) {
  // The raw connection code is not the caller's result: ReportSessionResult takes it and what that
  // returns replaces it.
  int32_t code = Connect(re_register);
  return ReportSessionResult(session_, client_, input_.szUserName, input_.szPassword, result_file,
                             code);
}

void AccountRun::Disconnect() { client_.Disconnect(); }

std::string AccountRun::ExchangeFile(const std::string& name) const {
  return exchange_folder_ + "\\" + name;
}

std::string AccountRun::AccountFolder() const { return GetAccountFolder(input_.szUserName); }

void AccountRun::LogErrorEntry(const std::string& reason) {
  session_.LogFailure(kErrorEntryPath, reason, "");
}

}  // namespace nimbal
