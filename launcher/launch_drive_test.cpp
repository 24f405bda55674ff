/*
 * Checks the launcher's word splitting, installer choice, drive location and service starter
 * checks without opening an address or starting the service. The first three tests pass in strings
 * and compare results. The last builds a program folder on disk and breaks one condition at a
 * time, restoring the good state in between. It needs root for the accepted case; under another
 * user it checks one refusal and skips the rest.
 */
#include "launcher/launch_drive.h"

#include <sys/stat.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::launcher {
namespace {

using nimbal::testing::TempDir;

TEST(LauncherWords, AreSplitAtBlanksAndLowered) {
  EXPECT_EQ(CommandWords({"LaunchDrive"}), std::vector<std::string>{"launchdrive"});
  // The double blank inside the first argument must not produce an empty word.
  EXPECT_EQ(CommandWords({"x  StratService", "launchdrive"}),
            (std::vector<std::string>{"x", "stratservice", "launchdrive"}));
  EXPECT_TRUE(CommandWords({}).empty());
  EXPECT_TRUE(CommandWords({"", " "}).empty());
}

TEST(LauncherVersions, PickTheInstallerByNumericParts) {
  struct Case {
    const char* version;
    const char* installer;
  };
  // 2.10.0 and 1.10.0 would expose a comparison as text or by a single part. "2.1.1rc2" counts as
  // 2.1.1 because only leading digits are read, and "2..1" fails on its empty middle part.
  const Case cases[] = {
      {"2.1.1", kPluginInstallerPath},     {"3.0.0", kPluginInstallerPath},
      {"2.1.2", kPluginInstallerPath},     {"2.10.0", kPluginInstallerPath},
      {"2.1.1.7", kPluginInstallerPath},   {"2.1.1rc2", kPluginInstallerPath},
      {"2.0.9", kOldPluginInstallerPath},  {"2.1.0", kOldPluginInstallerPath},
      {"1.10.0", kOldPluginInstallerPath}, {"1.9.99", kOldPluginInstallerPath},
      {"", kOldPluginInstallerPath},       {"2.1", kOldPluginInstallerPath},
      {"3", kOldPluginInstallerPath},      {"2.x.1", kOldPluginInstallerPath},
      {"2..1", kOldPluginInstallerPath},   {"a.b.c", kOldPluginInstallerPath},
  };
  for (const Case& c : cases) EXPECT_STREQ(PluginInstallerFor(c.version), c.installer) << c.version;
}

TEST(LauncherDrive, LocationIsAnAddressOrAMappedPath) {
  EXPECT_EQ(DriveLocation("https://drive.example.org/me"), "https://drive.example.org/me");
  EXPECT_EQ(DriveLocation("file:///srv/drive"), "file:///srv/drive");
  EXPECT_EQ(DriveLocation("C:\\home\\ann\\Nimbal Drive"), "/home/ann/Nimbal Drive");
  EXPECT_EQ(DriveLocation("/media/nimbal"), "/media/nimbal");
  EXPECT_EQ(DriveLocation("Nimbal Drive"), "");
  EXPECT_EQ(DriveLocation("--help"), "");
  EXPECT_EQ(DriveLocation("-x://y"), "");
}

TEST(LauncherService, StarterRunsOnlyWhenRootOwnsItAndNobodyElseCanChangeIt) {
  TempDir dir;  // created 0700 by this user
  dir.Write("prog/StartNimbalEService.bat", "#!/bin/sh\n");
  std::string folder = dir / "prog";
  std::string file = folder + "/StartNimbalEService.bat";
  // Modes are set explicitly so that the umask of the test run does not matter.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);
  std::string resolved;
  if (geteuid() != 0) {
    // The folder belongs to the current user here, so the refusal comes from the owner check
    // despite the good modes.
    EXPECT_NE(ServiceStarterProblem(folder, kServiceStarterName, &resolved), "");
    GTEST_SKIP() << "the accepted cases need files owned by root";
  }
  // The trailing slash must not show up in the resolved path, which the next line compares with
  // the plain one.
  EXPECT_EQ(ServiceStarterProblem(folder + "/", kServiceStarterName, &resolved), "");
  EXPECT_EQ(resolved, file);

  struct Case {
    const char* what;
    mode_t folder_mode;
    mode_t file_mode;
  };
  // Each row spoils a single condition and leaves the other mode good. The sticky bit in 01777
  // makes no difference, because the write bits alone lead to refusal.
  const Case refused[] = {{"folder writable by the group", 0775, 0755},
                          {"folder writable by all", 01777, 0755},
                          {"file writable by the group", 0755, 0775},
                          {"file writable by all", 0755, 0757},
                          {"file not executable", 0755, 0644}};
  for (const Case& c : refused) {
    ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(chmod(file.c_str(), c.file_mode), 0);
    EXPECT_NE(ServiceStarterProblem(folder, kServiceStarterName, &resolved), "") << c.what;
  }
  // Good modes again, so that the next refusal can come only from the file's owner.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.c_str(), 0755), 0);

  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  EXPECT_NE(ServiceStarterProblem(folder, kServiceStarterName, &resolved), "");
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);

  // A link in place of the file could point anywhere.
  dir.Write("elsewhere.sh", "#!/bin/sh\n");
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink((dir / "elsewhere.sh").c_str(), file.c_str()), 0);
  EXPECT_NE(ServiceStarterProblem(folder, kServiceStarterName, &resolved), "");
  // With the link gone nothing has the starter's name, which covers the missing file.
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_NE(ServiceStarterProblem(folder, kServiceStarterName, &resolved), "");
}

}  // namespace
}  // namespace nimbal::launcher
