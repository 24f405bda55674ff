// Command 3 as its caller runs it, against the reference server: files put
// on the server as a backup puts them come back bit for bit in every restore
// mode, and a restore that cannot finish leaves what was on disk alone.
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "engine/restore/restore_engine.h"
#include "engine/restore/restore_paths.h"
#include "platform/files.h"
#include "engine/transport/testing/fault_relay.h"
#include "server/store/embedded/database.h"
#include "tests/restore/restore_fixture.h"

namespace nimbal::testing {
namespace {

namespace tt = nimbal::transport::testing;

// A file that cannot be opened reads as an empty string, the same as an empty file. Where the
// difference matters, a check such as WriteTime has to go with the comparison of contents.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives -1 for a file without information, so a missing file fails a comparison with the list's
// time instead of throwing.
int64_t WriteTime(const std::string& host) {
  auto info = platform::GetFileInfo(host);
  return info ? info->last_write_time : -1;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Names in a folder that a restore left behind unfinished.
std::vector<std::string> PendingFiles(const std::string& folder) {
  std::vector<std::string> names;
  // The error_code form turns a folder that cannot be opened into an empty walk, so an empty
  // result alone does not show that the folder exists.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    // rfind with position 0 can match only at the start of the name, which makes this a prefix
    // test.
    if (name.rfind(".~restore-", 0) == 0) names.push_back(name);
  }
  return names;
}

class Restore : public RestoreProcessTest {
 protected:
  // Three generations of a file (the later two as deltas), an empty file, a
  // file of many blocks and an already-compressed one.
  void SeedGenerations() {
    auto cipher = DefaultKeyCipher();
    // 3 * 30720 + 1000 = 93160 bytes: three whole blocks and a short tail. Seed names only whole
    // blocks in a delta, so the tail goes as a literal even when it has not changed.
    v1_ = Pattern(3 * kBlock + 1000, 1);
    // Only the second block changes and the length stays the same. Seed names blocks 1 and 3 and
    // sends block 2 and the 1000-byte tail as literals.
    v2_ = v1_.substr(0, kBlock) + Pattern(kBlock, 2) + v1_.substr(2 * kBlock);
    // The file shrinks to 2 * 30720 + 5000 = 66440 bytes: two named blocks and a literal tail.
    // Block 2 is named from version 2, so version 3 comes back right only if the whole chain is
    // followed.
    v3_ = v2_.substr(0, 2 * kBlock) + Pattern(5000, 3);
    // 215117 bytes of noise and then a run of one letter, 315117 in all: ten whole blocks and a
    // last one of 7917 bytes, some hardly compressible and some very much so.
    big_ = Pattern(7 * kBlock + 77, 4) + std::string(100000, 'z');
    stored_ = Pattern(40000, 5);
    Seed({{A(), v1_}, {Win(files_ / "empty.txt"), ""}, {Win(files_ / "big.bin"), big_},
          {Win(files_ / "photo.jpg"), stored_, true}},
         *cipher);
    // Each later version needs its own Seed call, in this order: a delta is made against held_,
    // which holds the content put last for that path.
    Seed({{A(), v2_}}, *cipher);
    Seed({{A(), v3_}}, *cipher);
  }
  std::string A() { return Win(files_ / "docs/a.txt"); }

