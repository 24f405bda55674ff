/*
 * Drives connectToServer against a scripted TLS peer on the local machine and compares the bytes
 * exchanged, the returned code and EncryptionKeyMode with fixed expectations. A handshake test
 * installs its peer script first and then calls Run, which builds a fresh client and engine, logs
 * in, disconnects and, when the peer accepted a connection, waits for it. That order matters
 * because Login takes the port from the current peer and the checks after Run read variables the
 * script has filled. EncryptionKeyMode lives outside the fixture and outlasts a test, so it is put
 * back to -1 where its value is checked. The last test needs no peer and feeds codes straight into
 * ReportSessionResult.
 */
#include "engine/session/session_manager.h"

#include <string>

#include "engine/entry/run_context.h"
#include "engine/protocol/coding.h"
#include "engine/session/session_result.h"
#include "engine/transport/testing/scripted_peer.h"
#include "engine/transport/testing/test_pki.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using transport::testing::PeerConnection;
using transport::testing::ScriptedPeer;

// Registered during static initialisation because gtest wants environments added before the tests
// start; gtest owns the object, so nothing here deletes it.
static auto* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new transport::testing::TraceSandbox);

// The four bytes come from the engine's own coding, so a change of byte order there would move
// both sides of these tests together and go unnoticed here.
std::string Int(int32_t v) {
  std::string s;
  coding::PutInt32(&s, v);
  return s;
}

// The count includes the closing zero byte: "ann" becomes the number 4 followed by four bytes,
// eight in all.
std::string Counted(const std::string& text) { return Int(static_cast<int32_t>(text.size() + 1)) + text + '\0'; }

// The user name encrypted under a private key, as the server stores it.
std::string KeyCheckFor(const std::string& key, const std::string& user) {
  CBlockCipher cipher;
  // Without this call the default key would encrypt the name, and such data opens under whatever
  // key is set, so the wrong-passphrase rows would prove nothing.
  cipher.SetKey(key, CBlockCipher::kKeyBits);
  CipherBuffer out;
  size_t n = 0;
  cipher.EncryptBlockAES(user.data(), user.size(), &out, &n);
  // The length is passed explicitly because encrypted bytes may contain zeros, which would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(out.get()), n);
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = transport::testing::MakeTestCertificates(dir_.path(), {"localhost", "127.0.0.1"});
    EncryptionKeyMode = -1;
  }
  LoginParameters Login(const std::string& key = "DEF") {
    LoginParameters p;
    p.user_name = "ann";
    p.password = "secret";
    p.key_choice = key;
    p.machine_random = "12345";
    p.host = "127.0.0.1";
    // The port is read at call time, so peer_ must already hold the peer of the current case.
    p.port = peer_ ? peer_->port_text() : "1";
    return p;
  }
  // One log-in from start to end. Client, cipher and engine are new for each call, while session_
  // is kept, so its state carries over between several runs in one test.
  int32_t Run(const LoginParameters& login, int32_t re_register = 0, bool port_ip = false) {
    protocol::CProtocolClient client;
    client.SetCertificateFolder(dir_.path());
    CBlockCipher cipher;
    CTransferEngine engine(&client, &cipher);
    if (port_ip) session_.EnableGetPortIP();
    int32_t r = session_.connectToServer(client, engine, login, re_register);
    // Disconnecting comes before waiting because a script may read until the connection closes;
    // the other way round, both sides would wait for each other. The wait is skipped when no
    // connection was accepted, as with refused texts.
    client.Disconnect();
    if (peer_ && peer_->accepted() > 0) peer_->WaitHandled(1);
    return r;
  }
  // The handshake up to the key-choice message, checked byte for byte.
  static bool ReadLoginStart(PeerConnection& c, const std::string& key_message) {
    // For "ann" this part is 4 + 4 + 8 = 16 bytes. The peer answers 0 before it reads the
    // password.
    std::string expected = Int(1) + Int(614) + Counted("ann");
    if (c.Read(expected.size()) != expected) return false;
    c.Write(Int(0));
    // With the default key this is 11 + 12 + 10 = 33 bytes: the counted password, the key message
    // and the counted machine number.
    std::string rest = Counted("secret") + key_message + Counted("12345");
    // A short or failed read yields an empty optional, which never equals the text, so it counts
    // as a mismatch.
    return c.Read(rest.size()) == rest;
  }
  // Members are destroyed in reverse order, so the peer goes away before the certificates and the
  // folder that holds them.
  nimbal::testing::TempDir dir_;
  transport::testing::TestCertificates certs_;
  std::unique_ptr<ScriptedPeer> peer_;
  CSessionManager session_;
};

TEST_F(SessionTest, AddressQueryReadsPortAndAddress) {
  std::string received;
  peer_ = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [&](PeerConnection& c) {
    // The 16 bytes are two numbers and the counted name. A failed read becomes empty text and
    // fails the comparison below instead of touching an empty optional.
    received = c.Read(4 + 4 + 8).value_or("");
    // The address has eight characters and the count 9 includes its zero byte. The explicit 9
    // keeps that byte in the string; the address handed out later is without it.
    c.Write(Int(5001) + Int(9) + std::string("10.1.2.3\0", 9));
  });
  EXPECT_EQ(Run(Login(), 0, true), 0);
  EXPECT_EQ(received, Int(1) + Int(612) + Counted("ann"));
  int32_t port = 0;
  std::string address;
  session_.GetPortAndAddress(&port, &address);
  EXPECT_EQ(port, 5001);
  EXPECT_EQ(address, "10.1.2.3");
}

