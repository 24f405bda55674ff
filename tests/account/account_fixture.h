// The caller's side of an account command: a program folder with
// UserName.txt, an exchange folder with DLLInput.txt, a test certificate
// authority, and the real NimbalEClient started on them.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/entry/run_context.h"
#include "engine/transport/testing/test_pki.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "tests/account/login_server.h"
#include "tests/testing/process.h"
#include "tests/testing/reference_server.h"

namespace nimbal::testing {

class AccountCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ =
        transport::testing::MakeTestCertificates(certs_dir_.path(), {"localhost", "127.0.0.1"});
    program_.Write("UserName.txt", "ann");
    // The engine trusts the root of its own folder.
    std::filesystem::copy_file(certs_.root_cert_file, program_ / "rootcert.pem");
  }

  void WriteInput(const std::string& port, const InputLines& in = {}) {
    exchange_.Write("DLLInput.txt", InputText(port, in));
  }

  // Starts the engine with the command and this test's exchange folder.
  ProcessResult RunEngine(int command) {
    // The fixed waits whole: these tests see what a caller sees of them.
    ProcessResult r =
        RunNimbalEClient(std::to_string(command) + "<" + exchange_.path() + ">",
                         EngineEnv(program_.path(), runtime_.path(), {}, "100"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
  }

  std::unique_ptr<LoginServer> Server(LoginServer::Exchange exchange, LoginScript script = {}) {
    return std::make_unique<LoginServer>(certs_, std::move(script), std::move(exchange));
  }

  std::string Output() { return exchange_.Read("DLLOutput.txt"); }
  std::string Account(const std::string& name) { return program_.Read("NimbalEann/" + name); }
  std::string Trace() { return Account("ITraceFile.txt"); }
  std::string EventLog() { return Account("NimbalELog/Backup_Restore_log.log"); }
  std::string ConnectionLog() { return Account("NimbalELog/Connection_log.log"); }
  bool Traced(const std::string& text) { return Trace().find(text) != std::string::npos; }

  // The names of the session logs of the account.
  std::vector<std::string> SessionLogs() {
    std::vector<std::string> names;
    DIR* d = opendir((program_ / "NimbalEann/Session").c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
  }

  TempDir program_;
  TempDir exchange_;
  TempDir runtime_;
  TempDir certs_dir_;
  transport::testing::TestCertificates certs_;
};

// The log lines of a text with their time stamps "[ MM-DD-YYYY HH:MM:SS ]"
// replaced by "[ NOW ]", so tests compare whole lines.
inline std::string WithoutTimes(std::string text) {
  static const std::string kMarker = "[ ";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(kMarker, pos);
    if (at == std::string::npos || at + 2 + 19 + 2 > text.size() || text[at + 4] != '-' ||
        text[at + 7] != '-' || text.compare(at + 21, 2, " ]") != 0) {
      if (at == std::string::npos) break;
      out += text.substr(pos, at + 2 - pos);
      pos = at + 2;
      continue;
    }
    out += text.substr(pos, at - pos) + "[ NOW ]";
    pos = at + 23;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace nimbal::testing