  std::string v1_, v2_, v3_, big_, stored_;
};

TEST_F(Restore, EveryModeGivesBackEveryByteOfEveryVersion) {
  SeedGenerations();
  // Both the seeded file headers and the lines of restore.txt carry kListTime, so the check of
  // write times holds whichever of the two the engine takes the time from.
  const int64_t list_time = *FileTimeFromListText(kListTime);
  std::vector<std::pair<std::string, int>> latest = {
      {A(), 3}, {Win(files_ / "empty.txt"), 1}, {Win(files_ / "big.bin"), 1},
      {Win(files_ / "photo.jpg"), 1}};
  std::map<std::string, std::string> want = {
      {"docs/a.txt", v3_}, {"empty.txt", ""}, {"big.bin", big_}, {"photo.jpg", stored_}};

  // Into another folder, mirrored by drive letter and folders.
  TempDir dest;
  // Without sizes, WriteList puts 0 for each entry. The files must come back whole all the same.
  WriteList(latest);
  WriteDestination(1, Win(dest.path()));
  RunRestore();
  EXPECT_EQ(Output(), "402\r\n");
  for (const auto& [name, content] : want) {
    std::string host = dest / ("C" + files_.path() + "/" + name);
    EXPECT_TRUE(ReadHost(host) == content) << name;
    EXPECT_EQ(WriteTime(host), list_time) << name;
  }
  EXPECT_TRUE(Has(SessionLog(), "Restore Completed     [Restored Files : 4 of 4]"))
      << SessionLog();
  EXPECT_TRUE(Has(Account("RestoreFiles.txt"), "big.bin"));

  // Below a base folder.
  TempDir relative;
  // restore.txt is not written again, so this run works from the same list as the one before. With
  // files_ as the base, the results lie directly under the destination, without the "C" folder and
  // the host path that mode 1 adds.
  WriteDestination(4, Win(relative.path()), Win(files_.path()));
  RunRestore();
  EXPECT_EQ(Output(), "402\r\n");
  for (const auto& [name, content] : want) {
    EXPECT_TRUE(ReadHost(relative / name) == content) << name;
  }

  // Every version next to the original under its versioned name.
  WriteList({{A(), 1}, {A(), 2}, {A(), 3}});
  WriteDestination(2);
  RunRestore();
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_TRUE(files_.Read("docs/a.1.txt") == v1_);
  EXPECT_TRUE(files_.Read("docs/a.2.txt") == v2_);
  EXPECT_TRUE(files_.Read("docs/a.3.txt") == v3_);

  // In place, over a damaged original that keeps its permissions.
  files_.Write("docs/a.txt", "damaged");
  // 0604 is a mode that a newly created file would hardly get from a usual umask, so finding it
  // afterwards shows that the original's permissions were carried over.
  ASSERT_EQ(chmod((files_ / "docs/a.txt").c_str(), 0604), 0);
  WriteList({{A(), 2}});
  WriteDestination(3);
  RunRestore();
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_TRUE(files_.Read("docs/a.txt") == v2_);
  struct stat st;
  ASSERT_EQ(stat((files_ / "docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  EXPECT_TRUE(PendingFiles(files_ / "docs").empty());
}

TEST_F(Restore, AVersionTheServerDoesNotHoldLeavesTheOriginalAndTheRunGoesOn) {
  SeedGenerations();
  files_.Write("docs/a.txt", "the user's own file");
  // The version that does not exist comes first, so the photo can arrive only if the run continues
  // after the failure. Three versions were seeded; 9 is beyond them.
  WriteList({{A(), 9}, {Win(files_ / "photo.jpg"), 1}});
  WriteDestination(3);
  RunRestore();
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_EQ(files_.Read("docs/a.txt"), "the user's own file");
  EXPECT_TRUE(files_.Read("photo.jpg") == stored_);
}

TEST_F(Restore, AnEmptyListEndsWithNoFilesAndSuccess) {
  exchange_.Write("restore.txt", "");
  WriteDestination(3);
  RunRestore();
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_TRUE(Has(SessionLog(), "Restore Completed     [Restored Files : 0 of 0]"))
      << SessionLog();
}

TEST_F(Restore, TheOnlyFileOfTheListNotWritableEndsWithItsCode) {
  auto cipher = DefaultKeyCipher();
  Seed({{Win(files_ / "taken"), "content"}}, *cipher);
  // A folder stands where the file goes.
  ASSERT_EQ(mkdir((files_ / "taken").c_str(), 0700), 0);
  WriteList({{Win(files_ / "taken"), 1}});
  WriteDestination(3);
  RunRestore();
  // With a single entry, the file's own failure becomes the result of the run. Compare the test of
  // the missing version, where another file succeeds and the result stays 402.
  EXPECT_EQ(Output(), "-602\r\n");
  EXPECT_TRUE(std::filesystem::is_directory(files_ / "taken"));
  EXPECT_TRUE(PendingFiles(files_.path()).empty());
  std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Restore Cancelled     [Restored Files : 0 of 1]")) << log;
  EXPECT_TRUE(Has(log, "[File Not Opened].")) << log;
}

TEST_F(Restore, NotEnoughFreeSpaceStopsBeforeAnyFileIsReceived) {
  SeedGenerations();
  TempDir dest;
  // More than any disk holds.
  WriteList({{A(), 3}}, {{A(), static_cast<size_t>(INT64_MAX / 2)}});
  // None of these folders exists, so the free space has to be found without the destination
  // itself, and the refusal must come before even the first folder is made.
  WriteDestination(1, Win(dest / "not/made/yet"));
  RunRestore();
  EXPECT_EQ(Output(), "-406\r\n");
  EXPECT_TRUE(Has(SessionLog(), "Do not have sufficient disk space"));
  EXPECT_FALSE(dest.Exists("not"));
}

TEST_F(Restore, FreeSpaceIsThatOfTheDestinationsFileSystem) {
  SeedGenerations();
  TempDir small;
  // Mounting needs privileges that an ordinary test run may lack; the test is then skipped, not
  // failed.
  if (mount("tmpfs", small.path().c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "no permission to mount a small file system here";
  }
  // Declared after `small`, so it is destroyed first: the file system is detached before the
  // TempDir goes, also when an assertion leaves the test early. MNT_DETACH lets that succeed even
  // if something still uses the mount.
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small.path()};
  // 10 MB: far less than the test machine's own disk has free.
  WriteList({{Win(files_ / "big.bin"), 1}}, {{Win(files_ / "big.bin"), 10u << 20}});
  WriteDestination(1, Win(small / "restored"));
  RunRestore();
  EXPECT_EQ(Output(), "-406\r\n");
  EXPECT_TRUE(std::filesystem::is_empty(small.path()));
}

TEST_F(Restore, CancelInTheMiddleOfAFileKeepsTheOriginal) {
  auto cipher = DefaultKeyCipher();
  std::string content = Pattern(8u << 20, 9);
  Seed({{Win(files_ / "huge.bin"), content}}, *cipher);
  files_.Write("huge.bin", "the user's own file");
  WriteList({{Win(files_ / "huge.bin"), 1}});
  WriteDestination(3);
  // The server's bytes stop in the middle of the file; the caller asks to
  // stop while they are held, then they flow again.
  tt::FaultRelay relay("127.0.0.1", static_cast<uint16_t>(port_));
  // 2 MiB of the server's bytes, well inside an 8 MiB file whose noise hardly shrinks when
  // compressed.
  const int64_t held_at = 2 << 20;
  relay.CutNextConnection({tt::FaultRelay::kToClient, held_at, tt::FaultRelay::kStall});
  std::thread caller([&] {
    // Waiting for the relay's count makes sure the file is under way before the cancel file
    // appears; written earlier, it could stop the run before any block came.
    while (relay.forwarded(tt::FaultRelay::kToClient) < held_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exchange_.Write("cancel.txt", "");
    // The engine looks for the cancel file at most once per poll interval;
    // held longer than that, the first block after the hold is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * CRestoreEngine::kCancelPollMs));
    relay.Release();
  });
  RunRestore("DEF", relay.port());
  caller.join();
  EXPECT_EQ(Output(), "-414\r\n");
  EXPECT_EQ(files_.Read("huge.bin"), "the user's own file");
  EXPECT_TRUE(PendingFiles(files_.path()).empty());
  EXPECT_TRUE(Has(SessionLog(), "Restore Cancelled     [Restored Files : 0 of 1]"))
      << SessionLog();
}

TEST_F(Restore, AConnectionCutInTheMiddleOfAFileIsResumedAndEveryFileEndsWhole) {
  auto cipher = DefaultKeyCipher();
  std::vector<SeedFile> files;
  // Sizes of 1048576, 1049576 and 1050576 bytes, each with its own seed, so that data resumed into
  // the wrong file or at the wrong place shows up in the comparison.
  for (int i = 0; i < 3; ++i) {
    files.push_back({Win(files_ / ("f" + std::to_string(i) + ".bin")),
                     Pattern((1u << 20) + 1000u * i, 30 + i)});
  }
  Seed(files, *cipher);
  // Only the file that the cut falls into has an original on disk, so the resumed restore must
  // also replace it. The cut comes after 1048576 + 307200 = 1355776 bytes.
  files_.Write("f1.bin", "the user's own file");
  WriteList({{files[0].path, 1}, {files[1].path, 1}, {files[2].path, 1}});
  WriteDestination(3);
  tt::FaultRelay relay("127.0.0.1", static_cast<uint16_t>(port_));
  // Past the first file, inside the second.
  relay.CutNextConnection({tt::FaultRelay::kToClient, (1 << 20) + (300 << 10),
                           tt::FaultRelay::kReset});
  RunRestore("DEF", relay.port());
  EXPECT_EQ(Output(), "402\r\n");
  // At least two connections show that the cut really took place; without this, an undisturbed run
  // would pass as well.
  EXPECT_GE(relay.connections(), 2);
  for (const SeedFile& f : files) {
    EXPECT_TRUE(ReadHost(files_ / FileNameOf(f.path)) == f.content) << f.path;
  }
  EXPECT_TRUE(PendingFiles(files_.path()).empty());
  EXPECT_TRUE(Has(SessionLog(), "Restore Completed     [Restored Files : 3 of 3]"))
      << SessionLog();
}

TEST_F(Restore, ForgedDefaultKeyBlocksAreRefusedOnAPrivateKeyAccount) {
  const std::string key = "a private key";
  auto own = std::make_unique<CBlockCipher>();
  own->SetKey(key, CBlockCipher::kKeyBits);
  // The account name encrypted under the private key, with a NUL added after the encryption. Both
  // Seed calls log in with this same message, so the two sets differ in the key of their blocks
  // and not in the login.
  std::string message = Encrypt(*own, "ann");
  message.push_back('\0');
  std::string genuine = Pattern(2 * kBlock + 10, 21);
  Seed({{Win(files_ / "genuine.txt"), genuine}}, *own, message);
  // Whoever can write the server's storage can make default-key blocks.
  auto forger = DefaultKeyCipher();
  Seed({{Win(files_ / "forged.txt"), "contents of the server's choosing"}}, *forger, message);

  files_.Write("forged.txt", "the user's own file");
  WriteList({{Win(files_ / "genuine.txt"), 1}, {Win(files_ / "forged.txt"), 1}});
  WriteDestination(3);
  RunRestore(key);
  // One refused file does not fail the run; the refusal shows only in the session log and in its
  // count of 1 of 2.
  EXPECT_EQ(Output(), "402\r\n");
  EXPECT_EQ(files_.Read("forged.txt"), "the user's own file");
  EXPECT_TRUE(files_.Read("genuine.txt") == genuine);
  std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "Restored data could not be decoded")) << log;
  EXPECT_TRUE(Has(log, "Restore Completed     [Restored Files : 1 of 2]")) << log;
}

TEST_F(Restore, TwoRestoresAtOnceBothReportToTheCentralLog) {
  SeedGenerations();
  // Each client needs its own program and exchange folders, since both write files under the same
  // names there. The server and the runtime folder are shared.
  TempDir program2, exchange2, dest1, dest2;
  program2.Write("UserName.txt", "ann");
  TrustServer(program2);
  WriteList({{A(), 3}, {Win(files_ / "big.bin"), 1}});
  WriteDestination(1, Win(dest1.path()));
  WriteInput();
  for (const char* name : {"DLLInput.txt", "restore.txt"}) {
    exchange2.Write(name, exchange_.Read(name));
  }
  exchange2.Write("restdestdir.txt", "0\r\n1\r\n" + Win(dest2.path()) + "\r\n\r\n");
  // RunRestore is tied to the fixture's own folders, so the two clients are started through this
  // instead.
  auto run = [&](const std::string& program, const std::string& exchange) {
    return RunProcess({Program("NimbalEClient"), "3<" + exchange + ">"},
                      Env(program), server_dir_.path());
  };
  ProcessResult second;
  std::thread other([&] { second = run(program2.path(), exchange2.path()); });
  ProcessResult first = run(program_.path(), exchange_.path());
  other.join();
  EXPECT_EQ(exchange_.Read("DLLOutput.txt"), "402\r\n");
  EXPECT_EQ(exchange2.Read("DLLOutput.txt"), "402\r\n");
  EXPECT_TRUE(ReadHost(dest2 / ("C" + files_.path() + "/big.bin")) == big_);

  std::string error;
  auto db = server::Database::Open(server_dir_ / "server.db", &error);
  ASSERT_TRUE(db) << error;
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->handle(), "SELECT numbers, count FROM central_log", -1, &s,
                               nullptr),
            SQLITE_OK);
  int reports = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    ++reports;
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "0,0,3,0");
    // Each report counts the two files of its list.
    EXPECT_EQ(sqlite3_column_int(s, 1), 2);
  }
  sqlite3_finalize(s);
  EXPECT_EQ(reports, 2);
}

