// Where restored files go: names, checks of server paths, and the folders
// each restore mode makes, on real folders.
#include "engine/restore/restore_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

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

TEST(RestorePaths, ListTimeIsLocalTimeAndOtherTextsGiveNone) {
  std::tm tm{};
  tm.tm_year = 2008 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 15;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  std::optional<int64_t> t = FileTimeFromListText("07-15-2008 14:03:09");
  ASSERT_TRUE(t);
  EXPECT_EQ(platform::UnixSecondsFromFileTime(*t), static_cast<int64_t>(std::mktime(&tm)));
  for (const char* bad : {"", "07-15-2008", "13-15-2008 14:03:09", "07-15-2008 24:00:00",
                          "7-15-2008 14:03:09", "aa-bb-cccc dd:ee:ff"}) {
    EXPECT_FALSE(FileTimeFromListText(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbal
