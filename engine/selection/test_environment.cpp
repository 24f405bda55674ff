// Every test of this binary runs with its own program folder and runtime
// folder, so traces and settings land in temporary folders, and with one
// share in the share table for the connection tests.
#include <cstdlib>
#include <memory>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

class SelectionTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    program_ = std::make_unique<testing::TempDir>();
    runtime_ = std::make_unique<testing::TempDir>();
    share_ = std::make_unique<testing::TempDir>();
    setenv("NIMBAL_PROGRAM_DIR", program_->path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    std::string shares =
        "//files/docs=" + share_->path() + ";//files/private=" + share_->path() + "|ann";
    setenv("NIMBAL_SHARES", shares.c_str(), 1);
    program_->Write("UserName.txt", "ann");
  }
  void TearDown() override {
    program_.reset();
    runtime_.reset();
    share_.reset();
  }

 private:
  std::unique_ptr<testing::TempDir> program_;
  std::unique_ptr<testing::TempDir> runtime_;
  std::unique_ptr<testing::TempDir> share_;
};

::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SelectionTestEnvironment);

}  // namespace

// The program folder of this test run, for tests that read what the engine wrote there.
std::string TestProgramFolder() { return std::getenv("NIMBAL_PROGRAM_DIR"); }

}  // namespace nimbal
