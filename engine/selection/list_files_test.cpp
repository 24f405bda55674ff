/*
 * Pins down the exact text and lookup rules that list lines depend on: how a server record is
 * rewritten, how paths are hashed and found in a set, where reading a list stops, and which size
 * and time a file entry line carries. The reader tests write real files into a temporary folder
 * and read them back. The entry line tests share a fixture that fixes the time zone, because the
 * formatted times are local ones.
 */
#include "engine/selection/list_files.h"

#include <cstdlib>
#include <ctime>

#include "engine/logging/trace.h"
#include "engine/selection/path_set.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using nimbal::testing::TempDir;

// Each separator that is not found leaves its field empty and the text whole. "A/B" gives A, then
// no second "/", so B stays in the remainder and is appended after two slashes: "A//B". Only the
// first "|" after the third slash is dropped, which is why "E|F" keeps its own.
TEST(TransformServerRecord, KeepsPathSizeAndTimeAndJoinsTheLastField) {
  const std::pair<const char*, const char*> cases[] = {
      {"A/B/C/D|E", "A/C/DE"},
      {"A/B/C/D", "A/C/D"},
      {"0", "//0"},
      {"", "//"},
      {"C:\\Data\\a.txt/3/1536/03-10-2008 09:05:07|", "C:\\Data\\a.txt/1536/03-10-2008 09:05:07"},
      {"A/B/C/D|E|F", "A/C/DE|F"},
      {"A/B", "A//B"},
  };
  for (const auto& [record, expected] : cases) {
    EXPECT_EQ(TransformServerRecord(record), expected) << record;
  }
}

// The bytes \x80 count as -128, so ten of them sum to -1280 and leave -256, not 768. PathSet
// relies on this range when it turns a hash into a bucket index.
TEST(PathHash, SumsSignedBytesAndKeepsTheSignOfTheRemainder) {
  EXPECT_EQ(PathHash(""), 0);
  EXPECT_EQ(PathHash("A"), 65);
  EXPECT_EQ(PathHash("C:\\A"), (67 + 58 + 92 + 65) % 1024);
  EXPECT_EQ(PathHash(std::string(20, 'z')), (20 * 122) % 1024);
  EXPECT_EQ(PathHash("\xff"), -1);                               // signed bytes
  EXPECT_EQ(PathHash(std::string(10, '\x80')), -(1280 % 1024));  // negative sum
}

TEST(PathSet, FindsExactlyItsMembers) {
  PathSet set;
  set.Insert(ToUpperAscii("C:\\Data\\a.txt/1/01-01-2020 00:00:00"));
  set.Insert("AB");
  // Both texts sum to 131, so only the comparison inside the bucket tells them apart.
  set.Insert("BA");  // same hash, same bucket
  // A repeated member must not raise the size, hence three below.
  set.Insert("AB");
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set.Contains("C:\\DATA\\A.TXT/1/01-01-2020 00:00:00"));
  EXPECT_TRUE(set.Contains("BA"));
  EXPECT_FALSE(set.Contains("C:\\Data\\a.txt/1/01-01-2020 00:00:00"));  // members are upper case
  EXPECT_FALSE(set.Contains("AA"));
  EXPECT_EQ(ToUpperAscii("c:\\d\xe9j\xe0/x"), "C:\\D\xe9J\xe0/X");  // only ASCII letters change
}

TEST(ReadListFile, StopsAtTheFirstEmptyLineAndKeepsWhatWasRead) {
  TempDir dir;
  // Mixes both kinds of line break. The bare "\r\n" after "0" becomes an empty line once its
  // carriage return is stripped, so "C:\c" is never reached.
  dir.Write("list.txt", "C:\\a\r\n1\r\nC:\\b\n0\r\n\r\nC:\\c\r\n1\r\n");
  std::vector<std::string> list{"kept"};
  ReadListFile(dir / "list.txt", &list);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "C:\\a", "1", "C:\\b", "0"}));

  dir.Write("last.txt", "x\r\ny");  // a last line without a line break counts
  std::vector<std::string> last;
  ReadListFile(dir / "last.txt", &last);
  EXPECT_EQ(last, (std::vector<std::string>{"x", "y"}));

  std::vector<std::string> missing{"kept"};
  ReadListFile(dir / "missing.txt", &missing);
  EXPECT_EQ(missing, std::vector<std::string>{"kept"});
}

