// Where restored files go: names, checks of server paths, and the folders
// each restore mode makes, on real folders.
#include "engine/restore/restore_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/transport/testing/trace_sandbox.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

namespace tt = nimbal::transport::testing;
using nimbal::testing::TempDir;

[[maybe_unused]] auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new tt::TraceSandbox);

// The Windows form of a host path under drive C (mapped to "/").
std::string Win(const std::string& host) {
  std::string out = "C:" + host;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

TEST(RestorePaths, VersionGoesIntoTheFileNameOnly) {
  struct Case {
    const char* path;
    int version;
    const char* want;
  } cases[] = {
      {"C:\\Docs\\report.doc", 3, "C:\\Docs\\report.3.doc"},
      {"C:\\Docs\\README", 2, "C:\\Docs\\README.2"},
      {"C:\\my.docs\\README", 3, "C:\\my.docs\\README.3"},
      {"C:\\my.docs\\a.tar.gz", 4, "C:\\my.docs\\a.tar.4.gz"},
      {"C:\\Docs\\.profile", 5, "C:\\Docs\\.profile.5"},
      {"\\\\srv\\share\\x.txt", 1, "\\\\srv\\share\\x.1.txt"},
      // A ":" in a host file name is part of the name.
      {"C:\\Docs\\10:30 notes.txt", 2, "C:\\Docs\\10:30 notes.2.txt"},
      {"C:\\Docs\\a.b:c", 6, "C:\\Docs\\a.6.b:c"},
  };
  for (const Case& c : cases) EXPECT_EQ(VersionedPath(c.path, c.version), c.want) << c.path;
  EXPECT_EQ(FileNameOf("C:\\Docs\\report.doc"), "report.doc");
  EXPECT_EQ(FileNameOf("C:report.doc"), "report.doc");
  // Two files whose names differ before a ":" keep their own names.
  EXPECT_EQ(FileNameOf("C:\\Docs\\10:30 notes.txt"), "10:30 notes.txt");
  EXPECT_EQ(FileNameOf("C:\\Docs\\11:30 notes.txt"), "11:30 notes.txt");
}

TEST(RestorePaths, ServerPathsThatCouldLeaveTheirFoldersAreRefused) {
  for (const char* ok : {"C:\\Docs\\a.txt", "c:\\a", "\\\\srv\\share\\a.txt", "C:\\a b\\..x"}) {
    EXPECT_TRUE(IsSafeSourcePath(ok)) << ok;
  }
  for (const char* bad :
       {"", "a.txt", "C:", "C:\\", "C:a.txt", "C:\\Docs\\..\\..\\etc\\passwd", "C:\\.\\a",
        "C:\\Docs\\\\a", "C:\\Docs\\", "\\\\srv\\share", "\\\\srv\\..\\a", "\\Docs\\a",
        "C:\\Do\x01cs\\a", "C:\\Docs\\a\nb", "C:\\Docs\\a/../b", "..\\a"}) {
    EXPECT_FALSE(IsSafeSourcePath(bad)) << bad;
  }
}

TEST(RestorePaths, MirrorFoldersGoBelowAnExistingDestinationOnly) {
  TempDir dir;
  std::string folder;
  EXPECT_EQ(CreateMirrorFolders(Win(dir.path()), "C:\\Docs\\Sub\\report.doc", &folder),
            kFoldersCreated);
  EXPECT_EQ(folder, Win(dir.path()) + "\\C\\Docs\\Sub");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "C/Docs/Sub"));

  EXPECT_EQ(CreateMirrorFolders(Win(dir.path()) + "\\", "\\\\srv\\share\\d\\x", &folder),
            kFoldersCreated);
  EXPECT_EQ(folder, Win(dir.path()) + "\\srv\\share\\d");

  // The destination itself is not made.
  EXPECT_EQ(CreateMirrorFolders(Win(dir / "missing"), "C:\\Docs\\a.txt", &folder),
            kFoldersPathNotFound);
  EXPECT_FALSE(dir.Exists("missing"));
}

