// The restored file writer against an in-memory connection and real
// folders: what lands on disk for each reply, and that nothing on disk is
// damaged by a reply that breaks off or cannot be right.
#include "engine/restore/restore_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>

#include "engine/entry/run_context.h"
#include "engine/protocol/coding.h"
#include "engine/restore/restore_block_header.h"
#include "engine/restore/restore_paths.h"
#include "engine/transfer/block_compression.h"
#include "engine/transport/testing/fake_connection.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

namespace tt = nimbal::transport::testing;
using nimbal::testing::TempDir;

// Registered while statics are set up, before main runs the tests; googletest owns the environment
// from then on, so nothing here deletes it.
[[maybe_unused]] auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new tt::TraceSandbox);

constexpr int kTestIterations = 1000;
constexpr char kListTime[] = "07-15-2008 14:03:09";

// Turns a host path into the form the engine takes: "/tmp/x/a.txt" becomes "C:\tmp\x\a.txt". The
// tests keep using the host form to look at the disk directly.
std::string Win(const std::string& host) {
  std::string out = "C:" + host;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string Int(int32_t v) {
  std::string s;
  coding::PutInt32(&s, v);
  return s;
}

// Both ends use this one factory: the fixture builds its sender with it and hands it to the
// engine. Blocks made by the sender can therefore be opened by the engine, as long as both use the
// same key.
std::unique_ptr<CBlockCipher> TestCipher() {
  return std::make_unique<CBlockCipher>(platform::crypto::AesCipher::Create(kTestIterations));
}

// A block as the server hands it back: header and data.
std::string Block(int32_t plain_length, const std::string& data) {
  // The plain length comes from the caller, while the data length is measured. A test can
  // therefore claim a plain length that does not match the data. With 0 and no data this gives the
  // bare 8-byte end header.
  std::string out;
  RestoreBlockHeader{plain_length, static_cast<int32_t>(data.size())}.EncodeTo(&out);
  return out + data;
}

// The result is built from pointer and length because encrypted bytes may contain NUL. The check
// is an EXPECT since googletest's ASSERT macros cannot be used in a function that returns a value.
std::string Encrypt(CBlockCipher& cipher, const std::string& bytes) {
  CipherBuffer out;
  size_t n = 0;
  EXPECT_EQ(cipher.EncryptBlockAES(bytes.data(), bytes.size(), &out, &n), 0);
  return std::string(reinterpret_cast<const char*>(out.get()), n);
}

std::string Compress(const std::string& bytes) {
  // The buffer starts at the capacity for this input size. n goes in as that room and comes back
  // as the bytes used, to which the string is then cut.
  std::string out(CompressionCapacity(bytes.size()), '\0');
  size_t n = out.size();
  EXPECT_EQ(CompressBlock(bytes.data(), bytes.size(), out.data(), &n), kCompressionOk);
  out.resize(n);
  return out;
}

// The reply for one file: flag, the blocks of `content` cut at `block`
// bytes, compressed when the flag is 0 and encrypted, then the end header.
std::string Reply(CBlockCipher& cipher, const std::string& content, int32_t flag = 0,
                  size_t block = 30720) {
  std::string out = Int(flag);
  // 150000 bytes make four blocks of 30720 and a last one of 27120. Empty content skips the loop,
  // leaving the flag and the end header. The plain length in each header is taken before
  // compression and encryption.
  for (size_t at = 0; at < content.size(); at += block) {
    std::string piece = content.substr(at, block);
    out += Block(static_cast<int32_t>(piece.size()),
                 Encrypt(cipher, flag == 0 ? Compress(piece) : piece));
  }
  return out + Block(0, "");
}

// Gives the same bytes on every run. Taking the top byte of each step makes them look random, so
// they barely shrink under compression and the blocks stay large. The arithmetic is unsigned,
// where overflow simply wraps.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Returns 0 when the file cannot be read by stat, so a missing file fails a comparison with a real
// mode such as 0640.
unsigned Mode(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A progress display that asks to stop after a number of blocks.
class StoppingProgress : public QuietProgress {
 public:
  explicit StoppingProgress(int blocks_before_cancel) : left_(blocks_before_cancel) {}
  // The countdown moves on reported progress, not on cancel polls. With a start value of 2, polls
  // answer no until the second report, and yes from then on.
  int32_t UpdateProgress(int64_t bytes) override {
    --left_;
    return QuietProgress::UpdateProgress(bytes);
  }
  bool IsCancelRequested() override { return left_ <= 0; }

 private:
  int left_;
};

// Runs the engine against scripted replies. A test builds a reply with sender_, Restore or
// HandOver loads it into conn_, and the outcome is read from the return code, from commits_ and
// from the files themselves. The target comes from restdestdir.txt in exchange_, and the files
// live in files_. conn_, client_ and engine_ must stay declared in this order, as each is built on
// a pointer to the one before.
class RestoreEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key mode is a global, so it is set for each test here and put back to -1 in TearDown;
    // otherwise a test that switches it would affect the next one.
    EncryptionKeyMode = 0;
    exchange_.Write("restdestdir.txt", "0\r\n3\r\n\r\n\r\n");  // in place
    engine_.SetCipherFactory(TestCipher);
    // The tests' progress objects cancel after a count of blocks.
    engine_.SetCancelPollInterval(0);
    ASSERT_TRUE(sender_->HasComponent());
  }
  void TearDown() override { EncryptionKeyMode = -1; }

  int32_t Restore(const std::string& source, const std::string& input,
                  TransferProgress* progress = nullptr, const std::string& key = "DEF") {
    // The connection is replaced by assignment, in the same object, so the pointer client_ holds
    // stays good while the input and the counters start afresh.
    conn_ = tt::FakeConnection();
    conn_.input = input;
    // path_ is passed by pointer and can be changed by the call: the source path goes in, and
    // after a success in place it holds the numbered name, such as a.3.txt.
    path_ = source;
    final_path_.clear();
    int64_t bytes = 0;
    QuietProgress quiet;
    // The result tells only how receiving went. Whether the file then reached its place is
    // reported separately, so a test of that must look at commits_ as well.
    int32_t r = engine_.DoFullRestore(&final_path_, &path_, "ann", key, 3, &bytes, kListTime,
                                      Win(exchange_.path()), progress ? progress : &quiet);
    // A file received whole is put in place on the engine's threads.
    commits_ = engine_.TakeCommits(true);
    return r;
  }

  // Receives a file for the host path and hands it over without waiting for
  // it to be put in place; its ticket.
  uint64_t HandOver(const std::string& host, const std::string& content) {
    // Loading the next reply here does not wait for earlier files, which may still be on their way
    // into place. Several calls in a row thus put many files in flight, until TakeCommits(true)
    // collects them.
    conn_ = tt::FakeConnection();
    conn_.input = Reply(*sender_, content);
    path_ = Win(host);
    int64_t bytes = 0;
    EXPECT_EQ(engine_.DoFullRestore(&final_path_, &path_, "ann", "DEF", 3, &bytes, kListTime,
                                    Win(exchange_.path()), nullptr),
              kRestoreOk)
        << host;
    return engine_.last_ticket();
  }

  // How many names the folder holds: a file that failed is gone, not left
  // under a temporary name.
  size_t NameCount() {
    // Folders count as well as files, so a folder that a test places in the way of a file is part
    // of the expected number.
    size_t names = 0;
    for (const auto& e : std::filesystem::directory_iterator(files_.path())) {
      (void)e;
      ++names;
    }
    return names;
  }

  // Names in the folder other than the given ones: a pending file left over.
  std::vector<std::string> Leftovers(const std::string& except) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(files_.path())) {
      std::string name = e.path().filename().string();
      if (name != except) names.push_back(name);
    }
    return names;
  }

  TempDir exchange_;
  TempDir files_;
  tt::FakeConnection conn_;
  protocol::CProtocolClient client_{&conn_};
  CRestoreEngine engine_{&client_};
  std::unique_ptr<CBlockCipher> sender_ = TestCipher();
  std::string path_;
  std::string final_path_;
  std::vector<std::pair<uint64_t, bool>> commits_;
};

