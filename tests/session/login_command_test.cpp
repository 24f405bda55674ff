// Command 12 run as the caller runs it: the real engine process, an exchange
// folder, and a scripted server on loopback TLS.
#include <filesystem>
#include <regex>

#include "engine/entry/run_context.h"
#include "engine/protocol/coding.h"
#include "engine/transport/testing/proxy_process.h"
#include "engine/transport/testing/scripted_peer.h"
#include "engine/transport/testing/test_pki.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"

namespace nimbal {
namespace {

using nimbal::testing::Program;
using nimbal::testing::RunProcess;
using nimbal::testing::TempDir;
using transport::testing::PeerConnection;
using transport::testing::ScriptedPeer;

// Expected requests and scripted answers are both built with the coder from the protocol headers,
// so a test can compare or send whole byte strings.
std::string Int(int32_t v) {
  std::string s;
  coding::PutInt32(&s, v);
  return s;
}

// The count includes the closing zero byte: "ann" becomes Int(4) followed by the four bytes a, n,
// n, 0.
std::string Counted(const std::string& text) {
  return Int(static_cast<int32_t>(text.size() + 1)) + text + '\0';
}

// A test writes DLLInput.txt, runs the engine to its end, then reads what it left in the folders.
// The folders last for the whole test, so a second run in one test still finds the first run's
// output files.
class LoginCommand : public ::testing::Test {
 protected:
  // The name "old" differs from the "ann" that the tests log in with, so a rewritten UserName.txt
  // can be told from an untouched one.
  void SetUp() override {
    certs_ = transport::testing::MakeTestCertificates(certs_dir_.path(), {"localhost", "127.0.0.1"});
    program_.Write("UserName.txt", "old");
    std::filesystem::copy_file(certs_.root_cert_file, program_ / "rootcert.pem");
  }

  void WriteInput(const std::string& port, int use_proxy = 0, int proxy_type = 0,
                  const std::string& proxy_port = "", const std::string& proxy_user = "",
                  const std::string& proxy_password = "") {
    // There are always twelve lines; without a proxy its values are 0 or empty but keep their
    // places. The user name, password and key choice go through ShiftText, while the proxy's user
    // and password are written as they are.
    std::string lines = "127.0.0.1\r\n" + port + "\r\n" + ShiftText("ann") + "\r\n" +
                        ShiftText("secret") + "\r\n" + ShiftText("DEF") + "\r\n12345\r\n" +
                        std::to_string(use_proxy) + "\r\n" + std::to_string(proxy_type) +
                        "\r\n127.0.0.1\r\n" + proxy_port + "\r\n" + proxy_user + "\r\n" +
                        proxy_password + "\r\n";
    exchange_.Write("DLLInput.txt", lines);
  }

  // The start folder is deliberately not the program folder, so a file looked up relative to the
  // current directory is not found by accident.
  testing::ProcessResult RunEngine() {
    return RunProcess({Program("NimbalEClient"), "12<" + exchange_.path() + ">"},
                      {{"NIMBAL_PROGRAM_DIR", program_.path()},
                       {"XDG_RUNTIME_DIR", runtime_.path()}},
                      working_.path());
  }

  // A server that answers the address query with the given port value.
  std::unique_ptr<ScriptedPeer> AddressServer(int32_t port_value, std::string* received) {
    // The handler copies the `received` pointer, not the string, so the caller's string must
    // outlive the server; the tests declare it first.
    return std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_), [=](PeerConnection& c) {
      *received = c.Read(16).value_or("");
      // The refusal is a lone number with no address after it.
      if (port_value == -40) {
        c.Write(Int(-40));
      } else {
        // The length 9 is the eight characters of the address plus its zero byte. Passing it to
        // the string constructor keeps that zero, which a plain C string conversion would drop.
        c.Write(Int(port_value) + Int(9) + std::string("10.1.2.3\0", 9));
      }
    });
  }

  std::string Trace() { return program_.Read("NimbalEann/ITraceFile.txt"); }

  TempDir program_;
  TempDir working_;  // the folder the engine is started in
  TempDir exchange_;
  TempDir runtime_;
  TempDir certs_dir_;
  transport::testing::TestCertificates certs_;
};

TEST_F(LoginCommand, SuccessWritesBothResultFilesAndTheUserName) {
  std::string received;
  auto server = AddressServer(5001, &received);
  WriteInput(server->port_text());
  testing::ProcessResult r = RunEngine();
  EXPECT_EQ(r.exit_code, 0);
  // This is exactly the 16 bytes the server reads: three four-byte integers (1, 612 and the count
  // 4) and "ann" with its zero.
  EXPECT_EQ(received, Int(1) + Int(612) + Counted("ann"));
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "402\r\n");
  EXPECT_EQ(exchange_.Read("DLLOutput1.txt"), "5001\r\n10.1.2.3\r\n");
  EXPECT_EQ(program_.Read("UserName.txt"), "ann");
  std::string trace = Trace();
  // Spelling and spacing are part of the expected text, including doubled and trailing blanks.
  for (const char* line : {"Calling Connection to the server", "Return from  connectToServer = 0 ",
                           "Return from  GetPortIP = 0", "Athentification Success:ReturnNo= 402",
                           "Return number sucess2 = 402 "}) {
    // A line must start the trace or follow a newline, then carry a time such as 12:34:56.789, two
    // blanks, the text, a blank and CR LF. The inner replace puts a backslash before regex
    // metacharacters, so the listed text is matched literally.
    EXPECT_TRUE(std::regex_search(trace, std::regex(R"((^|\n)\d\d:\d\d:\d\d\.\d{3}  )" +
                                                     std::regex_replace(line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                                     " \r\n")))
        << line << "\n" << trace;
  }
}

