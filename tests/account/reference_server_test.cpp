// The account commands against the reference server, started as its
// operator starts it: the engine and the server agree on every exchange.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/account/account_fixture.h"

namespace nimbal::testing {
namespace {

class ReferenceServer : public AccountCommandTest {
 protected:
  void SetUp() override {
    AccountCommandTest::SetUp();
    if (!ReferenceServerProcess::Built()) GTEST_SKIP() << "nimbal-server is not built";
    ASSERT_NO_FATAL_FAILURE(server_.Init());
    ASSERT_NO_FATAL_FAILURE(server_.AddAccount("ann", "secret"));
    // The server's root is the one the engine trusts.
    std::filesystem::remove(program_ / "rootcert.pem");
    std::filesystem::copy_file(server_.RootCertFile(), program_ / "rootcert.pem");
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    port_ = server_.port_text();
  }

  int Admin(const std::vector<std::string>& args) { return server_.Admin(args); }

  ProcessResult Run(int command, const InputLines& in) {
    WriteInput(port_, in);
    std::filesystem::remove(exchange_ / "DLLOutput.txt");
    return RunEngine(command);
  }

  ReferenceServerProcess server_;
  const TempDir& server_dir_ = server_.dir();
  std::string port_;
};

TEST_F(ReferenceServer, AnEmptyAccountThroughEveryCommand) {
  InputLines in;
  Run(9, in);  // the first log-in registers this machine
  EXPECT_EQ(Output(), "0\r\n");

  Run(7, in);
  EXPECT_EQ(Output(), "0\r\n");
  EXPECT_EQ(exchange_.Read("DLLOutput1.txt"), "5368709120\r\n");

  Run(11, in);
  EXPECT_EQ(Output(), "-412\r\n");
  EXPECT_EQ(exchange_.Read("Orvanefile.txt"), "0\r\n");

  InputLines set = in;
  set.backup_set_numbers = true;
  set.extra1 = 2;
  Run(2, set);
  EXPECT_EQ(Output(), "-412\r\n");

  InputLines versions = in;
  versions.with_extra_line = true;
  versions.extra_line = "C:\\Data\\a.txt";
  Run(4, versions);
  EXPECT_EQ(Output(), "-412\r\n");

  exchange_.Write("InputDelete.txt", "C:\\Data\\a.txt\r\n");
  Run(6, versions);
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_NE(EventLog().find("[DELETED FILES : 1] \r\n"), std::string::npos);

  // Another machine takes the account over; the first one is refused then.
  InputLines other = in;
  other.machine_random = "67890";
  Run(9, other);
  EXPECT_EQ(Output(), "-505\r\n");
  Run(5, other);
  EXPECT_EQ(Output(), "402\r\n");
  Run(9, other);
  EXPECT_EQ(Output(), "0\r\n");
  Run(9, in);
  EXPECT_EQ(Output(), "-505\r\n");

  InputLines wrong = in;
  wrong.password = "wrong";
  Run(9, wrong);
  EXPECT_EQ(Output(), "-403\r\n");
}

}  // namespace
}  // namespace nimbal::testing
