/*
 * Pins down how exclusion rules match paths and how their list files are read. The matching cases
 * fill one list of an ExclusionRules in memory and ask IsExcluded about literal paths, so they
 * need no disk. The loading case writes list files to a temporary folder, reads them with
 * LoadExclusionRules and feeds the result back to IsExcluded. Expected misses stand beside the
 * hits, because a rule that matches too much leaves files out of a backup.
 */
#include "engine/selection/exclusion_rules.h"

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using nimbal::testing::TempDir;

ExclusionRules FolderPatterns(std::vector<std::string> patterns) {
  ExclusionRules rules;
  rules.folder_patterns = std::move(patterns);
  return rules;
}

ExclusionRules FilePatterns(std::vector<std::string> patterns) {
  ExclusionRules rules;
  rules.file_patterns = std::move(patterns);
  return rules;
}

// Passes the whole path as the name too, so a wildcard pattern matches only if the code cuts out
// the last component itself.
bool FolderOut(const ExclusionRules& rules, const std::string& path) {
  return IsExcluded(path, path, rules, ItemKind::kFolder, true);
}

TEST(IsExcluded, PlainFolderPatternComparesWithoutTheDriveAndNotAtTheFirstCharacter) {
  ExclusionRules temp = FolderPatterns({"Temp"});
  EXPECT_TRUE(FolderOut(temp, "C:\\Temp"));        // equal once the drive is dropped
  EXPECT_TRUE(FolderOut(temp, "D:\\Work\\Temp"));  // occurs after the first character
  // Dropping "C:\" leaves "ATTEMPTS", where "TEMP" is found at index 2; the search starts at index
  // 1.
  EXPECT_TRUE(FolderOut(temp, "C:\\Attempts"));    // occurs inside a name
  EXPECT_FALSE(FolderOut(temp, "C:\\Temp\\Sub"));  // stands at the first character
  EXPECT_FALSE(FolderOut(temp, "C:\\Data"));
  // A walk of C:\ meets C:\Temp as a child and leaves it out.
  EXPECT_TRUE(IsExcluded("C:\\Temp", "Temp", temp, ItemKind::kFolder, true));
  // A pattern with a "\" is compared with the whole path.
  ExclusionRules with_drive = FolderPatterns({"c:\\data"});
  // Plain patterns ignore case: both sides become "C:\DATA" and are equal.
  EXPECT_TRUE(FolderOut(with_drive, "C:\\Data"));
  EXPECT_FALSE(FolderOut(with_drive, "D:\\Data"));
  // Folder rules do not touch files and file rules do not touch folders.
  EXPECT_FALSE(IsExcluded("C:\\Temp", "Temp", temp, ItemKind::kFile, true));
  EXPECT_FALSE(FolderOut(FilePatterns({"Temp"}), "C:\\Temp"));
}

TEST(IsExcluded, WildcardFolderPatternTestsTheLastComponentOfTheName) {
  ExclusionRules rules = FolderPatterns({"*.BAK"});
  EXPECT_TRUE(IsExcluded("C:\\Data\\old.bak", "old.bak", rules, ItemKind::kFolder, true));
  EXPECT_TRUE(FolderOut(rules, "C:\\Data\\old.bak"));
  // Only "new" is tested, so an ending on a parent folder does not count.
  EXPECT_FALSE(FolderOut(rules, "C:\\Data.bak\\new"));
}

