// NimbalEClient started as its caller starts it.
#include <filesystem>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "tests/testing/process.h"

namespace nimbal {
namespace {

using nimbal::testing::Program;
using nimbal::testing::RunProcess;
using nimbal::testing::TempDir;

class EngineProcess : public ::testing::Test {
 protected:
  std::map<std::string, std::string> Env() {
    return {{"NIMBAL_PROGRAM_DIR", program_.path()}, {"XDG_RUNTIME_DIR", runtime_.path()}};
  }
  int FilesIn(const std::string& dir) {
    int n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      (void)e;
      ++n;
    }
    return n;
  }
  TempDir program_;
  TempDir exchange_;
  TempDir runtime_;
};

TEST_F(EngineProcess, CommandTextsWithoutAHandlerRunNothingAndExitWithZero) {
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