TEST_F(LoginCommand, NoServerForTheUserWritesMinus40Only) {
  std::string received;
  auto server = AddressServer(-40, &received);
  WriteInput(server->port_text());
  RunEngine();
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "-40\r\n");
  // The exchange folder is new for each test, so a missing file means this run wrote no address.
  EXPECT_FALSE(exchange_.Exists("DLLOutput1.txt"));
  EXPECT_NE(Trace().find("Return number NO SERVER or PORT= -40 "), std::string::npos);
}

TEST_F(LoginCommand, UnreachableServerAndBrokenExchangeAreReportedAsFailures) {
  // Nothing listens on this port, so the failure comes from connecting, before any request is
  // sent.
  uint16_t closed = transport::testing::PickFreeLoopbackPort();
  WriteInput(std::to_string(closed));
  RunEngine();
  std::string code = exchange_.Read("DLLOutput.txt");
  // Either code is accepted for a failed connection.
  EXPECT_TRUE(code == "-416\r\n" || code == "1\r\n") << code;
  EXPECT_FALSE(exchange_.Exists("DLLOutput1.txt"));

  // A server that closes the connection before it answers.
  auto server = std::make_unique<ScriptedPeer>(ScriptedPeer::Tls(certs_),
                                               [](PeerConnection& c) { (void)c.Read(16); });
  WriteInput(server->port_text());
  RunEngine();
  // The first run's result was still in the folder; -1 is neither of the codes accepted there, so
  // it must come from this run.
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "-1\r\n");
}

TEST_F(LoginCommand, TheTrustedRootIsReadFromTheProgramFolderOnly) {
  std::string received;
  auto server = AddressServer(5001, &received);
  WriteInput(server->port_text());
  // A root in the folder the engine was started in is not trusted, and
  // without one in the program folder no connection is attempted.
  std::filesystem::rename(program_ / "rootcert.pem", working_ / "rootcert.pem");
  RunEngine();
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "1\r\n");
  // Zero accepted connections rules out an engine that connects first and gives up only at the
  // certificate check.
  EXPECT_EQ(server->accepted(), 0);
}

TEST_F(LoginCommand, ThroughHttpAndSocksProxies) {
  std::string received;
  auto server = AddressServer(5001, &received);
  {
    TempDir proxy_dir;
    auto http = transport::testing::ProxyProcess::StartHttp(proxy_dir.path(), server->port());
    // Proxy type 1 selects HTTP here; type 2 below selects SOCKS5.
    WriteInput(server->port_text(), 1, 1, http.port_text());
    RunEngine();
    EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "402\r\n");
  }
  {
    auto socks = transport::testing::ProxyProcess::StartSocks5("pu", "pp");
    WriteInput(server->port_text(), 1, 2, socks.port_text(), "pu", "pp");
    // The HTTP run left the same "402" behind. Without this removal, a SOCKS run that wrote
    // nothing would still pass.
    unlink((exchange_ / "DLLOutput.txt").c_str());
    RunEngine();
    EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "402\r\n");
    // No removal is needed this time, because the expected code differs from the 402 already in
    // the file.
    WriteInput(server->port_text(), 1, 2, socks.port_text(), "pu", "wrong");
    RunEngine();
    EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "-12009\r\n");
    EXPECT_NE(Trace().find("Proxy authorisation failed"), std::string::npos);
  }
  // With no proxy listening, the code is -12010, distinct from the -12009 of a proxy that answers
  // but rejects the password.
  WriteInput(server->port_text(), 1, 2,
             std::to_string(transport::testing::PickFreeLoopbackPort()));
  RunEngine();
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "-12010\r\n");
}

TEST_F(LoginCommand, AFreshProgramFolderLogsIn) {
  // Undoes the file that SetUp wrote, so the engine has no earlier user name to read.
  unlink((program_ / "UserName.txt").c_str());
  std::string received;
  auto server = AddressServer(5001, &received);
  WriteInput(server->port_text());
  RunEngine();
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "402\r\n");
  EXPECT_EQ(program_.Read("UserName.txt"), "ann");
  EXPECT_NE(Trace().find("Return number sucess2 = 402 "), std::string::npos);
  // The account folder is NimbalE followed by the user name, as in NimbalEann; a bare NimbalE
  // would be a folder made for an empty name.
  EXPECT_FALSE(program_.Exists("NimbalE"));
}

}  // namespace
}  // namespace nimbal
