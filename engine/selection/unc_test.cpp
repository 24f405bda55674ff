/*
 * Runs share entries through parsing, reading from the registry, and connecting, and checks the
 * numbers and paths that come back. Parsed entries feed MappedDriveConnection, which picks the one
 * for a path, connects its share and lets go of it when destroyed. Registry values and share
 * connections are state outside the test objects, so the tests set a value before they check it
 * and cancel the connections they open.
 */
#include "engine/selection/unc.h"

#include "engine/entry/run_context.h"
#include "gtest/gtest.h"
#include "platform/shares.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {

// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function, local to these tests, and the link would fail.
std::string TestProgramFolder();

namespace {

TEST(ParseUncEntry, SplitsSixFields) {
  // Only the first five semicolons separate fields, so the sixth keeps its own: "pa;ss" stays
  // whole.
  UncEntry e = ParseUncEntry("Z:;\\\\files\\docs;1;ann;e;pa;ss");
  EXPECT_EQ(e.local_name, "Z:");
  EXPECT_EQ(e.remote_name, "\\\\files\\docs");
  EXPECT_EQ(e.use_credentials, 1);
  // The fourth and fifth fields are joined into the name: "ann" and "e" give "anne".
  EXPECT_EQ(e.user_name(), "anne");
  EXPECT_EQ(e.password, "pa;ss");  // all the text after the fifth ";"

  // The flag is not read as a number: "0" and an empty field give 0, while "yes" gives 1.
  EXPECT_EQ(ParseUncEntry("Z:;\\\\a\\b;0;u;;p").use_credentials, 0);
  EXPECT_EQ(ParseUncEntry("Z:;\\\\a\\b;;u;;p").use_credentials, 0);
  EXPECT_EQ(ParseUncEntry("Z:;\\\\a\\b;yes;u;;p").use_credentials, 1);

  // Fields that are absent come out as empty text or 0; a short entry is not refused.
  UncEntry short_entry = ParseUncEntry("Y:;\\\\a\\b");
  EXPECT_EQ(short_entry.local_name, "Y:");
  EXPECT_EQ(short_entry.remote_name, "\\\\a\\b");
  EXPECT_EQ(short_entry.use_credentials, 0);
  EXPECT_EQ(short_entry.password, "");
  // Without a semicolon the whole text is the local name, and 300 characters are cut to 259.
  EXPECT_EQ(ParseUncEntry(std::string(300, 'x')).local_name.size(), 259u);
}

TEST(ReadUncEntries, TheCountIsBoundedByTheEntriesThatExist) {
  ASSERT_TRUE(WriteRegistryValue("UNC1", "Z:;\\\\files\\docs;0;;;"));
  ASSERT_TRUE(WriteRegistryValue("UNC2", "Y:;\\\\files\\private;0;;;"));
  // A count far beyond the two stored entries must neither add empty entries nor size the result.
  ASSERT_TRUE(WriteRegistryValue("UNCCount", "2000000000"));
  std::vector<UncEntry> entries = ReadUncEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].local_name, "Y:");
  // The count also limits from below: with 1, the second entry is left out though it still exists.
  ASSERT_TRUE(WriteRegistryValue("UNCCount", "1"));
  EXPECT_EQ(ReadUncEntries().size(), 1u);
  for (const char* key : {"UNC1", "UNC2", "UNCCount"}) ASSERT_TRUE(WriteRegistryValue(key, ""));
}

