/*
 * Carries out the client's side of the login handshake over one connection. After connecting and
 * sending the protocol version, connectToServer either asks for the port and address and stops, or
 * sends the name and password, the passphrase and the machine number in turn. The values have no
 * labels on the wire, so sends and reads must keep their order, and a failed one ends the
 * handshake. The port, address, user name and key mode found on the way stay in the object for
 * later calls.
 */
#include "engine/session/session_manager.h"

#include <climits>

#include "engine/entry/result_codes.h"
#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "engine/protocol/protocol_codes.h"
#include "engine/transfer/block_cipher.h"

namespace nimbal {
namespace {

using protocol::CProtocolClient;
using protocol::kFailed;
using protocol::RetryBudget;

// The verdict of a passed key check. It is not the login's answer: ExchangeMachineRandomNumber
// then returns what the server sent.
constexpr int32_t kCheckPassed = 402;
constexpr char kDefaultKeyCheck[] = "DEFAULT";

// One integer as the server sent it, -1 included (no database-error mapping).
bool ReadInteger(CProtocolClient& client, int32_t* value, RetryBudget& budget) {
  // The limit is the largest int32_t, so no positive value is refused for its size; callers check
  // ranges themselves.
  return client.ReceiveLength(value, INT32_MAX, budget) == protocol::kOk;
}

// Counted text, each of its two values written once.
int32_t SendCountedTextOnce(CProtocolClient& client, const std::string& text) {
  RetryBudget length_budget = RetryBudget::Once();
  // The count includes the closing zero: "ann" goes out as 4 and then four bytes, and an empty
  // text as 1 and a single zero byte.
  if (client.SendInteger(static_cast<int32_t>(text.size() + 1), length_budget) != protocol::kOk)
    return kFailed;
  std::string body = text;
  body.push_back('\0');
  int32_t n = static_cast<int32_t>(body.size());
  // A partial send counts as failure, since the server would go on waiting for the announced
  // bytes.
  return client.SendBuffer(body.data(), n) == n ? protocol::kOk : kFailed;
}

}  // namespace

LoginParameters LoginFromInput(const DllInputRecord& input) {
  LoginParameters p;
  p.user_name = input.szUserName;
  p.password = input.szPassword;
  p.key_choice = input.szEncKey;
  p.machine_random = input.szMachineRandom;
  p.host = input.szServer;
  p.port = input.szPort;
  p.use_proxy = input.nUseProxy;
  p.proxy_type = input.nProxyType;
  p.proxy_host = input.szProxyHost;
  p.proxy_port = input.szProxyPort;
  p.proxy_user_name = input.szProxyUser;
  p.proxy_password = input.szProxyPassword;
  return p;
}

// The values belong together only after an address query that answered 0: GetPortIP stores the
// port before it has read the address.
void CSessionManager::GetPortAndAddress(int32_t* port, std::string* address) const {
  *port = nPort_;
  *address = szAddress_;
}

int32_t CSessionManager::connectToServer(CProtocolClient& client, CTransferEngine& engine,
                                         const LoginParameters& login, int32_t re_register) {
  // Texts longer than the fields of the handshake are refused before
  // anything goes out, never cut into a different account's name.
  if (login.user_name.size() > kMaxUserNameLength) {
    Trace("User name longer than %zu characters", kMaxUserNameLength);
    return result::kUserNameWrong;
  }
  if (login.password.size() > kMaxPasswordLength) {
    Trace("Password longer than %zu characters", kMaxPasswordLength);
    return result::kPasswordWrong;
  }

  Trace("Calling Connection to the server");
  transport::ConnectionSettings settings;
  settings.host = login.host;
  settings.port = login.port;
  // Any nonzero flag becomes 1.
  settings.use_proxy = login.use_proxy != 0 ? 1 : 0;
  settings.proxy_type = login.proxy_type;
  settings.proxy_host = login.proxy_host;
  settings.proxy_port = login.proxy_port;
  settings.proxy_user_name = login.proxy_user_name;
  settings.proxy_password = login.proxy_password;
  int32_t r = client.Connect(settings);
  Trace("Return from  connectToServer = %d ", r);
  // Connection errors go back to the caller as they are, before any handshake value is sent.
  if (r != 0) return r;

  Trace("Updating username, password");
  user_name_ = login.user_name;

  if (client.SendInteger(protocol::kProtocolVersion) != protocol::kOk) return kFailed;
  Trace("Return from  SendProtocolVersion ");

  // The address query is a whole session of its own: the password, passphrase and machine number
  // are not sent on this path.
  if (bGetPortIP_) {
    r = GetPortIP(client, login);
    Trace("Return from  GetPortIP = %d", r);
    return r;
  }

  // Success here means that the name and password were sent, not that they were accepted. The
  // server's verdict is the status read in ExchangeMachineRandomNumber.
  r = Authenticate(client, login);
  Trace("Return from  Authenticate username password = %d ", r);
  if (r == kFailed || r == result::kUserNameWrong) return r;

  r = engine.SendEncryptedPassphrase(login.key_choice, login.user_name);
  Trace("Return from Encrypted passphrase = %d ", r);
  if (r != 0) return r;

  r = ExchangeMachineRandomNumber(client, login, re_register);
  Trace("Return from Machine random number = %d ", r);

  // A re-registration ends its session here for these three answers. The result of the send is
  // ignored because the outcome is already settled, and kServerReregistered becomes kServerSuccess
  // so that callers have one success code to test.
  if (re_register == 1 &&
      (r == protocol::kServerSuccess || r == -510 || r == protocol::kServerReregistered)) {
    (void)client.SendCommand(protocol::COMMAND_END_SESSION);
    if (r == protocol::kServerReregistered) r = protocol::kServerSuccess;
  }
  return r;
}

int32_t CSessionManager::GetPortIP(CProtocolClient& client, const LoginParameters& login) {
  RetryBudget once = RetryBudget::Once();
  if (client.SendInteger(protocol::COMMAND_GET_PORT_IP, once) != protocol::kOk) return kFailed;
  if (SendCountedTextOnce(client, login.user_name) != protocol::kOk) return kFailed;
  int32_t port = 0;
  // Budgets are passed by reference, so each read gets a fresh one instead of what an earlier read
  // left over.
  RetryBudget read_once = RetryBudget::Once();
  if (!ReadInteger(client, &port, read_once)) return kFailed;
  // The refusal arrives in place of the port. No address is read after it, and the stored port and
  // address stay as they were.
  if (port == protocol::kServerNoServerOrPort) return protocol::kServerNoServerOrPort;
  nPort_ = port;
  int32_t length = 0;
  RetryBudget length_once = RetryBudget::Once();
  if (client.ReceiveLength(&length, protocol::kMaxCountedTextBytes, length_once) !=
      protocol::kOk)
    return kFailed;
  std::string address;
  // With a length of 0 nothing is read, and the stored address becomes empty.
  if (length > 0) {
    RetryBudget bytes_once = RetryBudget::Once();
    if (client.ReceiveBytes(&address, length, bytes_once) != protocol::kOk) return kFailed;
  }
  // Drops the closing zero and anything after it: the five bytes of "host" and its zero become
  // "host". Text without a zero is kept whole.
  address = address.substr(0, address.find('\0'));
  if (address.size() > kMaxAddressLength) address.resize(kMaxAddressLength);
  szAddress_ = address;
  return 0;
}

int32_t CSessionManager::Authenticate(CProtocolClient& client, const LoginParameters& login) {
  if (client.SendCommand(protocol::COMMAND_AUTHENTICATE) != protocol::kOk) return kFailed;
  if (SendCountedTextOnce(client, login.user_name) != protocol::kOk) return kFailed;
  int32_t ignored = 0;
  RetryBudget once = RetryBudget::Once();
  // The value is not used but has to be taken off the connection, or the next read would mistake
  // it for its own.
  if (!ReadInteger(client, &ignored, once)) return kFailed;
  return SendCountedTextOnce(client, login.password);
}

int32_t CSessionManager::CheckKeyData(CProtocolClient& client, const LoginParameters& login,
                                      int32_t length, bool re_register) {
  std::string data;
  RetryBudget once = RetryBudget::Once();
  // The bytes are read before any verdict, even where the key choice makes them irrelevant; left
  // unread, they would be taken for the status that follows.
  if (client.ReceiveBytes(&data, length, once) != protocol::kOk) return kFailed;
  // This cut copy serves only the comparisons with the marker and with empty text. Decryption
  // below uses the full data, because encrypted bytes may contain zeros.
  std::string text = data.substr(0, data.find('\0'));

  CBlockCipher cipher;
  cipher.SetKey(login.key_choice, CBlockCipher::kKeyBits);
  Trace("Length of ENCU : %d", length);
  // Passes without looking at the data, and leaves EncryptionKeyMode as it was.
  if (login.key_choice == kKeyChoiceNoEncryption) {
    if (!re_register) Trace("No enc");
    return kCheckPassed;
  }
  // The server sends this plain word instead of encrypted data, so there is nothing to decrypt.
  if (text == kDefaultKeyCheck) {
    EncryptionKeyMode = 0;
    Trace("Default key");
    return kCheckPassed;
  }
  if (text.empty()) return result::kPassphraseWrong;
  // The key check data are the user name encrypted with the account's key:
  // with the user name known, a copy of them lets anyone try passphrases
  // offline, so the trace names them and their length only.
  if (re_register) {
    Trace("(key check data, %zu bytes),%d", data.size(), length);
  } else {
    Trace("(key check data, %zu bytes)", data.size());
  }
  CipherBuffer plain;
  size_t plain_length = 0;
  try {
    cipher.DecryptBlockAES(data.data(), data.size(), &plain, &plain_length);
  } catch (const CipherError&) {
    // Our cipher authenticates what it opens: a wrong passphrase fails here
    // instead of yielding a different text, and it is still a wrong
    // passphrase, not a broken command.
    Trace("After Decryption");
    return result::kPassphraseWrong;
  }
  Trace("After Decryption");
  std::string decrypted(reinterpret_cast<const char*>(plain.get()), plain_length);
  // Opening the data is not enough: the text must equal the login's user name exactly, case
  // included, before the key counts as the account's own.
  if (decrypted == login.user_name) {
    EncryptionKeyMode = 1;
    Trace("Private Enc Key   ");
    return kCheckPassed;
  }
  return result::kPassphraseWrong;
}

int32_t CSessionManager::ExchangeMachineRandomNumber(CProtocolClient& client,
                                                     const LoginParameters& login,
                                                     int32_t re_register) {
  bool renew = re_register == 1;
  if (renew) {
    // A bare 0 stands in for the machine number, which is sent only after the key check. It cannot
    // be confused with a counted text, whose count is at least 1.
    if (client.SendInteger(0) != protocol::kOk) return kFailed;
  } else if (SendCountedTextOnce(client, login.machine_random) != protocol::kOk) {
    return kFailed;
  }
  int32_t length = 0;
  RetryBudget once = RetryBudget::Once();
  if (!ReadInteger(client, &length, once)) return kFailed;
  if (length > kMaxKeyCheckLength) {
    // More key check data than a key check can hold: not a server we
    // understand, and the rest of the exchange cannot be trusted.
    Trace("Length of ENCU : %d is too long", length);
    return kFailed;
  }
  int32_t check = kCheckPassed;
  // No key check data: an ordinary login goes on as passed, while a re-registration has no key to
  // prove and counts as a wrong user name.
  if (length <= 0) {
    check = renew ? result::kUserNameWrong : kCheckPassed;
  } else {
    check = CheckKeyData(client, login, length, renew);
    // Only a broken read stops here. After a wrong passphrase the exchange continues, because the
    // server's status is still to be read.
    if (check == kFailed) return kFailed;
  }
  Trace("nRecvEnc = %d", check);

  int32_t status = 0;
  RetryBudget status_once = RetryBudget::Once();
  if (!ReadInteger(client, &status, status_once)) return kFailed;
  Trace("Authentication return value from the server= %d", status);
  // For an ordinary login a failed key check outranks the server's status, so a wrong passphrase
  // is reported even when the server accepted the login.
  if (!renew) return check == kCheckPassed ? status : check;

  // In a re-registration the server's refusal comes first, and the key check matters only once the
  // server has agreed.
  if (status != protocol::kServerSuccess) return status;
  // The machine binding moves only for a caller who holds the account's key:
  // a failed key check ends the exchange before 607.
  if (check != kCheckPassed) return check;
  if (client.SendCommand(protocol::COMMAND_REREGISTER_MACHINE) != protocol::kOk) return kFailed;
  if (SendCountedTextOnce(client, login.machine_random) != protocol::kOk) return kFailed;
  int32_t renewed = 0;
  RetryBudget renewed_once = RetryBudget::Once();
  if (!ReadInteger(client, &renewed, renewed_once)) return kFailed;
  // The server's answer goes back unchanged; connectToServer turns kServerReregistered into plain
  // success.
  return renewed;
}

}  // namespace nimbal
