/*
 * Checks how the automatic selection parses flags, loads its lists and matches paths. The loading
 * tests write small files with CRLF line ends into a temporary folder and read them back through
 * one helper, so a file that a test does not write is absent. The parsing and matching tests work
 * on literals alone.
 */
#include "engine/selection/auto_selection.h"

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

using nimbal::testing::TempDir;

TEST(SelectedFlagPositions, CountsOnlyAOneFollowedByItsSemicolon) {
  // The last "1" has no ";", so the scan stops before position 3.
  EXPECT_EQ(SelectedFlagPositions("1;0;1"), std::vector<int>{1});
  EXPECT_EQ(SelectedFlagPositions("1;0;1;"), (std::vector<int>{1, 3}));
  EXPECT_EQ(SelectedFlagPositions("1;0;1; \t"), (std::vector<int>{1, 3}));
  // Each field is compared whole, so " 1", "11" and "1 " all fail.
  EXPECT_EQ(SelectedFlagPositions(" 1;11;1 ;"), std::vector<int>{});
  EXPECT_EQ(SelectedFlagPositions(""), std::vector<int>{});
  // Only fifteen flags exist.
  EXPECT_EQ(SelectedFlagPositions("0;0;0;0;0;0;0;0;0;0;0;0;0;0;1;1;"), std::vector<int>{15});
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder.
class LoadAutoSelectionTest : public ::testing::Test {
 protected:
  // Call this after the writes: the files are read during the call.
  AutoSelection Load() {
    return LoadAutoSelection(dir_ / "AutoFileSelection.txt", dir_ / "AutoExtraFileSelection.txt",
                             dir_ / "SimpleAutoPath.ini");
  }
  TempDir dir_;
};

TEST_F(LoadAutoSelectionTest, ReadsSelectedKeysEndingsAndExtraFolders) {
  // One folder lacks its closing "\" and one has it; both must come out with exactly one.
  dir_.Write("SimpleAutoPath.ini",
             "[AUTOFILEPATHS]\r\nMSOutlkPath=C:\\Mail\r\nOutlookExpPath=C:\\Express\\\r\n"
             "DesktopPath=\r\nMozillaPath=C:\\Moz\r\n");
  // Flags 1, 2, 3, 5 and 15 are set. The blank line after .xls keeps .ppt out of the endings.
  dir_.Write("AutoFileSelection.txt",
             "1;1;1;0;1;0;0;0;0;0;0;0;0;0;1;\r\n.doc\r\n.xls\r\n\r\n.ppt\r\n");
  // The blank line ends this list too, so only D:\Projects is taken, after the keyed folders.
  dir_.Write("AutoExtraFileSelection.txt", "D:\\Projects\r\n\r\nD:\\Ignored\r\n");
  AutoSelection s = Load();
  // Position 1 and 2 read the same key; an empty value becomes "\".
  EXPECT_EQ(s.prefixes, (std::vector<std::string>{"C:\\Mail\\", "C:\\Mail\\", "C:\\Express\\", "\\",
                                                  "C:\\Moz\\", "D:\\Projects"}));
  EXPECT_EQ(s.endings, (std::vector<std::string>{".doc", ".xls"}));
}

TEST_F(LoadAutoSelectionTest, NothingWithoutTheIniFile) {
  // Both other files hold usable entries, so the empty lists can only come from the absent
  // settings file.
  dir_.Write("AutoFileSelection.txt", "1;\r\n.doc\r\n");
  dir_.Write("AutoExtraFileSelection.txt", "D:\\Projects\r\n");
  AutoSelection s = Load();
  EXPECT_TRUE(s.prefixes.empty());
  EXPECT_TRUE(s.endings.empty());
}

TEST_F(LoadAutoSelectionTest, ExtraFoldersWithoutTheFlagFile) {
  // A section without keys is enough, because only the file's presence is required before the
  // extra folders are read.
  dir_.Write("SimpleAutoPath.ini", "[AUTOFILEPATHS]\r\n");
  dir_.Write("AutoExtraFileSelection.txt", "D:\\Projects\r\n");
  AutoSelection s = Load();
  EXPECT_EQ(s.prefixes, std::vector<std::string>{"D:\\Projects"});
  EXPECT_TRUE(s.endings.empty());
}

TEST(MatchAutoSelection, ComparesExactlyByMode) {
  // The empty entries would match every path if they were not skipped, and "\" starts none of the
  // drive paths below.
  std::vector<std::string> prefixes = {"C:\\Documents and Settings\\", "", "\\"};
  std::vector<std::string> endings = {".doc", ""};
  const std::string in_docs = "C:\\Documents and Settings\\ann\\a.txt";
  const std::string word = "D:\\x\\letter.doc";
  EXPECT_TRUE(MatchAutoSelection(prefixes, endings, in_docs, kSelectByPrefix));
  EXPECT_FALSE(MatchAutoSelection(prefixes, endings, "c:\\documents and settings\\ann\\a.txt",
                                  kSelectByPrefix));
  EXPECT_FALSE(MatchAutoSelection(prefixes, endings, word, kSelectByPrefix));
  EXPECT_TRUE(MatchAutoSelection(prefixes, endings, word, kSelectByEnding));
  EXPECT_FALSE(MatchAutoSelection(prefixes, endings, "D:\\x\\LETTER.DOC", kSelectByEnding));
  EXPECT_FALSE(MatchAutoSelection(prefixes, endings, in_docs, kSelectByEnding));
  EXPECT_TRUE(MatchAutoSelection(prefixes, endings, in_docs, kSelectByEither));
  EXPECT_TRUE(MatchAutoSelection(prefixes, endings, word, kSelectByEither));
  // The path does end in .doc, but mode 0 enters neither comparison.
  EXPECT_FALSE(MatchAutoSelection(prefixes, endings, word, kSelectUser));
}

}  // namespace
}  // namespace nimbal
