/*
 * Checks the file layer on real files, from wildcard matching and enumeration through metadata to
 * opening, sharing and atomic replacement. Apart from the pure matching test, the tests build
 * their scene in a TempDir, pass host paths through Win to get the Windows form, and compare the
 * answers with what is on disk. Failures are compared as Windows error numbers, so a changed
 * mapping from system errors shows up here. The tests share no state, but steps inside one often
 * build on each other: a file still open or a call just refused decides what the next line must
 * see.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "gtest/gtest.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/testing/temp_dir.h"

namespace nimbal::platform {
namespace {

using nimbal::testing::TempDir;

// The same folder in Windows form through drive C (mapped to "/").
std::string Win(const std::string& host) { return ToWindowsPath(host).value(); }

// Collects names into a set because the order of a folder listing is up to the file system. When
// nothing matches the set is empty and the error number is dropped, so tests that care about it
// call First themselves.
std::set<std::string> FindAll(const std::string& pattern) {
  std::set<std::string> names;
  FindHandle h;
  FileInfo info;
  if (!h.First(pattern, &info)) return names;
  // First has already filled info with the first match, so the name is stored before Next
  // overwrites it.
  do {
    names.insert(info.name);
  } while (h.Next(&info));
  return names;
}

// A pattern must cover the whole name: "*.doc" rejects a.docx because the x is left over, and
// "a?c" rejects ac because "?" needs a character. In "a*c*e" against abXcYe the first star takes
// bX and the second Y. "*.*" is the exception, matching README though it has no dot.
TEST(FindPattern, WildcardsMatchLikeTheFindFunctions) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"*", "a.txt", true},       {"*.*", "README", true},   {"*.doc", "a.doc", true},
               {"*.doc", "a.docx", false}, {"a?c", "abc", true},      {"a?c", "ac", false},
               {"*b*", "abc", true},       {"a*c*e", "abXcYe", true}, {"A*", "abc", false},
               {"", "", true},             {"x", "", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesFindPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

TEST(Find, EnumeratesTheLastComponentWithWildcards) {
  TempDir dir;
  dir.Write("data/a.doc", "1");
  dir.Write("data/b.doc", "22");
  dir.Write("data/c.txt", "333");
  dir.Write("data/sub/d.doc", "4");
  std::string folder = Win(dir / "data");

  // d.doc lies one level down and must stay out: a wildcard covers the names of one folder and
  // does not descend.
  EXPECT_EQ(FindAll(folder + "\\*.doc"), (std::set<std::string>{"a.doc", "b.doc"}));
  EXPECT_EQ(FindAll(folder + "\\*"),
            (std::set<std::string>{".", "..", "a.doc", "b.doc", "c.txt", "sub"}));
  std::set<std::string> single = FindAll(folder + "\\c.txt");
  EXPECT_EQ(single, (std::set<std::string>{"c.txt"}));

  FindHandle h;
  FileInfo info;
  ASSERT_TRUE(h.First(folder + "\\sub", &info));
  EXPECT_TRUE(info.is_directory());
  // The handle still holds the search for sub; a new First has to replace it without a Close in
  // between.
  ASSERT_TRUE(h.First(folder + "\\c.txt", &info));
  EXPECT_EQ(info.size, 3u);
}

// Two failures are kept apart: a folder that exists but holds no match answers file not found,
// while a missing folder or an unmapped drive answers path not found.
TEST(Find, TrailingSeparatorsDriveRootsAndMissingFoldersFindNothing) {
  TempDir dir;
  dir.Write("data/a.doc", "1");
  std::string folder = Win(dir / "data");
  FindHandle h;
  FileInfo info;
  int error = 0;
  EXPECT_FALSE(h.First(folder + "\\", &info, &error));
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_FALSE(h.First("C:\\", &info, &error));
  EXPECT_FALSE(h.First("C:", &info, &error));
  EXPECT_FALSE(h.First(folder + "\\missing\\*.doc", &info, &error));
  EXPECT_EQ(error, kErrorPathNotFound);
  EXPECT_FALSE(h.First(folder + "\\*.xls", &info, &error));
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_FALSE(h.First("Q:\\x\\*", &info, &error));
  EXPECT_EQ(error, kErrorPathNotFound);
}

// Enumeration tells a link from what it leads to, and names the links that
// lead nowhere instead of passing over them as if they had vanished.
TEST(Find, LinksAreMarkedAndThoseLeadingNowhereCarryTheirError) {
  TempDir dir;
  dir.Write("data/file.txt", "12");
  std::filesystem::create_directory(dir / "data/folder");
  std::filesystem::create_symlink(dir / "data/file.txt", dir / "data/to-file");
  std::filesystem::create_directory_symlink(dir / "data/folder", dir / "data/to-folder");
  std::filesystem::create_symlink(dir / "data/none", dir / "data/dangling");
  // The two links point at each other, so resolving either one goes round until the system gives
  // up, unlike dangling, whose target simply does not exist.
  std::filesystem::create_symlink(dir / "data/loop-b", dir / "data/loop-a");
  std::filesystem::create_symlink(dir / "data/loop-a", dir / "data/loop-b");
  struct Seen {
    bool link;
    bool folder;
    int error;
    uint64_t size;
    bool operator==(const Seen&) const = default;
  };
  std::map<std::string, Seen> seen;
  FindHandle h;
  FileInfo info;
  ASSERT_TRUE(h.First(Win(dir / "data") + "\\*", &info));
  do {
    seen[info.name] = {info.through_link, info.is_directory(), info.error, info.size};
  } while (h.Next(&info));
  // The expected values are link, folder, error and size. Through a link the kind and size are the
  // target's, so to-file shows 2 bytes and not the length of the path stored in the link. Folders
  // show 0, whatever size the file system gives the directory itself.
  EXPECT_EQ(seen["file.txt"], (Seen{false, false, 0, 2}));
  EXPECT_EQ(seen["folder"], (Seen{false, true, 0, 0}));
  EXPECT_EQ(seen["to-file"], (Seen{true, false, 0, 2}));
  EXPECT_EQ(seen["to-folder"], (Seen{true, true, 0, 0}));
  EXPECT_EQ(seen["dangling"], (Seen{true, false, kErrorFileNotFound, 0}));
  EXPECT_EQ(seen["loop-a"], (Seen{true, false, kErrorInvalidName, 0}));
  // loop-b and the two dot names are not compared above, so this count is what notices if one of
  // them is dropped.
  EXPECT_EQ(seen.size(), 9u);  // with loop-b, "." and ".."
}

// The names are chosen so that a wildcard reading would show: as a pattern, a?c would find abc. A
// star is an ordinary character in a Linux file name, so st*r can exist and must be found
// literally.
TEST(Find, OneItemIsLookedUpByItsOwnName) {
  TempDir dir;
  dir.Write("data/abc", "1");
  dir.Write("data/st*r", "22");
  std::string folder = Win(dir / "data");
  EXPECT_FALSE(FindOne(folder + "\\a?c").has_value());  // not a pattern: no such name
  EXPECT_FALSE(FindOne(folder + "\\*").has_value());
  std::optional<FileInfo> star = FindOne(folder + "\\st*r");
  ASSERT_TRUE(star.has_value());
  EXPECT_EQ(star->size, 2u);
  ASSERT_TRUE(FindOne(folder).has_value());
  EXPECT_TRUE(FindOne(folder)->is_directory());
  int error = 0;
  EXPECT_FALSE(FindOne(folder + "\\", &error).has_value());
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_FALSE(FindOne("C:\\").has_value());
  EXPECT_FALSE(FindOne("C:").has_value());
}

// Host and Windows forms are both accepted. /procedures rules out a bare text-prefix test, and /
// is not pseudo although such mounts lie below it. /dev/shm is usually a tmpfs holding ordinary
// files, so it has to count for lying under /dev, not for its type.
TEST(Folders, KernelFileSystemsAreTold) {
  TempDir dir;
  struct Case {
    std::string path;
    bool pseudo;
  } cases[] = {
      {"/proc", true},        {"C:\\proc", true},   {"/proc/self/fd", true},
      {"/sys/", true},        {"/dev", true},        {"C:\\dev\\shm", true},
      {"/procedures", false}, {dir.path(), false},   {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPseudoFileSystemFolder(c.path), c.pseudo) << c.path;
}

TEST(FileTimes, TimesBefore1980RoundTripThroughFileTime) {
  TempDir dir;
  dir.Write("old.txt", "x");
  std::string path = Win(dir / "old.txt");
  // 1 June 1979 12:00:00 UTC.
  const int64_t unix_1979 = 296999200;
  FileTime ft = FileTimeFromUnix(unix_1979, 0);
  EXPECT_EQ(UnixSecondsFromFileTime(ft), unix_1979);
  EXPECT_EQ(FileTimeFromUnix(0, 0), kFileTimeUnixEpoch);
  // Half a second before the Unix epoch is -10,000,000 + 5,000,000 = -5,000,000 ticks from it. The
  // way back must round down to -1; plain integer division truncates toward zero and would give 0.
  EXPECT_EQ(UnixSecondsFromFileTime(FileTimeFromUnix(-1, 500000000)), -1);
  ASSERT_EQ(SetFileTimes(path, 0, ft), 0);
  std::optional<FileInfo> info = GetFileInfo(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->last_write_time, ft);
  EXPECT_GT(info->creation_time, 0);
}

// The steps run in order, the second call needing the folder made by the first. An existing folder
// answers 183, where creating an existing file answers 80.
TEST(Folders, CreationAnswersTheWindowsErrorNumbers) {
  TempDir dir;
  std::string base = Win(dir.path());
  EXPECT_EQ(CreateFolder(base + "\\new"), 0);
  EXPECT_EQ(CreateFolder(base + "\\new"), kErrorAlreadyExists);
  EXPECT_EQ(CreateFolder(base + "\\missing\\child"), kErrorPathNotFound);
  EXPECT_EQ(CreateFolder("Q:\\x"), kErrorPathNotFound);
  EXPECT_TRUE(DirectoryExists(base + "\\new"));
  EXPECT_EQ(RemoveFolder(base + "\\new"), 0);
  EXPECT_FALSE(DirectoryExists(base + "\\new"));
}

TEST(Files, CreatePrivateMakesANewOwnerOnlyFileAndNeverOpensAnExistingName) {
  TempDir dir;
  std::string path = Win(dir / "p.bin");
  int error = 0;
  File f = File::CreatePrivate(path, &error);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(error, 0);
  EXPECT_EQ(GetPermissions(path), std::optional<unsigned>(0600u));
  ASSERT_TRUE(f.Write("kept", 4));
  f.Close();
  File again = File::CreatePrivate(path, &error);
  EXPECT_FALSE(again.is_open());
  EXPECT_EQ(error, kErrorFileExists);
  // A link planted under the name is not followed.
  std::filesystem::create_symlink(dir / "elsewhere.bin", dir / "link.bin");
  // The link's target does not exist, so an open that followed the link would succeed and create
  // elsewhere.bin. The link's own name counts as taken instead.
  File link = File::CreatePrivate(Win(dir / "link.bin"), &error);
  EXPECT_FALSE(link.is_open());
  EXPECT_EQ(error, kErrorFileExists);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.bin"));
  File nowhere = File::CreatePrivate(Win(dir / "no/p.bin"), &error);
  EXPECT_FALSE(nowhere.is_open());
  EXPECT_EQ(error, kErrorPathNotFound);
  // Four bytes still in place show that the refused second call did not truncate the file.
  EXPECT_EQ(File::Open(path, Access::kRead, Share::kRead, Disposition::kOpenExisting).Size(), 4);
}

TEST(Files, PathStatusDescribesWhatTheNameItselfIs) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  // Set explicitly, since the permissions create_directory leaves depend on the process's umask.
  ASSERT_EQ(::chmod((dir / "folder").c_str(), 0750), 0);
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");
  const std::optional<FileInfo> info = GetFileInfo(Win(dir / "folder"));
  ASSERT_TRUE(info);
  std::optional<PathStatus> folder = GetPathStatus(Win(dir / "folder"));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_directory);
  EXPECT_FALSE(folder->is_link);
  EXPECT_EQ(folder->permissions, 0750u);
  EXPECT_EQ(folder->volume_id, info->volume_id);
  EXPECT_EQ(folder->file_id, info->file_id);
  // A link to the folder is the link, not the folder.
  std::optional<PathStatus> link = GetPathStatus(Win(dir / "link"));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->is_link);
  EXPECT_FALSE(link->is_directory);
  // A symbolic link has an inode of its own, so its file_id cannot equal that of the folder it
  // leads to.
  EXPECT_NE(link->file_id, info->file_id);
  int error = 0;
  EXPECT_FALSE(GetPathStatus(Win(dir / "missing"), &error));
  EXPECT_EQ(error, kErrorFileNotFound);
}

TEST(Files, AnOpenFileTakesItsPermissionsAndTimeAndKnowsItsFileSystem) {
  TempDir dir;
  std::string path = Win(dir / "m.bin");
  File f = File::CreatePrivate(path);
  ASSERT_TRUE(f.is_open());
  ASSERT_TRUE(f.Write("bytes", 5));
  const FileTime when = FileTimeFromUnix(1215180189, 0);
  EXPECT_EQ(f.SetPermissions(0640), 0);
  // Must come after the last write, because writing moves the modification time to the present and
  // would undo it.
  EXPECT_EQ(f.SetTimes(0, when), 0);
  EXPECT_TRUE(f.SyncFileSystem());
  std::optional<FileInfo> info = GetFileInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(f.VolumeId(), std::optional<uint64_t>(info->volume_id));
  f.Close();
  EXPECT_EQ(GetPermissions(path), std::optional<unsigned>(0640u));
  info = GetFileInfo(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->last_write_time, when);  // the writes before did not move it
  EXPECT_GT(OpenFilesLimit(), 3u);
}

TEST(Files, OpenDispositionsAndExclusiveSharing) {
  TempDir dir;
  std::string path = Win(dir / "f.bin");
  int error = 0;
  File missing = File::Open(path, Access::kRead, Share::kRead, Disposition::kOpenExisting, &error);
  EXPECT_FALSE(missing.is_open());
  EXPECT_EQ(error, kErrorFileNotFound);
  File missing_folder = File::Open(Win(dir / "no/f.bin"), Access::kRead, Share::kRead,
                                   Disposition::kOpenExisting, &error);
  // The system reports the same error for a missing file and a missing parent folder, so telling 3
  // from 2 takes a separate look at the parent.
  EXPECT_EQ(error, kErrorPathNotFound);

  File f = File::Open(path, Access::kReadWrite, Share::kNone, Disposition::kCreateNew, &error);
  ASSERT_TRUE(f.is_open());
  File again = File::Open(path, Access::kWrite, Share::kNone, Disposition::kCreateNew, &error);
  // f holds the file exclusively, yet the answer is 80 and not 32: with kCreateNew the existing
  // name decides before sharing does.
  EXPECT_EQ(error, kErrorFileExists);
  // Held exclusively: another open is refused and must not truncate it.
  ASSERT_TRUE(f.Write("hello", 5));
  // The sharing check has to come before the truncation, or f would lose its 5 bytes. Both opens
  // belong to one process, so sharing must also hold between opens of the same process; classic
  // fcntl record locks, owned by the process, would not conflict here.
  File other = File::Open(path, Access::kWrite, Share::kRead, Disposition::kCreateAlways, &error);
  EXPECT_FALSE(other.is_open());
  EXPECT_EQ(error, kErrorSharingViolation);
  EXPECT_EQ(f.Size(), 5);
  f.Close();

  File shared1 = File::Open(path, Access::kRead, Share::kRead, Disposition::kOpenExisting);
  File shared2 = File::Open(path, Access::kRead, Share::kRead, Disposition::kOpenExisting);
  EXPECT_TRUE(shared1.is_open());
  EXPECT_TRUE(shared2.is_open());
}

// The files a backup reads open only when they are regular files, and no
// such open waits: a FIFO without a writer, a socket and a folder are
// refused at once for every access. Open still takes a FIFO, through which
// a caller may hand its lists.
TEST(Files, OpenRegularRefusesAllButRegularFilesWithoutWaiting) {
  TempDir dir;
  dir.Write("regular", "x");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir / "sock";
  // sun_path is a short fixed array, so a long temporary folder path would not fit. The copy below
  // takes one byte more for the terminating NUL.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::filesystem::create_directory(dir / "folder");

  // opens and special are separate columns because a folder is refused without being special.
  struct Case {
    const char* name;
    bool opens;
    bool special;
  } cases[] = {{"regular", true, false}, {"fifo", false, true}, {"sock", false, true},
               {"folder", false, false}};
  for (const Case& c : cases) {
    std::optional<FileInfo> info = GetFileInfo(Win(dir / c.name));
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->special, c.special) << c.name;
    for (Access access : {Access::kRead, Access::kWrite, Access::kReadWrite}) {
      // Starts at -1 so that a successful open has to store 0 itself rather than leave the
      // variable alone.
      int error = -1;
      File f = File::OpenRegular(Win(dir / c.name), access, Share::kReadWrite, &error);
      EXPECT_EQ(f.is_open(), c.opens) << c.name;
      // Refused with 5 once open, or with the system's reason (a FIFO
      // without a reader, a socket) when it cannot be opened at all.
      if (c.opens) {
        EXPECT_EQ(error, 0) << c.name;
      } else {
        EXPECT_NE(error, 0) << c.name;
      }
    }
  }
  // The regular file reads as before (no longer non-blocking).
  File f = File::OpenRegular(Win(dir / "regular"), Access::kRead, Share::kReadWrite);
  ASSERT_TRUE(f.is_open());
  EXPECT_EQ(fcntl(f.fd(), F_GETFL) & O_NONBLOCK, 0);
  char c = 0;
  size_t got = 0;
  ASSERT_TRUE(f.Read(&c, 1, &got));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(c, 'x');
  close(sock);

  // A FIFO with a writer reads through Open.
  std::thread writer([&] {
    // Opening a FIFO for writing waits for a reader, and opening it for reading waits for a
    // writer. Each side needs the other, hence the second thread.
    int fd = open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "list", 4), 4);
    close(fd);
  });
  File pipe = File::Open(Win(dir / "fifo"), Access::kRead, Share::kReadWrite,
                         Disposition::kOpenExisting);
  ASSERT_TRUE(pipe.is_open());
  char text[8] = {};
  ASSERT_TRUE(pipe.Read(text, 4, &got));
  EXPECT_EQ(std::string(text, got), "list");
  // The thread uses dir by reference, so it must end before dir is destroyed.
  writer.join();
}

TEST(Files, SharingModesFollowTheWindowsRules) {
  TempDir dir;
  std::string path = Win(dir / "log.txt");
  dir.Write("log.txt", "");
  // A writer that shares reading only (a log file just created).
  File holder = File::Open(path, Access::kWrite, Share::kRead, Disposition::kOpenExisting);
  ASSERT_TRUE(holder.is_open());
  // Both directions are checked against holder, which writes and shares reading. A second writer
  // fails because holder does not share writing; a reader sharing just reading fails because
  // holder already writes. The last case fails on its write half alone.
  struct Case {
    Access access;
    Share share;
    bool opens;
  } cases[] = {
      {Access::kWrite, Share::kReadWrite, false},  // a second writer is refused
      {Access::kRead, Share::kReadWrite, true},    // a reader that lets it write
      {Access::kRead, Share::kRead, false},        // a reader that would forbid its writing
      {Access::kReadWrite, Share::kReadWrite, false},
  };
  for (const Case& c : cases) {
    int error = 0;
    File other = File::Open(path, c.access, c.share, Disposition::kOpenExisting, &error);
    EXPECT_EQ(other.is_open(), c.opens);
    if (!c.opens) {
      EXPECT_EQ(error, kErrorSharingViolation);
    }
  }
  holder.Close();
  // The same request as the first case above, which was refused while holder was open; closing
  // released the hold.
  File later = File::Open(path, Access::kWrite, Share::kReadWrite, Disposition::kOpenExisting);
  EXPECT_TRUE(later.is_open());
}

TEST(Files, PositionsBeyondFourGigabytes) {
  TempDir dir;
  std::string path = Win(dir / "sparse.bin");
  File f = File::Open(path, Access::kReadWrite, Share::kNone, Disposition::kCreateAlways);
  ASSERT_TRUE(f.is_open());
  // 5 GiB plus 7 is 5368709127. An offset cut to 32 bits would become 1073741831, and the size
  // check would show it. The range before it is never written, so it takes little disk space where
  // sparse files are supported.
  const int64_t far = (int64_t{5} << 30) + 7;
  ASSERT_TRUE(f.WriteAt(far, "xyz", 3));
  EXPECT_EQ(f.Size(), far + 3);
  char buf[3];
  size_t got = 0;
  ASSERT_TRUE(f.ReadAt(far, buf, 3, &got));
  EXPECT_EQ(std::string(buf, got), "xyz");
}

TEST(Files, TextLinesDropOneCarriageReturnAndKeepEmptyLines) {
  TempDir dir;
  dir.Write("l.txt", "one\r\ntwo\n\r\nthree\r\r\nlast");
  auto lines = ReadTextLines(Win(dir / "l.txt"));
  ASSERT_TRUE(lines.has_value());
  // "three\r\r\n" loses just the "\r" next to the newline, a lone "\r\n" becomes an empty line,
  // and "last" counts although no newline ends it.
  EXPECT_EQ(*lines, (std::vector<std::string>{"one", "two", "", "three\r", "last"}));
  EXPECT_FALSE(ReadTextLines(Win(dir / "none.txt")).has_value());
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  dir.Write("s.ini", "old");
  ASSERT_EQ(WriteFileAtomically(Win(dir / "s.ini"), "new contents"), 0);
  EXPECT_EQ(dir.Read("s.ini"), "new contents");
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // directory_iterator leaves out "." and "..", so a count of one means s.ini alone remains.
  EXPECT_EQ(entries, 1);
}

TEST(Disk, FreeSpaceOfAnExistingFolder) {
  TempDir dir;
  // A failed query becomes 0 and so fails the same check.
  EXPECT_GT(FreeDiskSpace(Win(dir.path())).value_or(0), 0u);
  int error = 0;
  EXPECT_FALSE(FreeDiskSpace(Win(dir / "missing"), &error).has_value());
  // A missing folder answers 2 here, whereas enumerating inside one answers 3.
  EXPECT_EQ(error, kErrorFileNotFound);
}

}  // namespace
}  // namespace nimbal::platform