TEST(RestorePaths, RelativeFoldersNeedTheSourceUnderTheBaseFolder) {
  TempDir dir;
  std::string out = Win(dir / "out");
  ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
  std::string folder;
  EXPECT_EQ(CreateRelativeFolders(out, "C:\\Docs\\Sub\\a.txt", "C:\\Docs", &folder),
            kFoldersCreated);
  EXPECT_EQ(folder, out + "\\Sub");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out/Sub"));
  EXPECT_EQ(CreateRelativeFolders(out, "c:\\Docs\\b.txt", "C:\\Docs\\", &folder), kFoldersCreated);
  EXPECT_EQ(folder, out);
  EXPECT_EQ(CreateRelativeFolders(out, "C:\\Docs\\Sub\\a.txt", "\\", &folder), kFoldersCreated);
  EXPECT_EQ(folder, out + "\\C\\Docs\\Sub");

  // A prefix that is not a whole folder name, or another folder: no target.
  for (const char* source : {"C:\\DocsX\\a.txt", "C:\\Other\\a.txt", "C:\\Docs"}) {
    EXPECT_EQ(CreateRelativeFolders(out, source, "C:\\Docs", &folder), kFoldersNoTarget) << source;
  }
}

TEST(RestorePaths, FoldersBelowTheDestinationAreNeverMadeThroughALink) {
  TempDir dir;
  TempDir elsewhere;
  ASSERT_EQ(mkdir((dir / "C").c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "C/Docs").c_str()), 0);
  std::string folder;
  EXPECT_EQ(CreateMirrorFolders(Win(dir.path()), "C:\\Docs\\Sub\\a.txt", &folder),
            kFoldersPathNotFound);
  EXPECT_FALSE(elsewhere.Exists("Sub"));
}

TEST(RestorePaths, FolderPathMakesEveryFolderOfTheFile) {
  TempDir dir;
  EXPECT_EQ(CreateFolderPath(Win(dir / "a/b/c/file.txt")), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_FALSE(dir.Exists("a/b/c/file.txt"));
}

// Sets the process's time zone for one test and puts the old one back.
class ZoneOfTest {
 public:
  explicit ZoneOfTest(const char* zone) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneOfTest() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The list's times are local times of the zone in force, daylight saving as
// the zone decides for each date: around the changes of offset too, and in
// a zone whose offset changes by half an hour.
TEST(RestorePaths, ListTimeIsLocalTimeAndOtherTextsGiveNone) {
  struct Case {
    const char* zone;
    const char* text;
    bool twice;  // the clock shows this time twice that night: either instant
  };
  const Case cases[] = {
      {"UTC", "07-15-2008 14:03:09", false},
      {"Europe/Berlin", "07-15-2008 14:03:09", false},
      {"Europe/Berlin", "01-15-2008 14:03:09", false},
      {"Europe/Berlin", "03-30-2008 01:59:59", false},  // the last second before the jump
      {"Europe/Berlin", "03-30-2008 03:00:00", false},  // the first after it
      {"Europe/Berlin", "03-30-2008 02:30:00", false},  // skipped: no such local time
      {"Europe/Berlin", "10-26-2008 01:59:59", false},
      {"Europe/Berlin", "10-26-2008 02:30:00", true},
      {"Europe/Berlin", "10-26-2008 03:00:00", false},
      {"America/New_York", "11-02-2008 01:30:00", true},
      {"America/New_York", "12-31-1969 18:59:59", false},  // one second before the epoch
      {"Australia/Lord_Howe", "04-06-2008 01:45:00", true},
      {"Australia/Lord_Howe", "10-05-2008 02:15:00", false},
      {"Australia/Lord_Howe", "10-05-2008 02:45:00", false},
  };
  for (const Case& c : cases) {
    ZoneOfTest zone(c.zone);
    std::tm tm{};
    ASSERT_TRUE(strptime(c.text, "%m-%d-%Y %H:%M:%S", &tm)) << c.text;
    tm.tm_isdst = -1;
    const std::tm fields = tm;
    const std::time_t expected = std::mktime(&tm);
    std::optional<int64_t> t = FileTimeFromListText(c.text);
    ASSERT_TRUE(t) << c.zone << " " << c.text;
    const std::time_t got = static_cast<std::time_t>(platform::UnixSecondsFromFileTime(*t));
    if (!c.twice) {
      EXPECT_EQ(got, expected) << c.zone << " " << c.text;
      continue;
    }
    std::tm back{};
    ASSERT_TRUE(localtime_r(&got, &back));
    EXPECT_TRUE(back.tm_mday == fields.tm_mday && back.tm_hour == fields.tm_hour &&
                back.tm_min == fields.tm_min && back.tm_sec == fields.tm_sec)
        << c.zone << " " << c.text;
    EXPECT_LE(std::abs(static_cast<long long>(got - expected)), 3600) << c.zone << " " << c.text;
  }
  for (const char* bad : {"", "07-15-2008", "13-15-2008 14:03:09", "07-15-2008 24:00:00",
                          "7-15-2008 14:03:09", "aa-bb-cccc dd:ee:ff"}) {
    EXPECT_FALSE(FileTimeFromListText(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbal
