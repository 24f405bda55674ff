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
    if (!std::filesystem::exists(Program("nimbal-server"))) {
      GTEST_SKIP() << "nimbal-server is not built";
    }
    server_dir_.Write("password.txt", "secret\n");
    ASSERT_EQ(Admin({"init", server_dir_.path()}), 0);
    // A cheap password hash: every log-in of a test verifies it.
    server_dir_.Write("server.conf", "password_iterations = 1000\n");
    ASSERT_EQ(Admin({"account", "add", server_dir_.path(), "ann", "--quota", "5G",
                     "--password-file", server_dir_ / "password.txt"}),
              0);
    // The server's root is the one the engine trusts.
    std::filesystem::remove(program_ / "rootcert.pem");
    std::filesystem::copy_file(server_dir_ / "rootcert.pem", program_ / "rootcert.pem");
    Start();
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  int Admin(std::vector<std::string> args) {
    args.insert(args.begin(), Program("nimbal-server"));
    ProcessResult r = RunProcess(args);
    return r.exit_code;
  }

  void Start() {
    // Only async-signal-safe calls between fork and exec: the test has threads.
    std::string log = server_dir_ / "server.log";
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd, 0);
    std::vector<std::string> argv = {Program("nimbal-server"), "run", server_dir_.path(),
                                     "--listen", "127.0.0.1:0"};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(log_fd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(log_fd);
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string text = server_dir_.Read("server.log");
      size_t at = text.find("listening on 127.0.0.1:");
      if (at != std::string::npos) port_ = std::to_string(std::atoi(text.c_str() + at + 23));
    }
    ASSERT_FALSE(port_.empty()) << server_dir_.Read("server.log");
  }

  ProcessResult Run(int command, const InputLines& in) {
    WriteInput(port_, in);
    std::filesystem::remove(exchange_ / "DLLOutput.txt");
    return RunEngine(command);
  }

  TempDir server_dir_;
  pid_t pid_ = -1;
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
