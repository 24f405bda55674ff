// The INI reader and writer of the settings files (UserName.ini, NimbalE.ini)
// and what is read out of them: the mapped drives' entries.
//
// Input: section, key and value names (each up to a zero byte; only letters
// and digits are kept so that they are names a caller would use), a second
// section and key, then the file's contents.
#include <cctype>
#include <cstdint>
#include <string>

#include "engine/entry/run_context.h"
#include "engine/selection/unc.h"
#include "platform/profile.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace platform = nimbal::platform;

namespace {

std::string Name(FuzzInput& in, bool may_be_empty) {
  std::string raw = in.UntilZero();
  std::string out;
  for (char c : raw) {
    if (std::isalnum(static_cast<unsigned char>(c))) out += c;
  }
  if (out.empty() && !may_be_empty) out = "k";
  return out.substr(0, 40);
}

bool SamePair(const std::string& s1, const std::string& k1, const std::string& s2,
              const std::string& k2) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(s1) == lower(s2) && lower(k1) == lower(k2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& program = nimbal::fuzzing::UseSandboxFolders();
  FuzzInput in(data, size);
  std::string section = Name(in, false);
  std::string key = Name(in, false);
  std::string value = Name(in, true);
  std::string other_section = Name(in, false);
  std::string other_key = Name(in, false);
  std::string contents = in.Rest();

  bool found = false;
  bool other_found = false;
  std::string other_before =
      platform::LookupProfileValue(contents, other_section, other_key, &other_found);
  (void)platform::LookupProfileValue(contents, section, key, &found);

  // A value written is read back, and no other value changes.
  std::string written = platform::SetProfileValue(contents, section, key, &value);
  std::string read = platform::LookupProfileValue(written, section, key, &found);
  FUZZ_CHECK(found);
  FUZZ_CHECK(read == value);
  if (!SamePair(section, key, other_section, other_key)) {
    bool still = false;
    std::string other_after =
        platform::LookupProfileValue(written, other_section, other_key, &still);
    FUZZ_CHECK(still == other_found);
    FUZZ_CHECK(other_after == other_before);
  }
  // A key removed is gone.
  std::string removed = platform::SetProfileValue(written, section, key, nullptr);
  (void)platform::LookupProfileValue(removed, section, key, &found);
  FUZZ_CHECK(!found);

  // The same contents as the program's UserName.ini: the mapped drives.
  std::string ini = program + "/UserName.ini";
  {
    FILE* f = std::fopen(ini.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    std::fwrite(contents.data(), 1, contents.size(), f);
    std::fclose(f);
  }
  for (const nimbal::UncEntry& entry : nimbal::ReadUncEntries()) {
    FUZZ_CHECK(entry.local_name.size() <= 259 && entry.remote_name.size() <= 259);
    FUZZ_CHECK(entry.use_credentials == 0 || entry.use_credentials == 1);
  }
  std::string text = platform::GetProfileText(ini, section, key, "", 100);
  FUZZ_CHECK(text.size() < 100);
  return 0;
}