TEST_F(Restore, AnAccountRefusedWhileReconnectingEndsTheRun) {
  SeedGenerations();
  // The server loses the file's blocks: it breaks the connection in the
  // middle of the file, and the engine reconnects after its pause.
  for (const auto& e : std::filesystem::directory_iterator(server_dir_ / "blobs")) {
    // Emptied only after seeding: the server still lists the file, but fails when it comes to read
    // the blocks.
    std::filesystem::resize_file(e.path(), 0);
  }
  files_.Write("big.bin", "the user's own file");
  WriteList({{Win(files_ / "big.bin"), 1}});
  WriteDestination(3);
  std::thread admin([&] {
    // Waits up to 600 * 50 ms = 30 seconds for the server to log the failed read. Deactivated
    // sooner, the account could be refused at the first login, and the reconnection would not be
    // tested.
    for (int i = 0; i < 600; ++i) {
      if (Has(server_dir_.Read("server.log"), "unreadable")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Admin({"account", "state", server_dir_.path(), "ann", "inactive"});
  });
  RunRestore();
  admin.join();
  EXPECT_EQ(Output(), "-506\r\n");
  EXPECT_EQ(files_.Read("big.bin"), "the user's own file");
  EXPECT_TRUE(PendingFiles(files_.path()).empty());
}

}  // namespace
}  // namespace nimbal::testing