TEST(IsExcluded, FilePatternsExactPathsAndPrefixes) {
  ExclusionRules plain = FilePatterns({"secret"});
  EXPECT_TRUE(IsExcluded("C:\\a\\my-secret.txt", "my-secret.txt", plain, ItemKind::kFile, true));
  EXPECT_TRUE(IsExcluded("C:\\secret\\a.txt", "a.txt", plain, ItemKind::kFile,
                         true));  // no drive stripping
  // With use_full_path unset the subject is just "a.txt", and the folder name is out of reach.
  EXPECT_FALSE(IsExcluded("C:\\secret\\a.txt", "a.txt", plain, ItemKind::kFile, false));

  ExclusionRules wild = FilePatterns({"*.tmp"});
  EXPECT_TRUE(IsExcluded("C:\\a\\x.TMP", "x.TMP", wild, ItemKind::kFile, true));
  EXPECT_FALSE(IsExcluded("C:\\a.tmp\\x.doc", "x.doc", wild, ItemKind::kFile, true));

  ExclusionRules exact;
  exact.file_paths = {"C:\\Data\\a.txt"};
  EXPECT_TRUE(IsExcluded("C:\\Data\\a.txt", "a.txt", exact, ItemKind::kFile, true));
  // Exact paths are compared byte for byte, unlike patterns and prefixes, so a difference in case
  // is a miss.
  EXPECT_FALSE(IsExcluded("c:\\data\\a.txt", "a.txt", exact, ItemKind::kFile, true));
  EXPECT_FALSE(IsExcluded("C:\\Data\\a.txt", "C:\\Data\\a.txt", exact, ItemKind::kFolder, true));

  ExclusionRules prefix;
  prefix.prefixes = {"c:\\windows"};
  EXPECT_TRUE(IsExcluded("C:\\Windows\\x.dll", "x.dll", prefix, ItemKind::kFile, true));
  EXPECT_TRUE(FolderOut(prefix, "C:\\WINDOWS\\System"));
  EXPECT_FALSE(IsExcluded("D:\\Windows\\x.dll", "x.dll", prefix, ItemKind::kFile, true));
  // The prefix is now held against "x.dll", which is shorter than "c:\windows" and cannot start
  // with it.
  EXPECT_FALSE(IsExcluded("C:\\Windows\\x.dll", "x.dll", prefix, ItemKind::kFile, false));
}

TEST(LoadExclusionRules, KeepsOnlyEnabledFlaggedLinesUpToTheFirstEmptyLine) {
  TempDir account;
  // This list has no flags: "C:\Temp|0" must survive whole, and the blank line must hide
  // "C:\After".
  account.Write("atbkupExcludelist.txt", "C:\\Windows\r\nC:\\Temp|0\r\n\r\nC:\\After\r\n");
  account.Write("atbkupExcludeFilePath.txt",
                "C:\\Data\\a.txt|0\r\nC:\\Data\\b.txt|1\r\nC:\\Data\\c.txt;1\r\n1\r\n");
  account.Write("atbkupExcludeFolder.txt", "Temp|1\r\n\r\nCache|1\r\n");
  account.Write("atbkupExcludeFile.txt", "*.tmp|1\n*.bak|2\n");
  // File names are appended directly to the folder, so it has to end in a separator.
  ExclusionRules rules = LoadExclusionRules(account.path() + "/");
  EXPECT_EQ(rules.prefixes, (std::vector<std::string>{"C:\\Windows", "C:\\Temp|0"}));
  // Any character may separate entry and flag, hence "c.txt;1" counts; the bare "1" leaves an
  // empty entry.
  EXPECT_EQ(rules.file_paths, (std::vector<std::string>{"C:\\Data\\b.txt", "C:\\Data\\c.txt", ""}));
  EXPECT_EQ(rules.folder_patterns, std::vector<std::string>{"Temp"});
  EXPECT_EQ(rules.file_patterns, std::vector<std::string>{"*.tmp"});

  // The disabled line excludes nothing, the enabled one exactly its file, and
  // an entry emptied by dropping its flag excludes nothing at all.
  EXPECT_FALSE(IsExcluded("C:\\Data\\a.txt", "a.txt", rules, ItemKind::kFile, true));
  EXPECT_TRUE(IsExcluded("C:\\Data\\b.txt", "b.txt", rules, ItemKind::kFile, true));
  ExclusionRules empty_pattern = FilePatterns({""});
  // Without the guard for empty patterns, an empty string would be found in every longer path and
  // exclude every such file.
  EXPECT_FALSE(IsExcluded("C:\\Data\\x.doc", "x.doc", empty_pattern, ItemKind::kFile, true));

  EXPECT_TRUE(LoadExclusionRules(account.path() + "/missing/").empty());
}

}  // namespace
}  // namespace nimbal