TEST_F(RestoreEngineTest, FileReplacesTheOriginalWholeWithTheListTimeAndItsPermissions) {
  files_.Write("a.txt", "the old content");
  ASSERT_EQ(chmod((files_ / "a.txt").c_str(), 0640), 0);
  // Flag 0 sends compressed blocks and flag 1 stored ones; both must give the same file. The
  // second round replaces the file written by the first.
  for (int32_t flag : {0, 1}) {
    // The first 100000 bytes barely compress and the last 50000 compress very well, so one reply
    // holds both kinds of block.
    std::string content = Pattern(100000) + std::string(50000, 'z');
    ASSERT_EQ(Restore(Win(files_ / "a.txt"), Reply(*sender_, content, flag)), kRestoreOk);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 150000 bytes of binary data.
    EXPECT_TRUE(files_.Read("a.txt") == content) << flag;
    // The end header must be consumed too. A byte left unread would be taken for the start of the
    // next file's reply on the same connection.
    EXPECT_EQ(conn_.unread(), 0u);
    EXPECT_EQ(final_path_, Win(files_ / "a.txt"));
    EXPECT_EQ(path_, Win(files_ / "a.3.txt"));
    EXPECT_EQ(Mode(files_ / "a.txt"), 0640u);
    auto info = platform::GetFileInfo(Win(files_ / "a.txt"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->last_write_time, *FileTimeFromListText(kListTime));
    EXPECT_TRUE(Leftovers("a.txt").empty());
  }
  // An empty file is a flag and the end header.
  ASSERT_EQ(Restore(Win(files_ / "a.txt"), Reply(*sender_, "")), kRestoreOk);
  EXPECT_EQ(files_.Read("a.txt"), "");
}

TEST_F(RestoreEngineTest, FilesArePutInPlaceInTheOrderReceivedAndAFailureIsReported) {
  // Many files handed over without waiting: the later of two for one target
  // wins, as one by one.
  std::vector<uint64_t> tickets;
  // Even numbers go to one file and odd ones to the other, 50 versions each. The last for each are
  // 98 and 99, so any swap that lets an earlier version land last shows in the content.
  for (int i = 0; i < 100; ++i) {
    tickets.push_back(
        HandOver(files_ / (i % 2 ? "odd.txt" : "even.txt"), "version " + std::to_string(i)));
  }
  std::vector<std::pair<uint64_t, bool>> outcomes = engine_.TakeCommits(true);
  ASSERT_EQ(outcomes.size(), 100u);
  // Outcomes must come back in the order of the tickets, whatever order the threads finish in.
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i], std::make_pair(tickets[i], true));
  }
  EXPECT_EQ(files_.Read("even.txt"), "version 98");
  EXPECT_EQ(files_.Read("odd.txt"), "version 99");

  // A folder where the file goes: received whole, never put in place.
  ASSERT_EQ(mkdir((files_ / "taken").c_str(), 0700), 0);
  // Receiving succeeds because the bytes are complete. The failure comes only when the file should
  // take the name of the folder, so it appears in commits_ and not in the return code.
  ASSERT_EQ(Restore(Win(files_ / "taken"), Reply(*sender_, "content")), kRestoreOk);
  ASSERT_EQ(commits_.size(), 1u);
  EXPECT_FALSE(commits_[0].second);
  EXPECT_TRUE(std::filesystem::is_directory(files_ / "taken"));
  std::vector<std::string> left = Leftovers("even.txt");
  // Folder iteration has no defined order, so the names are sorted before the comparison. A
  // temporary file left by the failed one would show up as a third name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"odd.txt", "taken"}));
}

