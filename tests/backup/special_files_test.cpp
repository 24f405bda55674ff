// FIFOs and sockets in a backed-up tree: they hold no data of their own, and
// a FIFO's reader waits for a writer for ever, so a backup must neither
// list nor open them.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "tests/backup/backup_fixture.h"

namespace nimbal::testing {
namespace {

class SpecialFiles : public BackupProcessTest {
 protected:
  void MakeFifo(const std::string& relative) {
    ASSERT_EQ(mkfifo((drive_c_ / relative).c_str(), 0600), 0) << relative;
  }
  // A socket file as a program listening on it leaves it.
  void MakeSocket(const std::string& relative) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = drive_c_ / relative;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << path;
    close(fd);
  }
};

TEST_F(SpecialFiles, AreLeftOutOfTheListsAndTheBackupOfTheRestEnds) {
  MakeFile("Data/a.txt", "alpha");
  MakeFile("Data/sub/b.txt", "beta");
  MakeFifo("Data/pipe");
  MakeFifo("Data/sub/pipe.txt");
  MakeSocket("Data/sub/sock");
  // Selected on their own too, not only found by the walk.
  BuildLists({"C:\\Data", "1", "C:\\Data\\pipe", "0"});

  const std::string list = exchange_.Read("ToBackup.txt");
  EXPECT_TRUE(Has(list, "C:\\Data\\a.txt")) << list;
  EXPECT_TRUE(Has(list, "C:\\Data\\sub\\b.txt")) << list;
  EXPECT_FALSE(Has(list, "pipe")) << list;
  EXPECT_FALSE(Has(list, "sock")) << list;
  EXPECT_TRUE(Traced("Not listed (not a regular file): C:\\Data\\sub\\sock"));
  EXPECT_TRUE(Traced("Not listed (not a regular file): C:\\Data\\pipe"));

  ProcessResult r = Backup();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(Output(), "0\r\n");
  EXPECT_EQ(Stored("C:\\Data\\a.txt", 1), "alpha");
  EXPECT_EQ(Stored("C:\\Data\\sub\\b.txt", 1), "beta");
}

// A file that became a FIFO after the lists were made is named in the list
// the backup reads: the backup must not wait on it, and says it was not
// backed up.
TEST_F(SpecialFiles, AListedFileThatBecameAFifoIsNotOpenedAndTheBackupGoesOn) {
  MakeFile("Data/a.txt", "alpha");
  MakeFile("Data/c.txt", "gamma");
  MakeFile("Data/d.txt", "delta");
  BuildLists({"C:\\Data", "1"});
  ASSERT_TRUE(Has(exchange_.Read("ToBackup.txt"), "C:\\Data\\c.txt"));
  std::filesystem::remove(drive_c_ / "Data/c.txt");
  MakeFifo("Data/c.txt");

  ProcessResult r = Backup();
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(Stored("C:\\Data\\a.txt", 1), "alpha");
  EXPECT_EQ(Stored("C:\\Data\\d.txt", 1), "delta");
  EXPECT_EQ(Stored("C:\\Data\\c.txt", 1), std::nullopt);
  const std::string log = SessionLog();
  EXPECT_TRUE(Has(log, "C:\\Data\\c.txt")) << log;
  EXPECT_TRUE(Has(log, "Error : File Not Opened")) << log;
  EXPECT_TRUE(Traced("Not a regular file, not backed up: C:\\Data\\c.txt"));
}

}  // namespace
}  // namespace nimbal::testing
