// NimbalEClient started as its caller starts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "engine/transport/testing/test_pki.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"

namespace nimbal {
namespace {

using nimbal::testing::Program;
using nimbal::testing::RunProcess;
using nimbal::testing::TempDir;

// Starts NimbalEClient as a process and checks its exit status, its output and the files it
// leaves. The fixture gives each test a program folder and a runtime folder, passed through the
// environment, and an exchange folder, which a command text names between angle brackets. The
// later tests run a process in the background and use WaitFor to hold back a signal until that
// process has reached the wanted state.
class EngineProcess : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"NIMBAL_PROGRAM_DIR", program_.path()}, {"XDG_RUNTIME_DIR", runtime_.path()}};
  }
  int FilesIn(const std::string& dir) {
    int n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      (void)e;
      // Folders count as well as files, so a result of 0 means that not even an empty folder was
      // made.
      ++n;
    }
    return n;
  }
  TempDir program_;
  TempDir exchange_;
  TempDir runtime_;
};

TEST_F(EngineProcess, CommandTextsWithoutAHandlerRunNothingAndExitWithZero) {
  // The list covers no argument at all, numbers, a negative one, plain words, a folder after a
  // number, a missing number and empty arguments.
  std::vector<std::vector<std::string>> lines = {
      {}, {"0"}, {"14"}, {"-1"}, {"abc"}, {"99<" + exchange_.path() + ">"}, {"<x>"}, {"", ""}};
  for (const auto& args : lines) {
    std::vector<std::string> argv = {Program("NimbalEClient")};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessResult r = RunProcess(argv, Env());
    EXPECT_EQ(r.exit_code, 0) << (args.empty() ? "(none)" : args[0]);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(FilesIn(exchange_.path()), 0);
  EXPECT_EQ(FilesIn(program_.path()), 0);
}

}  // namespace
}  // namespace nimbal

namespace nimbal {
namespace {

bool WaitFor(const std::function<bool()>& done, int timeout_ms = 20000) {
  // Only the pauses count towards the limit: 20000 ms allow 1000 checks 20 ms apart, and time
  // spent inside done() comes on top. The check after the loop catches a condition met during the
  // last pause.
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (done()) return true;
    usleep(20000);
  }
  return done();
}

TEST_F(EngineProcess, AFatalSignalEndsTheProcessWithMinusOne) {
  // The engine waits for a server that accepts and never answers; a fatal
  // signal then reaches the process-wide guard.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system choose a free one; getsockname then fills it in for
  // DLLInput.txt.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  program_.Write("UserName.txt", "ann");
  exchange_.Write("DLLInput.txt", "127.0.0.1\r\n" + std::to_string(ntohs(addr.sin_port)) + "\r\n");
  TempDir certs;
  transport::testing::TestCertificates made =
      transport::testing::MakeTestCertificates(certs.path(), {"127.0.0.1"});
  // Goes into the program folder that Env() names, beside UserName.txt.
  std::filesystem::copy_file(made.root_cert_file, program_ / "rootcert.pem");
  nimbal::testing::BackgroundProcess engine(
      {Program("NimbalEClient"), "12<" + exchange_.path() + ">"}, exchange_ / "stdout.txt", Env(),
      certs.path());
  int accepted = -1;
  ASSERT_TRUE(WaitFor([&] {
    pollfd p = {listener, POLLIN, 0};
    // A poll with timeout 0 keeps accept from blocking, so WaitFor can still give up when the
    // engine does not connect.
    if (poll(&p, 1, 0) == 1) accepted = accept(listener, nullptr, nullptr);
    return accepted >= 0;
  }));
  // Sent after the connection was accepted, so the engine is past its start and busy with the
  // server.
  engine.Signal(SIGSEGV);
  // An exit status keeps the low 8 bits, so -1 is seen as 255.
  EXPECT_EQ(engine.Wait(), 255);
  // Kept open until the engine has ended; closing it earlier would end the engine's wait by
  // another way than the signal.
  close(accepted);
  close(listener);
}

TEST_F(EngineProcess, TheViewerPrintsTheEnginesTraceLines) {
  nimbal::testing::BackgroundProcess viewer({Program("nimbal-debuglog")}, exchange_ / "viewer.txt",
                                            Env());
  // The viewer is ready once its channel exists.
  ASSERT_TRUE(WaitFor([&] {
    // The engine is run again on each check, because a run that ends before the viewer listens may
    // leave no line in its output.
    return RunProcess({Program("NimbalEClient"), "10"}, Env()).exit_code == 0 &&
           exchange_.Read("viewer.txt").find("Entered API_COMPARE_SYNC") != std::string::npos;
  }));
  viewer.Signal(SIGTERM);
  EXPECT_EQ(viewer.Wait(), 0);
  std::string out = exchange_.Read("viewer.txt");
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"((^|\n)\d+: \d\d:\d\d:\d\d\.\d{3}  Entered API_COMPARE_SYNC\n)")))
      << out;
}

}  // namespace
}  // namespace nimbal
