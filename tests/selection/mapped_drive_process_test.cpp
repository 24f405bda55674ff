// Command 8: the stored details of a mapped drive, tried once.
#include "tests/selection/selection_fixture.h"

namespace nimbal {
namespace {

class MappedDriveCheck : public SelectionProcessTest {
 protected:
  void SetUp() override {
    SelectionProcessTest::SetUp();
    // Two shares in one string, separated by ";". The name after "|" is the user the share
    // accepts, so \\files\private takes ann and refuses bob; the entry for \\files\open names no
    // user.
    shares_ = "//files/private=" + share_.path() + "|ann;//files/open=" + share_.path();
  }
  // The five lines stand in a fixed order: drive, share, flag, user, password. The flag is written
  // as it is, the others through ShiftText().
  void WriteInput(const std::string& remote, const std::string& use_credentials,
                  const std::string& user, const std::string& password) {
    WriteAccount("DLLInput.txt", Lines({ShiftText("Z:"), ShiftText(remote), use_credentials,
                                        ShiftText(user), ShiftText(password)}));
  }
  testing::TempDir share_;
};

TEST_F(MappedDriveCheck, AnswersZeroWhenTheShareAcceptsTheDetails) {
  WriteInput("\\\\files\\private", "1", "ann", "Open-Sesame");
  Run(8);
  EXPECT_EQ(Account("DLLOutput.txt"), "0\r\n");
  std::string trace = Trace();
  EXPECT_TRUE(Has(trace, " szRemotename = \\\\files\\private \r\n"));
  EXPECT_TRUE(Has(trace, "WNetCancelConnection2 connection verification = 0 \r\n"));
  EXPECT_TRUE(Has(trace, "Return value from WNetCancelConnection2 = 0 \r\n"));
  EXPECT_FALSE(Has(trace, "Open-Sesame"));
}

TEST_F(MappedDriveCheck, AnswersTheSystemsErrorNumberOtherwise) {
  struct Case {
    const char* remote;
    const char* use_credentials;
    const char* user;
    const char* expected;
  };
  // In the second case ann is named in the input, but the flag 0 selects the caller's own
  // credentials, so her name does not count and the share refuses.
  const Case cases[] = {
      {"\\\\files\\private", "1", "bob", "1326\r\n"},  // refused user
      {"\\\\files\\private", "0", "ann", "1326\r\n"},  // own credentials, not ann
      {"\\\\files\\unknown", "1", "ann", "67\r\n"},    // no such share
  };
  for (const Case& c : cases) {
    WriteInput(c.remote, c.use_credentials, c.user, "pw");
    Run(8);
    // The error number is the answer in the file; the process itself still exits with 0, as Run()
    // demands.
    EXPECT_EQ(Account("DLLOutput.txt"), c.expected) << c.remote << " " << c.user;
  }
}

}  // namespace
}  // namespace nimbal
