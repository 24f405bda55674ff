#include "engine/selection/unlisted_items.h"

#include <filesystem>
#include <string>
#include <vector>

#include "engine/logging/folders.h"
#include "engine/logging/session_logs.h"
#include "engine/selection/folder_walk.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

TEST(UnlistedItems, TheNextBackupLogsEveryItemAsNotBackedUp) {
  EXPECT_EQ(CheckListableName("plain name.txt"), NameFault::kListable);
  EXPECT_EQ(CheckListableName("a\nb"), NameFault::kLineBreak);
  EXPECT_EQ(CheckListableName("a\rb"), NameFault::kLineBreak);
  EXPECT_EQ(CheckListableName("a\\b"), NameFault::kBackslash);
  EXPECT_EQ(CheckListableName("tab\there"), NameFault::kControl);
  EXPECT_EQ(CheckListableName("esc\x1b[31m"), NameFault::kControl);
  EXPECT_EQ(CheckListableName("del\x7f"), NameFault::kControl);
  EXPECT_EQ(CheckListableName("caf\xc3\xa9 \xf0\x9f\x98\x80"), NameFault::kListable);
  EXPECT_EQ(CheckListableName("a*b?c"), NameFault::kListable);

  const std::string account = GetAccountFolder("ann");
  UnlistedItems items;
  items.Add("C:\\Data", "bad\nname.txt", NameFault::kLineBreak, false);
  items.Add("C:\\Data", "back\\slash", NameFault::kBackslash, true);
  ASSERT_TRUE(items.Store(account));

  CSessionLogs logs;
  logs.OpenSessionLog("Backup ", "ann");
  EXPECT_EQ(LogUnlistedItems(logs, account), 2);
  std::string path = logs.session_log_path();
  logs.CloseLogs();
  std::string text = platform::ReadWholeFile(path).value_or("");
  EXPECT_NE(text.find("NOT SUCCESS:[ Error : The file name holds a line break; the file is not "
                      "backed up ]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Not backed up]  C:\\Data\\bad<LF>name.txt  \r\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("folder name holds a backslash; nothing in it is backed up ]"),
            std::string::npos);

  // A run that left nothing out removes the report.
  ASSERT_TRUE(UnlistedItems().Store(account));
  CSessionLogs none;
  EXPECT_EQ(LogUnlistedItems(none, account), 0);
}

TEST(FolderWalk, KernelFileSystemsAreNeverWalked) {
  ExclusionRules exclusions;
  ExclusionMarker excluded;
  WalkRules rules;
  rules.exclusions = &exclusions;
  rules.excluded = &excluded;
  for (const char* folder : {"C:\\proc\\self", "C:\\sys\\kernel", "C:\\dev"}) {
    std::vector<std::string> lines;
    WalkFolder(folder, "", &lines, rules);
    EXPECT_TRUE(lines.empty()) << folder << ": " << lines.size() << " lines, " << lines[0];
  }
}

// A folder given with its closing separator, as a whole drive is (C:\), has
// children named with one separator: a doubled one is an empty component,
// and a restore refuses such a path.
TEST(FolderWalk, AFolderGivenWithItsSeparatorNamesItsChildrenWithOne) {
  testing::TempDir dir;
  dir.Write("sub/inner.txt", "x");
  dir.Write("top.txt", "y");
  const std::string physical = platform::ToWindowsPath(dir.path()).value() + "\\";
  ExclusionRules exclusions;
  ExclusionMarker excluded;
  WalkRules rules;
  rules.exclusions = &exclusions;
  rules.excluded = &excluded;
  std::vector<std::string> lines;
  WalkFolder("E:\\", physical, &lines, rules);
  ASSERT_EQ(lines.size(), 2u);
  std::string all;
  for (const std::string& line : lines) all += line + "|";
  EXPECT_NE(all.find("E:\\top.txt"), std::string::npos) << all;
  EXPECT_NE(all.find("E:\\sub\\inner.txt"), std::string::npos) << all;
  EXPECT_EQ(all.find("\\\\"), std::string::npos) << all;
}

// The walk of a folder with its lines joined, for looking up paths.
struct Walked {
  std::string lines;
  size_t count = 0;
};
Walked Walk(const std::string& host_folder, UnlistedItems* unlisted) {
  ExclusionRules exclusions;
  ExclusionMarker excluded;
  WalkRules rules;
  rules.exclusions = &exclusions;
  rules.excluded = &excluded;
  rules.unlisted = unlisted;
  std::vector<std::string> lines;
  WalkFolder(platform::ToWindowsPath(host_folder).value(), "", &lines, rules);
  Walked w;
  for (const std::string& line : lines) w.lines += line + "|";
  w.count = lines.size();
  return w;
}

// Links are followed, but a folder of the selection is listed under its own
// path even when a link to it is met first, and a link that leads nowhere
// or in a circle is no file to report.
TEST(FolderWalk, AFolderIsListedUnderItsOwnPathThoughALinkToItComesFirst) {
  testing::TempDir dir;
  testing::TempDir outside;
  dir.Write("a.txt", "1");
  dir.Write("deep/real/r.txt", "22");
  outside.Write("o.txt", "333");
  // "alias" sits one level above the folder it leads to: a walk that entered
  // it first would find "deep/real" visited and drop its own path.
  std::filesystem::create_directory_symlink(dir / "deep/real", dir / "alias");
  std::filesystem::create_directory_symlink(dir.path(), dir / "deep/up");
  std::filesystem::create_directory_symlink(outside.path(), dir / "outside");
  std::filesystem::create_symlink(dir / "none", dir / "dangling");
  std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
  std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
  UnlistedItems unlisted;
  Walked w = Walk(dir.path(), &unlisted);
  const std::string base = platform::ToWindowsPath(dir.path()).value();
  EXPECT_NE(w.lines.find(base + "\\deep\\real\\r.txt/2/"), std::string::npos) << w.lines;
  EXPECT_NE(w.lines.find(base + "\\outside\\o.txt/3/"), std::string::npos) << w.lines;
  EXPECT_NE(w.lines.find(base + "\\a.txt/1/"), std::string::npos) << w.lines;
  EXPECT_EQ(w.count, 3u) << w.lines;
  EXPECT_EQ(unlisted.count(), 0u);
}

// A folder that is there but cannot be listed (here: its path is longer
// than the system takes) is named as not backed up, not passed over.
TEST(FolderWalk, AFolderThatCannotBeListedIsNamedAsNotBackedUp) {
  testing::TempDir dir;
  dir.Write("near.txt", "n");
  ASSERT_GT(dir.WriteDeep("", 4200, "far.txt", "f"), 0);
  const std::string component(200, 'D');

  UnlistedItems unlisted;
  Walked w = Walk(dir.path(), &unlisted);
  EXPECT_NE(w.lines.find("near.txt"), std::string::npos) << w.lines;
  EXPECT_EQ(w.lines.find("far.txt"), std::string::npos);
  ASSERT_EQ(unlisted.count(), 1u);

  const std::string account = GetAccountFolder("ann");
  ASSERT_TRUE(unlisted.Store(account));
  CSessionLogs logs;
  logs.OpenSessionLog("Backup ", "ann");
  EXPECT_EQ(LogUnlistedItems(logs, account), 1);
  const std::string path = logs.session_log_path();
  logs.CloseLogs();
  const std::string text = platform::ReadWholeFile(path).value_or("");
  EXPECT_NE(text.find("Error : The folder's path is too long to be read; nothing in it is backed "
                      "up ]"),
            std::string::npos)
      << text.substr(0, 300);
  EXPECT_NE(text.find("[Not backed up]  " + platform::ToWindowsPath(dir.path()).value() + "\\" +
                      component),
            std::string::npos);
  ASSERT_TRUE(UnlistedItems().Store(account));
}

}  // namespace
}  // namespace nimbal