TEST_F(RestoreEngineTest, AFileThatCannotBePutInPlaceAmongManyInFlightFailsAlone) {
  // Handed over without waiting, so that the failing file is synced and
  // put in place beside the others.
  ASSERT_EQ(mkdir((files_ / "f4").c_str(), 0700), 0);
  std::vector<uint64_t> tickets;
  for (int i = 0; i < 9; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (i != 4) files_.Write(name, "old " + name);
    tickets.push_back(HandOver(files_ / name, "new " + name));
  }
  std::vector<std::pair<uint64_t, bool>> outcomes = engine_.TakeCommits(true);
  ASSERT_EQ(outcomes.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(outcomes[i], std::make_pair(tickets[i], i != 4)) << i;
    if (i != 4) {
      EXPECT_EQ(files_.Read("f" + std::to_string(i)), "new f" + std::to_string(i));
    }
  }
  // The file must not end up inside the folder either. The nine names counted next are the eight
  // files and this folder.
  EXPECT_TRUE(std::filesystem::is_empty(files_ / "f4"));
  EXPECT_EQ(NameCount(), 9u);
}

TEST_F(RestoreEngineTest, FilesAreSyncedTogetherAndAFailedSyncFindsTheFileThatFailed) {
  // What the file the syncs are given holds (it is open for writing only).
  auto content = [](platform::File& f) {
    std::ifstream in(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(f.fd())));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // In the first round the sync of everything succeeds. In the second it fails, and the engine has
  // to sync file by file to learn which one is at fault.
  for (bool whole_fails : {false, true}) {
    // Atomic because the syncs are called from the engine's threads while the test hands over more
    // files.
    std::atomic<int> whole_syncs{0};
    std::atomic<int> single_syncs{0};
    engine_.SetFileSyncs({[&](platform::File&) {
                            ++whole_syncs;
                            return !whole_fails;
                          },
                          [&](platform::File& f) {
                            ++single_syncs;
                            return content(f) != "new f4";  // its bytes never reached the disk
                          }});
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 9; ++i) {
      const std::string name = "f" + std::to_string(i);
      // Writing the old content again resets what the first round replaced, so "old f4" in the
      // second round proves that the file was kept.
      files_.Write(name, "old " + name);
      tickets.push_back(HandOver(files_ / name, "new " + name));
    }
    std::vector<std::pair<uint64_t, bool>> outcomes = engine_.TakeCommits(true);
    ASSERT_EQ(outcomes.size(), 9u);
    EXPECT_GE(whole_syncs.load(), 1);
    if (!whole_fails) {
      // Everything went to the disk together: no file was synced alone.
      EXPECT_EQ(single_syncs.load(), 0);
    }
    for (int i = 0; i < 9; ++i) {
      const std::string name = "f" + std::to_string(i);
      // Only f4 in the second round is expected to keep its old content. The other eight must be
      // replaced even though the common sync failed.
      const bool replaced = !whole_fails || i != 4;
      EXPECT_EQ(outcomes[i], std::make_pair(tickets[i], replaced)) << whole_fails << name;
      EXPECT_EQ(files_.Read(name), (replaced ? "new " : "old ") + name) << whole_fails;
    }
    EXPECT_EQ(NameCount(), 9u);
  }
  // The functions set above refer to counters that ended with their loop round, so they must not
  // stay in the engine. TakeCommits(true) has already waited for the files that used them.
  engine_.SetFileSyncs(CRestoreEngine::DefaultFileSyncs());
}