TEST(ConnectRemote, AnswersTheShareTablesNumbersAndNeverTracesThePassword) {
  EXPECT_EQ(ConnectRemote("Z:", "\\\\files\\nowhere", 1, "ann", "pw"), 67);
  EXPECT_EQ(ConnectRemote("Z:", "\\\\files\\private", 1, "bob", "pw"), 1326);
  EXPECT_EQ(ConnectRemote("Z:", "\\\\files\\private", 0, "ann", "pw"), 1326);  // own credentials
  EXPECT_EQ(ConnectRemote("Z:", "\\\\files\\private", 1, "ann", "Sesame-42"), 0);
  // The first cancel ends the connection made just above; the second finds none, which puts the
  // 2250 looked for below into the trace.
  EXPECT_EQ(DisconnectRemote("\\\\files\\private"), 0);
  EXPECT_EQ(DisconnectRemote("\\\\files\\private"), platform::kErrorNotConnected);

  std::string trace = [&] {
    // Binary mode keeps the "\r\n" line ends that the searches below include.
    std::ifstream in(TestProgramFolder() + "/NimbalEann/ITraceFile.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  EXPECT_NE(trace.find(" szRemotename = \\\\files\\private \r\n"), std::string::npos);
  EXPECT_NE(trace.find(" username = ann \r\n"), std::string::npos);
  EXPECT_NE(trace.find(" Aflag = 1 \r\n"), std::string::npos);
  EXPECT_NE(trace.find("Return value from WNetAddConnection2 = 0 \r\n"), std::string::npos);
  EXPECT_NE(trace.find("Return value from WNetCancelConnection2 = 2250 \r\n"), std::string::npos);
  EXPECT_EQ(trace.find("Sesame-42"), std::string::npos);
}

TEST(ConnectRemote, ACredentialConflictIsRetriedOnceAndNotRecorded) {
  // Another user holds the share: the first attempt and the retry both meet
  // the conflict.
  ASSERT_EQ(platform::AddShareConnection("", "\\\\files\\docs", "carol", ""), 0);
  EXPECT_EQ(ConnectRemote("Z:", "\\\\files\\docs", 1, "dave", "pw"), 1219);

  // A known value is set first, so that finding "0" afterwards shows the conflict was not
  // recorded.
  ASSERT_TRUE(WriteRegistryValue("MappedDriveError", "0"));
  std::vector<UncEntry> entries = {ParseUncEntry("Z:;\\\\files\\docs;1;dave;;pw")};
  {
    MappedDriveConnection connection;
    EXPECT_EQ(connection.Connect(entries, "Z:\\Reports"), "");
  }
  EXPECT_EQ(ReadRegistryValue("MappedDriveError"), "0");
  // An answer of 0 shows carol's connection is still there: the destroyed object did not cancel a
  // share it had failed to connect.
  EXPECT_EQ(platform::CancelShareConnection("\\\\files\\docs"), 0);
}

TEST(MappedDriveConnection, ReadsThroughTheShareAndCancelsWhatItConnected) {
  std::vector<UncEntry> entries = {ParseUncEntry("Y:;\\\\files\\nowhere;0;;;"),
                                   ParseUncEntry("Z:;\\\\files\\docs;0;;;"),
                                   ParseUncEntry("Z:;\\\\files\\other;0;;;")};
  ASSERT_TRUE(WriteRegistryValue("MappedDriveError", "0"));
  {
    MappedDriveConnection connection;
    EXPECT_EQ(connection.Connect(entries, "z:\\Reports"), "");  // case matters
    // The matching local name is replaced by the remote one: "Z:" gives way to "\\files\docs" and
    // "\Reports" is kept. Of the two "Z:" entries the earlier one is used.
    EXPECT_EQ(connection.Connect(entries, "Z:\\Reports"), "\\\\files\\docs\\Reports");
    // The connection is held while the pair is processed.
    EXPECT_EQ(platform::AddShareConnection("", "\\\\files\\docs", "someone", ""), 1219);
  }
  // The inner scope has ended, so the destructor has already cancelled the share and nothing is
  // left to cancel.
  EXPECT_EQ(platform::CancelShareConnection("\\\\files\\docs"), platform::kErrorNotConnected);
  EXPECT_EQ(ReadRegistryValue("MappedDriveError"), "0");

  MappedDriveConnection failing;
  // Unlike the credential conflict, an unknown share is recorded: its error number replaces the
  // "0" as text.
  EXPECT_EQ(failing.Connect(entries, "Y:\\x"), "");
  EXPECT_EQ(ReadRegistryValue("MappedDriveError"), "67");
}

}  // namespace
}  // namespace nimbal
