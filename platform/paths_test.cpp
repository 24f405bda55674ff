/*
 * Checks the path mapping functions against tables parsed from literal texts, so neither the
 * environment nor the disk plays a part. One helper builds drives C, D and E and two shares afresh
 * for the tests that need them. The cases go from Windows form to host form, back again, and round
 * trip.
 */
#include "platform/paths.h"

#include "gtest/gtest.h"

namespace nimbal::platform {
namespace {

PathTables Tables() {
  PathTables t;
  // Holds three good drives and two bad entries: "bad" has no "=", and the root of F is not
  // absolute. The blank before "d", its lower case and the trailing "/" must all be normalised
  // away.
  t.drives = ParseDriveTable("C=/; d=/srv/data/ ;E=/mnt/e;bad;F=relative");
  t.shares = ParseShareTable("//FileServer/Docs=/mnt/docs;\\\\h\\s=/srv/s|ann;nonsense");
  return t;
}

TEST(PathTables, ParsesDrivesAndSharesAndSkipsMalformedEntries) {
  PathTables t = Tables();
  ASSERT_EQ(t.drives.size(), 3u);
  EXPECT_EQ(t.drives[0].letter, 'C');
  EXPECT_EQ(t.drives[1].letter, 'D');
  EXPECT_EQ(t.drives[1].host_root, "/srv/data");
  ASSERT_EQ(t.shares.size(), 2u);
  EXPECT_EQ(t.shares[1].name, "//h/s");
  EXPECT_EQ(t.shares[1].user, "ann");
}

TEST(PathMapping, WindowsFormsMapToHostPaths) {
  PathTables t = Tables();
  struct Case {
    const char* in;
    const char* out;  // nullptr: not mapped
  } cases[] = {
      {"C:\\home\\ann\\a.txt", "/home/ann/a.txt"},
      {"c:\\home\\ann", "/home/ann"},
      {"C:\\", "/"},
      {"C:", "/"},
      {"D:\\x\\Y.doc", "/srv/data/x/Y.doc"},
      {"d:\\x\\", "/srv/data/x/"},
      {"Z:\\x", nullptr},
      {"\\\\fileserver\\docs\\a\\b.txt", "/mnt/docs/a/b.txt"},
      {"\\\\FILESERVER\\DOCS", "/mnt/docs"},
      {"\\\\other\\docs\\a", nullptr},
      {"\\\\fileserver", nullptr},
      {"/tmp/ex", "/tmp/ex"},
      {"/tmp/prog\\NimbalEann\\ITraceFile.txt", "/tmp/prog/NimbalEann/ITraceFile.txt"},
      {"relative\\path", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = MapToHost(t, c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.out) << c.in;
    }
  }
}

TEST(PathMapping, HostPathsMapBackThroughTheLongestDriveRoot) {
  PathTables t = Tables();
  EXPECT_EQ(MapToWindows(t, "/home/ann/a.txt").value_or(""), "C:\\home\\ann\\a.txt");
  EXPECT_EQ(MapToWindows(t, "/srv/data/x").value_or(""), "D:\\x");
  EXPECT_EQ(MapToWindows(t, "/srv/data").value_or(""), "D:\\");
  // A root matches whole path components only: "/srv/data" is a textual prefix of "/srv/database"
  // but does not cover it, so drive C takes the path.
  EXPECT_EQ(MapToWindows(t, "/srv/database").value_or(""), "C:\\srv\\database");
  EXPECT_FALSE(MapToWindows(t, "relative").has_value());

  PathTables only_e;
  only_e.drives = ParseDriveTable("E=/mnt/e");
  EXPECT_FALSE(MapToWindows(only_e, "/home").has_value());
  // Round trip.
  for (const char* host : {"/mnt/e/a b/c.txt", "/mnt/e/x/"}) {
    // The second path ends in "/", so the trailing separator must survive both directions.
    EXPECT_EQ(MapToHost(only_e, MapToWindows(only_e, host).value()).value(), host);
  }
}

TEST(PathMapping, DriveRootsAreRecognised) {
  EXPECT_TRUE(IsDriveRoot("C:\\"));
  EXPECT_TRUE(IsDriveRoot("c:"));
  EXPECT_FALSE(IsDriveRoot("C:\\a"));
  EXPECT_FALSE(IsDriveRoot("\\\\s\\x"));
}

}  // namespace
}  // namespace nimbal::platform
