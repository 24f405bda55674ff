/*
 * Plays the server's half of a log-in over TLS and supplies the byte strings it is built from. The
 * peer hands a connection to Serve, which checks the engine's bytes in wire order and returns at
 * the first mismatch. Results go into fields guarded by one mutex, and the accessors read them
 * after waiting for a handled connection.
 */
#include "tests/account/login_server.h"

#include "engine/protocol/coding.h"
#include "engine/protocol/framing.h"

namespace nimbal::testing {

std::string Int(int32_t value) {
  std::string s;
  coding::PutInt32(&s, value);
  return s;
}

std::string Long(int64_t value) {
  std::string s;
  protocol::PutLongInteger(&s, value);
  return s;
}

std::string Counted(const std::string& text) {
  // The count includes the closing NUL: "ann" becomes 4, the three letters and the NUL.
  return Int(static_cast<int32_t>(text.size() + 1)) + text + '\0';
}

std::string Compressed(const std::string& plain) {
  protocol::PackedList list;
  if (!protocol::PackedList::Pack(1, plain, &list)) return {};
  return list.compressed;
}

namespace {

std::string KeyChoiceMessage(const std::string& key_choice) {
  // The explicit length keeps the NUL, which a plain conversion from the literal would drop: five
  // letters plus the NUL make 6.
  if (key_choice == "NOENC") return Int(6) + std::string("NOENC\0", 6);
  if (key_choice == "DEF") return Int(8) + std::string("DEFAULT\0", 8);
  return {};  // a private key's message is encrypted; the tests use the two above
}

bool IsLoginSuccess(int32_t status) { return status == 402 || status == 1000 || status == 0; }

}  // namespace

LoginServer::LoginServer(const transport::testing::TestCertificates& certificates,
                         LoginScript script, Exchange exchange)
    : script_(std::move(script)), exchange_(std::move(exchange)) {
  // The handler uses this object's other fields; peer_ is declared last, so it is destroyed before
  // them.
  peer_ = std::make_unique<transport::testing::ScriptedPeer>(
      transport::testing::ScriptedPeer::Tls(certificates), [this](PeerConnection& c) { Serve(c); });
}

bool LoginServer::Expect(PeerConnection& c, const std::string& expected, const char* step) {
  std::string got = c.Read(expected.size()).value_or("<connection ended>");
  if (got == expected) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  handshake_ = std::string("unexpected bytes at ") + step;
  return false;
}

void LoginServer::Serve(PeerConnection& c) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the initial "no connection", so an empty text means that a connection came and no
    // step has failed.
    handshake_.clear();
  }
  const LoginScript& s = script_;
  if (!Expect(c, Int(1) + Int(614) + Counted(s.user_name), "version and user name")) return;
  c.Write(Int(0));
  if (!Expect(c, Counted(s.password) + KeyChoiceMessage(s.key_choice), "password and key choice"))
    return;
  if (!Expect(c, s.re_register ? Int(0) : Counted(s.machine_random), "machine random number"))
    return;
  // Key check data that every key choice accepts: the default key's mark.
  c.Write(Int(8) + std::string("DEFAULT\0", 8) + Int(s.status));
  bool logged_in = IsLoginSuccess(s.status);
  if (s.re_register && s.status == 402) {
    if (!Expect(c, Int(607) + Counted(s.machine_random), "re-registration")) return;
    c.Write(Int(s.reregister_answer));
    // Here the second answer decides instead of the status, so the script's default 404 still runs
    // the exchange.
    logged_in = s.reregister_answer == 402 || s.reregister_answer == 404;
  }
  if (logged_in && exchange_) {
    exchange_(c);
    std::lock_guard<std::mutex> lock(mutex_);
    exchange_ran_ = true;
  }
  // Read before locking, because it waits for the engine to close. A refused log-in also gets
  // here, so its last bytes are kept too.
  std::string rest = c.ReadToEnd();
  std::lock_guard<std::mutex> lock(mutex_);
  after_ = std::move(rest);
}

std::string LoginServer::handshake() const {
  (void)peer_->WaitHandled(1);
  // Locked only after the wait: Serve needs this mutex to finish.
  std::lock_guard<std::mutex> lock(mutex_);
  return handshake_;
}

bool LoginServer::exchange_ran() const {
  (void)peer_->WaitHandled(1);
  std::lock_guard<std::mutex> lock(mutex_);
  return exchange_ran_;
}

std::string LoginServer::after_exchange() const {
  (void)peer_->WaitHandled(1);
  std::lock_guard<std::mutex> lock(mutex_);
  return after_;
}

}  // namespace nimbal::testing