// Each line is over three times the 65536-byte read chunk, so the reader has to refill several
// times within a line and carry leftover text into the next one. The lines hold no separators, so
// the transformation only puts "//" in front.
TEST(ReadListFile, ReadsLinesLongerThanOneBuffer) {
  TempDir dir;
  std::string long_line(200000, 'x');
  std::string text;
  for (int i = 0; i < 3; ++i) text += long_line + std::to_string(i) + "\r\n";
  dir.Write("long.txt", text);
  std::vector<std::string> list;
  ReadServerFileList(dir / "long.txt", &list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], "//" + long_line + "2");
}

// Sets the zone to UTC for each test and puts the earlier setting back afterwards, so other tests
// in the same process are not affected.
class FileEntryLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer from getenv. A separate
    // flag tells an unset variable from an empty one.
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz != nullptr ? tz : "";
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library has to be told to read TZ again after it is restored.
    tzset();
  }
  std::string saved_tz_;
  bool had_tz_ = false;
};

TEST_F(FileEntryLine, CarriesSizeAndLastWriteTime) {
  platform::FileInfo info;
  info.size = 1536;
  info.last_write_time = platform::FileTimeFromUnix(1205139907, 0);  // 2008-03-10 09:05:07 UTC
  info.creation_time = platform::FileTimeFromUnix(0, 0);
  EXPECT_EQ(FormatFileEntryLine("C:\\Data\\notes.txt", info),
            "C:\\Data\\notes.txt/1536/03-10-2008 09:05:07");
  // Larger than 32 bits can hold, so a narrowed size would show up here.
  info.size = 5000000000ULL;
  EXPECT_EQ(FormatFileEntryLine("C:\\big", info), "C:\\big/5000000000/03-10-2008 09:05:07");
}

TEST_F(FileEntryLine, TimesAreTwoDigitFieldsWithAFourDigitYear) {
  // Runs from 1900 to 2100, including negative times. The step of 37 days, 1 hour, 1 minute and 1
  // second makes every field change.
  for (int64_t t = -2208988800LL; t < 4102444800LL; t += 86400LL * 37 + 3661) {
    std::time_t tt = static_cast<std::time_t>(t);
    struct tm u;
    gmtime_r(&tt, &u);
    char expected[32];
    std::strftime(expected, sizeof(expected), "%m-%d-%Y %H:%M:%S", &u);
    ASSERT_EQ(FormatTimeText(tt), expected) << t;
  }
}

TEST_F(FileEntryLine, FileWrittenBefore1980CarriesItsCreationTime) {
  platform::FileInfo info;
  info.creation_time = platform::FileTimeFromUnix(1205139907, 0);
  info.last_write_time = platform::FileTimeFromUnix(315532800, 0);  // 1980-01-01
  EXPECT_EQ(EntryTime(info), info.creation_time);
  info.last_write_time = platform::FileTimeFromUnix(283996800, 0);  // 1979-01-01
  EXPECT_EQ(FormatFileEntryLine("C:\\old", info), "C:\\old/0/03-10-2008 09:05:07");
  // 10 February 1980 06:00 UTC lies past the limit: its own time stays.
  info.last_write_time = platform::FileTimeFromUnix(319010400, 0);
  // 06:00 is about six minutes past the limit, so the high half equals the limit exactly; only a
  // smaller value switches to the creation time.
  EXPECT_EQ(EntryTime(info), info.last_write_time);
}

}  // namespace
}  // namespace nimbal