TEST_F(SessionTest, AddressQueryAnsweredMinus40ReadsNoAddress) {
  peer_ = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [&](PeerConnection& c) {
    (void)c.Read(16);
    // Nothing follows the code, so a client that went on to read an address would not find one.
    c.Write(Int(-40));
  });
  EXPECT_EQ(Run(Login(), 0, true), -40);
}

// The mode becomes 0 only where "DEF" meets the check data "DEFAULT", and it stays 0 even when the
// status then refuses the password. "NOENC", or an empty check, leaves it at -1.
TEST_F(SessionTest, KeyChoicesAndKeyChecks) {
  const std::string private_check = KeyCheckFor("my passphrase", "ann");
  struct Case {
    const char* name;
    std::string key;
    std::string key_message;
    std::string check_data;
    int32_t status;
    int32_t expected;
    int expected_mode;
  } cases[] = {
      {"default key", "DEF", Int(8) + std::string("DEFAULT\0", 8), "DEFAULT", 402, 402, 0},
      {"no encryption", "NOENC", Int(6) + std::string("NOENC\0", 6), "DEFAULT", 402, 402, -1},
      {"no check data", "DEF", Int(8) + std::string("DEFAULT\0", 8), "", 402, 402, -1},
      {"server refuses the password", "DEF", Int(8) + std::string("DEFAULT\0", 8), "DEFAULT", -403,
       -403, 0},
      {"account state passes through", "NOENC", Int(6) + std::string("NOENC\0", 6), "", -507,
       -507, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so without this reset the 0 from one row would leak
    // into the next.
    EncryptionKeyMode = -1;
    // Starting at false makes a row fail if its script never runs.
    bool start_ok = false;
    peer_ = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [&](PeerConnection& conn) {
      start_ok = ReadLoginStart(conn, c.key_message);
      // Check data is counted without a zero byte, so "DEFAULT" goes out with 7 here although the
      // client's key message counts 8. An empty check is just the number 0, followed directly by
      // the status.
      conn.Write(Int(static_cast<int32_t>(c.check_data.size())) + c.check_data + Int(c.status));
    });
    EXPECT_EQ(Run(Login(c.key)), c.expected);
    EXPECT_TRUE(start_ok);
    EXPECT_EQ(EncryptionKeyMode, c.expected_mode);
  }
}

// -404 has two causes here: the data does not decrypt under the key, or it decrypts to a name that
// differs, if only in case. The last row shows that "DEFAULT" typed as a key is a private key,
// unlike "DEF", yet passes when the server sends that word as check data.
TEST_F(SessionTest, PrivateKeyOpensTheKeyCheckOrAnswersMinus404) {
  const std::string check = KeyCheckFor("my passphrase", "ann");
  const std::string check_other_case = KeyCheckFor("my passphrase", "Ann");
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    int32_t expected;
  } cases[] = {
      {"right passphrase", "my passphrase", check, 402},
      {"wrong passphrase", "not my passphrase", check, -404},
      {"user name in another case", "my passphrase", check_other_case, -404},
      {"DEFAULT as a private key with default check data", "DEFAULT", "DEFAULT", 402},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key_message;
    peer_ = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [&](PeerConnection& conn) {
      std::string head = Int(1) + Int(614) + Counted("ann");
      (void)conn.Read(head.size());
      conn.Write(Int(0));
      (void)conn.Read(Counted("secret").size());
      // The script takes the message length from the wire. A failed read is replaced by four zero
      // bytes, which decode to 0, so the message stays empty and the assertion after the run stops
      // the test.
      int32_t n = coding::DecodeInt32(conn.Read(4).value_or(std::string(4, '\0')).data());
      key_message = conn.Read(static_cast<size_t>(n)).value_or("");
      (void)conn.Read(Counted("12345").size());
      conn.Write(Int(static_cast<int32_t>(c.data.size())) + c.data + Int(402));
    });
    EXPECT_EQ(Run(Login(c.key)), c.expected);
    // The key-choice message is the user name under the private key and a
    // zero byte: it opens with the same key.
    ASSERT_FALSE(key_message.empty());
    EXPECT_EQ(key_message.back(), '\0');
    CBlockCipher opener;
    opener.SetKey(c.key, CBlockCipher::kKeyBits);
    CipherBuffer plain;
    size_t n = 0;
    // The last byte is the closing zero, not part of the encrypted text, so it is left out.
    opener.DecryptBlockAES(key_message.data(), key_message.size() - 1, &plain, &n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.get()), n), "ann");
  }
}

