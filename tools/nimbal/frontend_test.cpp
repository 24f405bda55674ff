// The front end's own files and texts: DLLInput.txt byte for byte, the
// listing it reads, the progress line and the configuration.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tools/nimbal/context.h"
#include "tools/nimbal/engine_run.h"

namespace nimbal::cli {
namespace {

// The smallest account the tests need. The key and the proxy are left at their defaults, which the
// expected texts below rely on.
Settings Account() {
  Settings s;
  s.server = "127.0.0.1";
  s.port = "5001";
  s.user = "ann";
  s.machine = "12345";
  return s;
}

// Each shifted character moves up by three, so "ann" becomes "dqq", "pw" becomes "sz" and the
// default key DEF becomes "GHI". The four empty lines at the end are the unset proxy host, port,
// user and password.
TEST(DllInput, AccountLinesAreShiftedAndEveryLineEndsInCrLf) {
  Secrets secrets;
  secrets.password = "pw";
  EXPECT_EQ(DllInputText(Account(), secrets),
            "127.0.0.1\r\n5001\r\ndqq\r\nsz\r\nGHI\r\n12345\r\n0\r\n0\r\n\r\n\r\n\r\n\r\n");

  // The list mode 2 and two zeros must land between the machine line and the proxy lines.
  InputExtras set_list;
  set_list.backup_set_numbers = true;
  EXPECT_EQ(DllInputText(Account(), secrets, set_list),
            "127.0.0.1\r\n5001\r\ndqq\r\nsz\r\nGHI\r\n12345\r\n2\r\n0\r\n0\r\n"
            "0\r\n0\r\n\r\n\r\n\r\n\r\n");
}

// The marker PRIVATE must not appear in the output: the line holds "n", the shifted "k". The proxy
// values and the extra line stay unshifted.
TEST(DllInput, APrivateKeyAndAProxyTakeTheirLines) {
  Settings s = Account();
  s.key = "PRIVATE";
  s.proxy_use = 1;
  s.proxy_type = 2;
  s.proxy_host = "10.0.0.1";
  s.proxy_port = "1080";
  s.proxy_user = "bob";
  Secrets secrets;
  secrets.password = "pw";
  secrets.private_key = "k";
  secrets.proxy_password = "pp";
  InputExtras extra;
  extra.with_extra_line = true;
  extra.extra_line = "C:\\a.txt";
  EXPECT_EQ(DllInputText(s, secrets, extra),
            "127.0.0.1\r\n5001\r\ndqq\r\nsz\r\nn\r\n12345\r\n1\r\n2\r\n10.0.0.1\r\n1080\r\nbob\r\n"
            "pp\r\nC:\\a.txt\r\n");
}

// The middle line "0" has no slashes and must vanish without disturbing the records around it.
TEST(Listing, RecordsAreSplitAndPathsMatchWholeComponents) {
  std::vector<RemoteFile> files = ParseRemoteListing(
      "C:\\data\\a.txt/3/1500/07-15-2008 14:03:09/\r\n"
      "0\r\n"
      "C:\\data2\\b.txt/1/0/01-02-2020 00:00:00/\r\n");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "C:\\data\\a.txt");
  EXPECT_EQ(files[0].version, "3");
  EXPECT_EQ(files[0].size, 1500);
  EXPECT_EQ(files[0].time, "07-15-2008 14:03:09");
  EXPECT_TRUE(PathIsUnder(files[0].path, "C:\\data"));
  EXPECT_TRUE(PathIsUnder(files[0].path, "C:\\data\\a.txt"));
  // "C:\data" is a plain text prefix of this path, yet not a folder above it.
  EXPECT_FALSE(PathIsUnder(files[1].path, "C:\\data"));
  EXPECT_TRUE(PathIsUnder(files[1].path, "C:\\"));
}

// 1048576 of 10485760 bytes is exactly 10%.
TEST(ProgressLine, FieldsAreReadFromTheEnd) {
  EXPECT_EQ(FormatProgressLine("<C:\\x\\a.doc><C:\\x\\a.doc><1048576><00:03:12><512 Kb/sec>"
                               "<10485760>",
                               200),
            "10%  1.0 MiB of 10.0 MiB  512 Kb/sec  00:03:12 left  /x/a.doc");
  // A path that holds the field marks is still shown whole.
  EXPECT_EQ(FormatProgressLine("<C:\\<a>.txt><C:\\<a>.txt><5><00:00:01><0 Kb/sec><10>", 200),
            "50%  5 B of 10 B  0 Kb/sec  00:00:01 left  /<a>.txt");
  // Only three figures follow the paths, so one path is used up as a field and no pair is left.
  EXPECT_EQ(FormatProgressLine("<a><a><1><2><3>", 200), "");
  EXPECT_EQ(FormatProgressLine("", 200), "");
  // The full text is longer than ten characters and must be cut to the given width.
  EXPECT_EQ(FormatProgressLine("<a><a><1><00:00:00><0 Kb/sec><1>", 10).size(), 10u);
  // Figures out of range (a damaged file) give a share between 0 and 100.
  EXPECT_EQ(FormatProgressLine("<a><a><99999999999999999999><x><y><1048576>", 200).substr(0, 6),
            "100%  ");
  // The first figure is half of the second, but a hundred times it does not fit in 64 bits.
  EXPECT_EQ(FormatProgressLine("<a><a><4611686018427387903><x><y><9223372036854775806>", 200)
                .substr(0, 5),
            "50%  ");
  EXPECT_EQ(FormatProgressLine("<a><a><-5><x><y><10>", 200).substr(0, 4), "0%  ");
}

// Formatting and parsing are checked against each other, so the test does not fix the layout of
// the file.
TEST(Configuration, WhatIsWrittenIsReadBack) {
  Settings s = Account();
  s.excludes = {"*.tmp", "/home/ann/cache"};
  s.selection = {"/home/ann/docs"};
  s.bandwidth = 40;
  Settings read;
  std::string error;
  ASSERT_TRUE(ParseSettings(FormatSettings(s), &read, &error)) << error;
  EXPECT_EQ(read.server, s.server);
  EXPECT_EQ(read.excludes, s.excludes);
  EXPECT_EQ(read.selection, s.selection);
  EXPECT_EQ(read.bandwidth, 40);

  // In turn: no equals sign, an unknown name, a value that is no number, and a key that is not
  // accepted.
  for (const char* bad : {"server 1.2.3.4\n", "colour = red\n", "bandwidth = lots\n",
                          "key = PLAIN\n"}) {
    Settings ignored;
    EXPECT_FALSE(ParseSettings(bad, &ignored, &error)) << bad;
  }
}

// CheckSecretText returns the reason for a refusal, so a value here means the text was refused.
TEST(Secrets, OnlyTextThatSurvivesTheShiftedLineIsTaken) {
  EXPECT_FALSE(CheckSecretText("p", "correct horse \xc3\xa9").has_value());
  EXPECT_TRUE(CheckSecretText("p", "").has_value());
  EXPECT_TRUE(CheckSecretText("p", "a\nb").has_value());
  EXPECT_TRUE(CheckSecretText("p", "a\x07").has_value());  // shifted, a line feed
  EXPECT_TRUE(CheckSecretText("p", "\xfd").has_value());   // shifted, a NUL
  EXPECT_TRUE(CheckSecretText("p", std::string(256, 'x')).has_value());
}

}  // namespace
}  // namespace nimbal::cli
