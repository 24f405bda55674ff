/*
 * Tests the registry reader at two levels: LookupRegistryValue on a text held in memory, and
 * QueryRegistryValue on a file below a temporary XDG_CONFIG_HOME. Both use the same sample text,
 * so a change to one of its lines can affect both tests. A separate table test then checks which
 * host settings DownloadAddress turns into an https address and which it refuses.
 */
#include "platform/registry.h"

#include <cstdlib>

#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::platform {
namespace {

using nimbal::testing::TempDir;
using Kind = RegistryValue::Kind;

// The lines end in CRLF, so the reader must drop the carriage return. "Version" stands in both
// sections with different values, which shows up a lookup that ignores the section. The second
// header is in lower case and has no HKEY_CURRENT_USER prefix, and "Broken" lacks its closing
// quote.
const char kExport[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\Software\\Quellsoft\\NimbalE\\Application]\r\n"
    "\"Version\"=\"2.1.1\"\r\n"
    "@=\"default \\\"quoted\\\" C:\\\\dir\"\r\n"
    "\"Count\"=dword:0000010a\r\n"
    "\"Flags\"=hex:ff,02\r\n"
    "\"Empty\"=\"\"\r\n"
    "Bare = plain text value\r\n"
    "\"Broken\"=\"no end\r\n"
    "\r\n"
    "[software\\other]\r\n"
    "\"Version\"=\"9.9.9\"\r\n";

TEST(Registry, ExportFormValuesByKindName) {
  struct Case {
    const char* key;
    const char* name;
    Kind kind;
    std::string text;
  };
  // "Empty" and "Nothing" both give an empty text, so only the kind tells a stored empty string
  // from a missing value. The last row asks for a key that is just the front part of a section's
  // path; that must not match.
  const Case cases[] = {
      {"Software\\Quellsoft\\NimbalE\\Application", "Version", Kind::kString, "2.1.1"},
      {"\\SOFTWARE\\quellsoft\\nimbale\\application", "version", Kind::kString, "2.1.1"},
      {"Software\\Quellsoft\\NimbalE\\Application", "", Kind::kString,
       "default \"quoted\" C:\\dir"},
      {"Software\\Quellsoft\\NimbalE\\Application", "@", Kind::kString,
       "default \"quoted\" C:\\dir"},
      {"Software\\Quellsoft\\NimbalE\\Application", "Empty", Kind::kString, ""},
      {"Software\\Quellsoft\\NimbalE\\Application", "Bare", Kind::kString, "plain text value"},
      {"Software\\Quellsoft\\NimbalE\\Application", "Broken", Kind::kMissing, ""},
      {"Software\\Quellsoft\\NimbalE\\Application", "Nothing", Kind::kMissing, ""},
      {"Software\\Other", "Version", Kind::kString, "9.9.9"},
      {"Software\\Quellsoft", "Version", Kind::kMissing, ""},
  };
  for (const Case& c : cases) {
    RegistryValue v = LookupRegistryValue(kExport, c.key, c.name);
    EXPECT_EQ(v.kind, c.kind) << c.key << " " << c.name;
    EXPECT_EQ(v.text, c.text) << c.key << " " << c.name;
  }
  RegistryValue count =
      LookupRegistryValue(kExport, "Software\\Quellsoft\\NimbalE\\Application", "Count");
  EXPECT_EQ(count.kind, Kind::kDword);
  // The digits after dword: are hexadecimal: 0000010a is 256 + 10 = 266.
  EXPECT_EQ(count.number, 0x10au);
  RegistryValue flags =
      LookupRegistryValue(kExport, "Software\\Quellsoft\\NimbalE\\Application", "Flags");
  EXPECT_EQ(flags.kind, Kind::kBinary);
  EXPECT_EQ(flags.bytes, std::string("\xff\x02", 2));
}

TEST(Registry, QueryReadsThisUsersFileAsTextsOfTheBuffersSize) {
  TempDir config;
  // The variable belongs to the whole process, so it is removed again at the end of the test.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", config.path().c_str(), 1), 0);
  EXPECT_EQ(RegistryFilePath(), config.path() + "/nimbal/registry.ini");
  const std::string key = "Software\\Quellsoft\\NimbalE\\Application";
  EXPECT_EQ(QueryRegistryValue(key, "Version"), "");  // no file at all

  // Appends a further section whose value has 300 characters, more than the buffer being imitated
  // can hold.
  config.Write("nimbal/registry.ini", std::string(kExport) + "[" + key + "\\Long]\r\n\"L\"=\"" +
                                          std::string(300, 'x') + "\"\r\n");
  EXPECT_EQ(QueryRegistryValue(key, "Version"), "2.1.1");
  EXPECT_EQ(QueryRegistryValue(key, "Count"), "266");
  // Only the first byte counts: ff gives 255, and the 02 after it leaves no trace.
  EXPECT_EQ(QueryRegistryValue(key, "Flags"), "255");
  EXPECT_EQ(QueryRegistryValue(key, "Empty"), "");
  // A 255-character buffer leaves 254 for text beside the terminating zero, so 46 of the 300 are
  // cut.
  EXPECT_EQ(QueryRegistryValue(key + "\\Long", "L"), std::string(254, 'x'));
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace nimbal::platform

#include "platform/download.h"

namespace nimbal::platform {
namespace {

TEST(DownloadAddress, OnlyHttpsOnTheConfiguredHost) {
  const std::string path = "/downloads/NimbalSetup.exe";
  struct Case {
    const char* setting;
    const char* address;  // nullptr: refused
  };
  // The accepted rows show that an https prefix may be in upper case, that one slash at the end is
  // dropped and that a port is kept. The refused ones cover other schemes, a user name, a path or
  // query, ports outside 1 to 65535, a colon without a port, a leading dash and a blank.
  const Case cases[] = {
      {"downloads.example.org", "https://downloads.example.org/downloads/NimbalSetup.exe"},
      {"HTTPS://dl.example.org:8443/", "https://dl.example.org:8443/downloads/NimbalSetup.exe"},
      {"127.0.0.1:9", "https://127.0.0.1:9/downloads/NimbalSetup.exe"},
      {"", nullptr},
      {"http://dl.example.org", nullptr},
      {"file:///etc/passwd", nullptr},
      {"user@dl.example.org", nullptr},
      {"dl.example.org/evil?x=", nullptr},
      {"dl.example.org:0", nullptr},
      {"dl.example.org:99999", nullptr},
      {"dl.example.org:", nullptr},
      {"-oProxy", nullptr},
      {"dl example.org", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = DownloadAddress(c.setting, path);
    if (c.address == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.setting << " -> " << got.value_or("");
    } else {
      // value_or turns a wrongly refused setting into an ordinary mismatch instead of a read from
      // an empty optional.
      EXPECT_EQ(got.value_or("(refused)"), c.address) << c.setting;
    }
  }
}

}  // namespace
}  // namespace nimbal::platform
