// Log-in: the handshake, the server-address request (612), the log-in
// itself (611) and the machine's re-registration (607).
#include "engine/protocol/coding.h"
#include "server/session/session.h"

namespace nimbal::server {

namespace {

constexpr char kDefaultKeyCheck[] = "DEFAULT";
constexpr char kNoEncryptionMessage[] = "NOENC";
// The key-choice message is the client's key text or the encrypted user
// name; the stored key check must fit the client's 99-byte buffer.
constexpr int32_t kMaxKeyMessage = 256;

}  // namespace

bool Session::Handshake() {
  int32_t version = 0;
  if (!conn_->ReadInt32(&version)) return false;
  if (version != kProtocolVersion) {
    Log("protocol version %d refused", version);
    return false;
  }
  int32_t code = 0;
  if (!conn_->ReadInt32(&code)) return false;
  if (code == kCommandGetPortIp) {
    (void)GetPortIp();
    return false;  // the client ends the run after this answer
  }
  if (code != kCommandAuthenticate) {
    Log("expected log-in, got %d", code);
    return false;
  }
  if (!Authenticate()) return false;
  server_->LoggedIn(conn_);
  return true;
}

bool Session::GetPortIp() {
  std::string user;
  if (!conn_->ReadCounted(kMaxUserName + 1, &user)) return false;
  user = TextUpToNul(user);
  std::optional<AccountRecord> account = db_->FindAccount(user);
  if (!account) {
    Log("cmd=612 user=%s unknown", user.c_str());
    return conn_->WriteInt32(kStatusNoServerForUser);
  }
  const ServerConfig& cfg = server_->config();
  std::string address = cfg.advertise_address;
  if (address.empty()) {
    address = (cfg.listen_address.empty() || cfg.listen_address == "0.0.0.0" ||
               cfg.listen_address == "::")
                  ? "127.0.0.1"
                  : cfg.listen_address;
  }
  int32_t port = cfg.advertise_port != 0 ? cfg.advertise_port : server_->port();
  std::string reply;
  coding::PutInt32(&reply, port);
  coding::PutInt32(&reply, static_cast<int32_t>(address.size() + 1));
  reply.append(address);
  reply.push_back('\0');
  Log("cmd=612 user=%s port=%d address=%s", user.c_str(), port, address.c_str());
  return conn_->Write(reply);
}

bool Session::Authenticate() {
  std::string user, password, key_message, machine_field;
  if (!conn_->ReadCounted(kMaxUserName + 1, &user)) return false;
  // The client reads one value here and discards it.
  if (!conn_->WriteInt32(0)) return false;
  if (!conn_->ReadCounted(kMaxPassword + 1, &password)) return false;
  if (!conn_->ReadCounted(kMaxKeyMessage, &key_message)) return false;
  if (!conn_->ReadCounted(kMaxMachineNumber + 1, &machine_field)) return false;
  user = TextUpToNul(user);
  password = TextUpToNul(password);
  // The re-registration form sends the length 0 alone; the normal form
  // sends counted text, which for an empty machine number is one zero byte.
  const bool reregister_form = machine_field.empty();
  const std::string machine = TextUpToNul(machine_field);

  std::string key_check;
  int32_t status = kStatusSuccess;
  std::optional<AccountRecord> account = db_->FindAccount(user);
  if (!account) {
    status = kStatusUserNameWrong;
  } else if (!db_->CheckPassword(account->id, password)) {
    status = kStatusPasswordWrong;
  } else if (server_->config().maintenance) {
    status = kStatusServerMaintenance;
  } else if (account->state != 0) {
    status = account->state;
  }
  if (status != kStatusSuccess) {
    // A refusal carries "DEFAULT" so that both log-in forms of the client
    // pass their key check and report the refusal itself.
    if (account) key_check = kDefaultKeyCheck;
  } else {
    // The first log-in fixes how the account's data is encrypted: the
    // default key, or a private key proven by the user name it encrypts.
    if (!account->key_check) {
      std::string text = TextUpToNul(key_message);
      std::string data = (text == kNoEncryptionMessage || text == kDefaultKeyCheck)
                             ? std::string(kDefaultKeyCheck)
                             : (key_message.empty() ? key_message
                                                    : key_message.substr(0, key_message.size() - 1));
      std::optional<std::string> stored;
      if (data.empty() || data.size() > static_cast<size_t>(kMaxKeyCheck)) {
        Log("log-in refused: key check data of %zu bytes", data.size());
        status = kStatusUserVariableError;
      } else if (!(stored = db_->SetKeyCheck(account->id, data))) {
        status = kStatusDatabaseError;
      } else if (*stored != data) {
        // Another first log-in fixed other key check data meanwhile: this
        // client's key is not the account's.
        LogLine("conn=%d peer=%s user=%s log-in refused: the account's key was fixed by "
                "another log-in",
                id_, conn_->peer().c_str(), user.c_str());
        status = kStatusKeyMismatch;
      } else {
        account->key_check = data;
      }
    }
    if (status == kStatusSuccess) {
      key_check = *account->key_check;
      if (reregister_form) {
        // The re-registration form: the machine number follows with 607.
        machine_bound_ = false;
      } else if (account->machine.empty()) {
        if (!db_->SetMachine(account->id, machine)) status = kStatusDatabaseError;
        machine_bound_ = true;
      } else if (account->machine != machine) {
        status = kStatusOtherMachine;
      } else {
        machine_bound_ = true;
      }
    }
  }
  std::string reply;
  coding::PutInt32(&reply, static_cast<int32_t>(key_check.size()));
  reply.append(key_check);
  coding::PutInt32(&reply, status);
  if (status == kStatusSuccess) account_ = account;
  LogLine("conn=%d peer=%s user=%s log-in status=%d%s", id_, conn_->peer().c_str(),
          user.c_str(), status, reregister_form && status == kStatusSuccess ? " (re-register)" : "");
  if (!conn_->Write(reply)) return false;
  return status == kStatusSuccess;
}

bool Session::ReregisterMachine() {
  std::string machine;
  if (!conn_->ReadCounted(kMaxMachineNumber + 1, &machine)) return false;
  machine = TextUpToNul(machine);
  int32_t status = kStatusReregistered;
  if (machine.empty() || !db_->SetMachine(account_->id, machine)) {
    status = kStatusReregisterFailed;
  } else {
    account_->machine = machine;
    machine_bound_ = true;
  }
  Log("cmd=607 status=%d", status);
  return conn_->WriteInt32(status);
}

}  // namespace nimbal::server
