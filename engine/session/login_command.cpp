/*
 * Runs one login command from input file to output files: it reads the exchange folder's input,
 * lets CSessionManager query the server address, and writes the outcome. The address query must be
 * enabled before connectToServer, because that call chooses its path by it. Each way out writes
 * DLLOutput.txt before returning.
 */
#include "engine/session/login_command.h"

#include "engine/entry/result_codes.h"
#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/session/session_manager.h"
#include "engine/session/session_result.h"
#include "platform/files.h"

namespace nimbal {
namespace {

constexpr int32_t kLoginTimeoutSeconds = 120;

// Replaces whatever an earlier run left, as one line for the port and one for the address.
void WriteLoginDetails(const std::string& path, int32_t port, const std::string& address) {
  std::string text = std::to_string(port) + "\r\n" + address + "\r\n";
  platform::File f = platform::File::Open(path, platform::Access::kWrite, platform::Share::kRead,
                                          platform::Disposition::kCreateAlways, nullptr, 0600);
  if (f.is_open()) (void)f.Write(text.data(), text.size());
}

}  // namespace

int32_t API_GET_PORTNUMBER(std::string exchange_folder) {
  // Built outside the try block so that the handler can still write a result there.
  const std::string output = exchange_folder + "\\DLLOutput.txt";
  try {
    CBlockCipher cipher;
    CSessionManager session;
    protocol::CProtocolClient client;
    // The engine is given pointers to the client and the cipher, so both are declared before it
    // and outlive it.
    CTransferEngine engine(&client, &cipher);

    DllInputRecord input;
    std::string folder = exchange_folder;
    // This command names the account: on a fresh program folder there is no
    // UserName.txt before it has run.
    ReadDllInput(&input, kDllInputPlain, folder, UserNameFile::kOptional);
    WriteUserNameFile(input.szUserName);
    (void)GetAccountFolder(input.szUserName);
    ReopenTraceFile();
    Trace("25/07/2006: Login started");

    session.EnableGetPortIP();
    client.SetClientTimeout(kLoginTimeoutSeconds);
    LoginParameters login = LoginFromInput(input);
    int32_t code = session.connectToServer(client, engine, login, 0);
    Trace("Return value from the authentication = %d ", code);

    // This code skips ReportSessionResult and reaches the file and the caller unchanged.
    if (code == protocol::kServerNoServerOrPort) {
      Trace("Return number NO SERVER or PORT= %d ", code);
      WriteResultFile(output, "", code);
      return code;
    }
    // The address query answers 0 for success, while the steps below compare with
    // result::kSuccess.
    if (code == 0) code = result::kSuccess;
    // The report's return value replaces the code, so success is tested only after it.
    code = ReportSessionResult(session, client, login.user_name, login.password, "", code);
    if (code == result::kSuccess) {
      int32_t port = 0;
      std::string address;
      session.GetPortAndAddress(&port, &address);
      // The details are written before the result, so they are in place by the time DLLOutput.txt
      // reports success.
      WriteLoginDetails(exchange_folder + "\\DLLOutput1.txt", port, address);
      WriteResultFile(output, "", result::kSuccess);
      client.Disconnect();
      Trace("Return number sucess2 = %d ", result::kSuccess);
      // The function's own success value is 1; the file holds result::kSuccess instead.
      return 1;
    }
    WriteResultFile(output, "", code);
    return code;
  } catch (...) {
    Trace("Error occured while API_GET_PORTNUMBER");
    WriteResultFile(output, "", result::kUnexpectedFailure);
    return result::kUnexpectedFailure;
  }
}

}  // namespace nimbal
