// The server's administration: nimbal-server's command line (init, the
// account commands, check) with its password input, on a server folder
// whose server.conf the input writes. The program's own main is built into
// this target under another name (see CMakeLists.txt) and called as the
// shell would call it.
//
// The folder a command works on is always one of this process's own: the
// argument in a command's folder position is replaced by the folder the
// input chooses (the server folder, a folder that is not one, a new folder
// for init), and the file after --password-file by a file holding the
// input's password text. "run" is left out: it serves until a signal.
//
// Input: server.conf (up to a zero byte), the folder choice (one byte), the
// password text (up to a zero byte; also standard input), then the
// arguments, each up to a zero byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "server/admin.h"
#include "server/server.h"
#include "tests/fuzz/fuzz_support.h"

using nimbal::fuzzing::FuzzInput;
namespace fs = std::filesystem;

int nimbal_server_main(int argc, char** argv);

namespace {

struct Folders {
  nimbal::testing::TempDir root;
  fs::path server, pristine, other, fresh, password;

  Folders() {
    fs::path r = root.path();
    server = r / "server";
    pristine = r / "pristine.db";
    other = r / "other";
    fresh = r / "fresh";
    password = r / "password";
    std::string error;
    FUZZ_CHECK(nimbal::server::InitServerFolder(server.string(), {"127.0.0.1"}, &error));
    fs::copy_file(server / "server.db", pristine);
    fs::create_directories(other);
  }

  // The server folder's database as it was made, and no new folder.
  void Reset() {
    std::error_code ec;
    fs::copy_file(pristine, server / "server.db", fs::copy_options::overwrite_existing, ec);
    FUZZ_CHECK(!ec);
    for (const char* leftover : {"server.db-wal", "server.db-shm", "server.db-journal"}) {
      fs::remove(server / leftover, ec);
    }
    fs::remove_all(fresh, ec);
  }
};

Folders& TheFolders() {
  static Folders folders;
  return folders;
}

void WriteFile(const fs::path& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  Folders& f = TheFolders();
  f.Reset();
  FuzzInput in(data, size);
  std::string conf = in.UntilZero();
  uint8_t folder_choice = in.Byte();
  std::string password = in.UntilZero();
  std::vector<std::string> args = {"nimbal-server"};
  while (!in.empty() && args.size() < 10) args.push_back(in.UntilZero());

  // Hashing with the default count would take a second per account; the
  // last line keeps it small whatever the input says.
  WriteFile(f.server / "server.conf", conf + "\npassword_iterations = 1\n");
  WriteFile(f.other / "server.conf", conf + "\npassword_iterations = 1\n");
  {
    // Only the embedded store: the shared one would reach for a database
    // and an object store the input names.
    nimbal::server::ServerConfig config;
    std::string error;
    const bool loaded = nimbal::server::LoadServerConfig(f.server.string(), &config, &error);
    FUZZ_CHECK(loaded || !error.empty());
    if (loaded && config.store.backend != "embedded") return 0;
  }
  WriteFile(f.password, password);

  const std::string& verb = args.size() > 1 ? args[1] : std::string();
  if (verb == "run") return 0;
  size_t folder_at = verb == "account" ? 3 : 2;
  if (folder_at < args.size()) {
    const fs::path* folders[] = {&f.server, &f.other, &f.fresh};
    args[folder_at] = folders[verb == "init" ? 2 : folder_choice % 3]->string();
  }
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--password-file") args[i + 1] = f.password.string();
  }

  // Standard input holds the password text too, for the commands that read
  // it from there.
  FUZZ_CHECK(std::freopen(f.password.c_str(), "rb", stdin) != nullptr);
  std::cin.clear();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = nimbal_server_main(static_cast<int>(args.size()), argv.data());
  FUZZ_CHECK(status == 0 || status == 1 || status == 2);
  if (verb == "init" && status == 0) {
    // A folder made is a whole one: its database and the certificate
    // clients trust.
    FUZZ_CHECK(fs::exists(f.fresh / "server.db") && fs::exists(f.fresh / "rootcert.pem"));
  }
  return 0;
}