TEST_F(RestoreEngineTest, AReplyThatBreaksOffOrCannotBeRightLeavesTheOriginalAsItWas) {
  // 70000 bytes make three blocks: 30720, 30720 and 8560.
  std::string good = Reply(*sender_, Pattern(70000), 0);
  std::string first_block = Int(0) + Block(30720, Encrypt(*sender_, Compress(Pattern(30720))));
  std::string changed = good;
  // Skips the 4-byte flag and the 8-byte block header and flips one bit 40 bytes into the
  // encrypted data of the first block. The lengths stay right, so only the content can give it
  // away.
  changed[4 + 8 + 40] ^= 1;
  // Input that runs out is expected to give kRestoreBroken. Input that arrives but contradicts
  // itself gives kRestoreDataRefused: a length out of range, or a block whose real size differs
  // from the stated one, such as 11 bytes announced as 10 or 100 as 101.
  struct Case {
    const char* name;
    std::string input;
    int32_t want;
  } cases[] = {
      {"nothing at all", "", kRestoreBroken},
      {"cut after the flag", Int(0), kRestoreBroken},
      {"cut inside a block", good.substr(0, good.size() / 2), kRestoreBroken},
      {"cut before the end header", first_block, kRestoreBroken},
      {"negative data length", Int(0) + Int(100) + Int(-5), kRestoreDataRefused},
      {"oversized data length", Int(0) + Int(100) + Int(kMaxRestoreBlockLength + 1),
       kRestoreDataRefused},
      {"negative plain length", Int(0) + Int(-1) + Int(10) + std::string(10, 'x'),
       kRestoreDataRefused},
      {"plain bytes from no data", Int(0) + Block(100, "") + Block(0, ""), kRestoreDataRefused},
      {"a changed byte", changed, kRestoreDataRefused},
      {"stored block longer than its plain length",
       Int(1) + Block(10, Encrypt(*sender_, std::string(11, 'x'))) + Block(0, ""),
       kRestoreDataRefused},
      {"compressed block short of its plain length",
       Int(0) + Block(101, Encrypt(*sender_, Compress(std::string(100, 'x')))) + Block(0, ""),
       kRestoreDataRefused},
  };
  for (const Case& c : cases) {
    // Content and mode are set up again for each case, so damage done by one cannot hide or cause
    // a failure in the next.
    files_.Write("a.txt", "the old content");
    ASSERT_EQ(chmod((files_ / "a.txt").c_str(), 0640), 0);
    EXPECT_EQ(Restore(Win(files_ / "a.txt"), c.input), c.want) << c.name;
    EXPECT_EQ(files_.Read("a.txt"), "the old content") << c.name;
    EXPECT_EQ(Mode(files_ / "a.txt"), 0640u) << c.name;
    EXPECT_TRUE(Leftovers("a.txt").empty()) << c.name;
  }
}

TEST_F(RestoreEngineTest, CancelBetweenBlocksKeepsTheOriginalAndLeavesNoPartialFile) {
  files_.Write("a.txt", "the old content");
  // The reply has seven blocks, and the stop is asked for after two, well before the end header.
  StoppingProgress progress(2);
  EXPECT_EQ(Restore(Win(files_ / "a.txt"), Reply(*sender_, Pattern(200000)), &progress),
            kRestoreCancelled);
  EXPECT_EQ(files_.Read("a.txt"), "the old content");
  EXPECT_TRUE(Leftovers("a.txt").empty());
  EXPECT_GT(conn_.unread(), 0u);  // stopped in the middle of the file

  // With no file there, nothing is left behind either.
  StoppingProgress again(1);
  EXPECT_EQ(Restore(Win(files_ / "new.txt"), Reply(*sender_, Pattern(100000)), &again),
            kRestoreCancelled);
  EXPECT_FALSE(files_.Exists("new.txt"));
  EXPECT_TRUE(Leftovers("a.txt").empty());
}

// A progress display the user paused for a few polls.
class PausedProgress : public QuietProgress {
 public:
  explicit PausedProgress(int polls) : polls_(polls) {}
  // Counts one below zero on the first poll that answers no: from 2 the answers are yes, yes, no,
  // leaving -1. A negative value afterwards thus proves that the engine kept asking until the
  // pause was over.
  bool IsPaused() override { return polls_-- > 0; }
  [[nodiscard]] int polls_left() const { return polls_; }

 private:
  int polls_;
};

TEST_F(RestoreEngineTest, APausedJobWaitsAndThenFinishesTheFile) {
  PausedProgress progress(2);
  std::string content = Pattern(40000);
  progress.StartJob(40000);
  progress.StartFile(40000);
  ASSERT_EQ(Restore(Win(files_ / "a.txt"), Reply(*sender_, content), &progress), kRestoreOk);
  EXPECT_TRUE(files_.Read("a.txt") == content);
  EXPECT_LT(progress.polls_left(), 0);
  // Progress counts the plain bytes of the file, 30720 and 9280, not the compressed and encrypted
  // bytes that came over the connection.
  EXPECT_EQ(progress.JobDone(), 40000);
}

TEST_F(RestoreEngineTest, AVersionTheServerDoesNotHoldLeavesAFileThereUntouched) {
  files_.Write("a.txt", "the old content");
  // The reply is this flag alone, with no blocks and no end header. It counts as success: an
  // existing file is kept, and a missing one is created empty.
  EXPECT_EQ(Restore(Win(files_ / "a.txt"), Int(kRestoreNothingFollows)), kRestoreOk);
  EXPECT_EQ(files_.Read("a.txt"), "the old content");
  EXPECT_EQ(Restore(Win(files_ / "b.txt"), Int(kRestoreNothingFollows)), kRestoreOk);
  EXPECT_TRUE(files_.Exists("b.txt"));
  EXPECT_EQ(files_.Read("b.txt"), "");
  EXPECT_EQ(Leftovers("a.txt").size(), 1u);  // b.txt only
}

TEST_F(RestoreEngineTest, DefaultKeyBlocksAreRefusedWhenTheAccountUsesAPrivateKey) {
  auto private_sender = TestCipher();
  private_sender->SetKey("my private key", CBlockCipher::kKeyBits);
  std::string content = Pattern(40000);
  // Well formed in every respect, but encrypted by sender_, which has not been given the private
  // key.
  std::string forged = Reply(*sender_, "what the server chose");

  EncryptionKeyMode = 1;
  ASSERT_EQ(Restore(Win(files_ / "a.txt"), Reply(*private_sender, content), nullptr,
                    "my private key"),
            kRestoreOk);
  EXPECT_TRUE(files_.Read("a.txt") == content);
  EXPECT_EQ(Restore(Win(files_ / "a.txt"), forged, nullptr, "my private key"),
            kRestoreDataRefused);
  EXPECT_TRUE(files_.Read("a.txt") == content);
  // A mix: the first block genuine, the second forged.
  std::string mixed = Reply(*private_sender, Pattern(30720));
  mixed.resize(mixed.size() - 8);
  mixed += Block(5, Encrypt(*sender_, Compress("forge"))) + Block(0, "");
  EXPECT_EQ(Restore(Win(files_ / "a.txt"), mixed, nullptr, "my private key"),
            kRestoreDataRefused);
  // The genuine first block must not reach the target either, because the file is replaced whole
  // or not at all.
  EXPECT_TRUE(files_.Read("a.txt") == content);

  // A default-key account restores the same bytes.
  EncryptionKeyMode = 0;
  // The very bytes refused above are accepted in key mode 0, which shows that the refusal came
  // from the key in use and not from a malformed reply.
  EXPECT_EQ(Restore(Win(files_ / "a.txt"), forged), kRestoreOk);
  EXPECT_EQ(files_.Read("a.txt"), "what the server chose");
}

TEST_F(RestoreEngineTest, UnsafeServerPathIsRefusedBeforeAnythingIsRead) {
  // One path climbs out with "..", one contains a control character and one has no drive. The hex
  // escape ends at the dot, so the character is 0x01.
  for (const std::string& source :
       {Win(files_.path()) + "\\..\\escaped.txt", std::string("C:\\tmp\\a\x01.txt"),
        std::string("relative.txt")}) {
    conn_ = tt::FakeConnection();
    EXPECT_EQ(Restore(source, Reply(*sender_, "x")), kRestoreNotWritable) << source;
    // No read at all means that the path is judged before the reply is touched; the whole reply is
    // then still waiting in the connection.
    EXPECT_EQ(conn_.reads, 0) << source;
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(files_.path()).parent_path() /
                                       "escaped.txt"));
}