TEST_F(SessionTest, ReRegistrationSends607AndTurns404Into402) {
  std::string tail;
  peer_ = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [&](PeerConnection& conn) {
    std::string head = Int(1) + Int(614) + Counted("ann");
    (void)conn.Read(head.size());
    conn.Write(Int(0));
    // On re-registration the machine number is first sent empty, as a bare 0 without a zero byte;
    // Counted("") would give a count of 1 and one byte.
    std::string rest = Counted("secret") + Int(8) + std::string("DEFAULT\0", 8) + Int(0);
    (void)conn.Read(rest.size());
    conn.Write(Int(7) + "DEFAULT" + Int(402));
    // 4 bytes for 607 and 10 for the counted "12345". The real machine number travels only after
    // the 402.
    tail = conn.Read(4 + 10).value_or("");
    // The client confirms this 404 with 444 and reports 402 to its caller.
    conn.Write(Int(404));
    tail += conn.Read(4).value_or("");
  });
  EXPECT_EQ(Run(Login(), 1), 402);
  EXPECT_EQ(tail, Int(607) + Counted("12345") + Int(444));
}

TEST_F(SessionTest, ReRegistrationWithAFailedKeyCheckNeverSends607) {
  // The server accepts the password (402); only the key check can stop the
  // machine binding from moving to this machine.
  struct Case {
    const char* name;
    std::string key;
    std::string check_data;
    int32_t expected;
  } cases[] = {
      {"no key check data", "DEF", "", -401},
      {"wrong passphrase", "not my passphrase", KeyCheckFor("my passphrase", "ann"), -404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker tells a script that never got to its last read from one that read nothing, which
    // is the result wanted.
    std::string after_status = "<not read>";
    peer_ = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [&](PeerConnection& conn) {
      std::string head = Int(1) + Int(614) + Counted("ann");
      (void)conn.Read(head.size());
      conn.Write(Int(0));
      (void)conn.Read(Counted("secret").size());
      int32_t n = coding::DecodeInt32(conn.Read(4).value_or(std::string(4, '\0')).data());
      (void)conn.Read(static_cast<size_t>(n) + 4);  // key message, empty machine number
      conn.Write(Int(static_cast<int32_t>(c.check_data.size())) + c.check_data + Int(402));
      // Whatever the engine sends before it closes the connection.
      after_status = conn.ReadToEnd();
    });
    // An empty check gives -401 here, although the same reply lets an ordinary log-in through with
    // 402.
    EXPECT_EQ(Run(Login(c.key), 1), c.expected);
    EXPECT_EQ(after_status, "");
  }
}

TEST_F(SessionTest, OverlongTextsAreRefusedBeforeAnythingIsSent) {
  peer_ = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [&](PeerConnection&) {});
  LoginParameters long_user = Login();
  // One character over the limit of 49; the password below is one over its 51.
  long_user.user_name = std::string(50, 'u');
  EXPECT_EQ(Run(long_user), -401);
  LoginParameters long_password = Login();
  long_password.password = std::string(52, 'p');
  EXPECT_EQ(Run(long_password), -403);
  // No connection was accepted, which shows that both texts were refused before dialling.
  EXPECT_EQ(peer_->accepted(), 0);
}

TEST_F(SessionTest, KeyCheckDataLongerThanItsFieldIsAFailedRead) {
  peer_ = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [&](PeerConnection& conn) {
    ASSERT_TRUE(ReadLoginStart(conn, Int(8) + std::string("DEFAULT\0", 8)));
    // 100 is one more than kMaxKeyCheckLength. The data is complete and the status good, so only
    // the length can cause the -1.
    conn.Write(Int(100) + std::string(100, 'x') + Int(402));
  });
  EXPECT_EQ(Run(Login()), -1);
}

TEST_F(SessionTest, ResultReportNormalisesSuccessAndPassesFailuresThrough) {
  nimbal::testing::TempDir out;
  protocol::CProtocolClient client;
  struct Case {
    int32_t code;
    int32_t expected;
    const char* file;  // what the result file holds, "" for none
  } cases[] = {{0, 402, ""}, {402, 402, ""}, {1000, 402, ""}, {-403, -403, "-403\r\n"},
               {-12010, -12010, "-12010\r\n"}, {-999, -999, "-999\r\n"}};
  for (const Case& c : cases) {
    std::string path = out.path() + "/DLLOutput.txt";
    // Removes the previous row's file, so that a row expecting none cannot find an old one and a
    // failure has to write its own.
    unlink(path.c_str());
    EXPECT_EQ(ReportSessionResult(session_, client, "ann", "pw", path, c.code), c.expected);
    EXPECT_EQ(out.Read("DLLOutput.txt"), c.file) << c.code;
  }
  std::string trace = transport::testing::TraceSandbox::TraceText();
  // The trace holds the lines of all rows together. The leading spaces and the trailing " \r\n"
  // come from Trace, not from the format texts in the report.
  EXPECT_NE(trace.find("  Athentification Success:ReturnNo= 1000 \r\n"), std::string::npos);
  EXPECT_NE(trace.find("  User entered Password is wrong \r\n"), std::string::npos);
  EXPECT_NE(trace.find("  Athentification failure:ErrNo= -999 \r\n"), std::string::npos);
  EXPECT_NE(trace.find("  Athentification failure wrote file:ErrNo= -999 \r\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbal
