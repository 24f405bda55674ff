#include "engine/selection/unlisted_items.h"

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

}  // namespace
}  // namespace nimbal