TEST_F(RestoreEngineTest, EachModeWritesItsTarget) {
  TempDir dest;
  ASSERT_EQ(mkdir((dest / "out").c_str(), 0700), 0);
  std::string source = Win(files_ / "docs/report.doc");
  files_.Write("docs/report.doc", "original");
  // For a source C:\t\docs\report.doc with destination out, mode 1 rebuilds the whole path below
  // it as out/C/t/docs/report.doc. Mode 2 writes report.3.doc beside the original, and mode 3
  // writes the original itself. Mode 4 drops the base folder given on the fourth line, C:\t, and
  // writes out/docs/report.doc.
  struct Case {
    std::string settings;
    std::string target;  // host path
  } cases[] = {
      {"0\r\n1\r\n" + Win(dest / "out") + "\r\n", dest / ("out/C" + files_.path() + "/docs/report.doc")},
      {"0\r\n2\r\n\r\n", files_ / "docs/report.3.doc"},
      {"0\r\n3\r\n\r\n", files_ / "docs/report.doc"},
      {"0\r\n4\r\n" + Win(dest / "out") + "\r\n" + Win(files_.path()) + "\r\n",
       dest / "out/docs/report.doc"},
  };
  for (const Case& c : cases) {
    exchange_.Write("restdestdir.txt", c.settings);
    // The content names its own target, so a file written by another case cannot satisfy the
    // check.
    std::string content = "restored for " + c.target;
    ASSERT_EQ(Restore(source, Reply(*sender_, content)), kRestoreOk) << c.settings;
    std::ifstream in(c.target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << c.target;
  }
  // Mode 1 into a destination that does not exist; a mode without a rule.
  exchange_.Write("restdestdir.txt", "0\r\n1\r\n" + Win(dest / "missing") + "\r\n");
  EXPECT_EQ(Restore(source, Reply(*sender_, "x")), kRestoreFolderNotFound);
  exchange_.Write("restdestdir.txt", "0\r\n7\r\n\r\n");
  EXPECT_EQ(Restore(source, Reply(*sender_, "x")), kRestoreNotWritable);
}

TEST_F(RestoreEngineTest, AFolderMadeForTheLastFileIsReusedOnlyWhileItIsStillThatFolder) {
  TempDir dest;
  TempDir elsewhere;
  ASSERT_EQ(mkdir((dest / "out").c_str(), 0700), 0);
  exchange_.Write("restdestdir.txt", "0\r\n1\r\n" + Win(dest / "out") + "\r\n");
  // Mode 1 puts the source's drive and folders below the destination, so the engine has to create
  // this folder itself for the first file.
  const std::string folder = dest / ("out/C" + files_.path() + "/docs");
  auto restore = [&](const std::string& name) {
    return Restore(Win(files_ / ("docs/" + name)), Reply(*sender_, "content of " + name));
  };
  ASSERT_EQ(restore("a.txt"), kRestoreOk);

  // Removed between two files of the folder: made again.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(restore("b.txt"), kRestoreOk);
  // kRestoreOk covers only the receiving, so the commit is checked too: the file must have reached
  // the newly made folder.
  EXPECT_EQ(commits_, (std::vector<std::pair<uint64_t, bool>>{{engine_.last_ticket(), true}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(folder) / "b.txt"));

  // Replaced by a link to another folder: nothing is written through it.
  std::filesystem::remove_all(folder);
  // The path still exists and still leads to a folder, so a check by name alone would pass and
  // c.txt would land in elsewhere.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), folder.c_str()), 0);
  EXPECT_EQ(restore("c.txt"), kRestoreFolderNotFound);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

  // Replaced by another folder of the same name: checked again, then used.
  ASSERT_EQ(unlink(folder.c_str()), 0);
  ASSERT_EQ(restore("d.txt"), kRestoreOk);
  std::filesystem::remove_all(folder);
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(restore("e.txt"), kRestoreOk);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(folder) / "e.txt"));
}

}  // namespace
}  // namespace nimbal
