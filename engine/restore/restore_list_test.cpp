// The restore list, the request made of it, the free-space query and the
// central log report, byte for byte.
#include "engine/restore/restore_list.h"

#include <algorithm>
#include <cstdlib>

#include "engine/protocol/coding.h"
#include "engine/restore/centralized_log.h"
#include "engine/transport/testing/fake_connection.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "gtest/gtest.h"
#include "platform/files.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

namespace tt = nimbal::transport::testing;
using nimbal::testing::TempDir;

[[maybe_unused]] auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new tt::TraceSandbox);

// "/tmp/x" becomes "C:\tmp\x", the form in which the code under test takes its folders.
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

TEST(RestoreList, LinesGiveFourParallelFieldsUpToTheFirstEmptyLine) {
  TempDir ex;
  // Covers a full line, one without any separator, one that stops after the size, and an entry
  // behind the empty line that must not be read.
  ex.Write("restore.txt",
           "C:\\Docs\\a.txt/2/1500/07-15-2008 14:03:09/\r\n"
           "no separator here\r\n"
           "C:\\Docs\\b.txt/1/20\r\n"
           "\r\n"
           "C:\\Docs\\after.txt/1/5/07-15-2008 14:03:09/\r\n");
  RestoreList list;
  ParseRestoreFileNimbalE(Win(ex.path()), &list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.paths, (std::vector<std::string>{"C:\\Docs\\a.txt", "C:\\Docs\\b.txt"}));
  EXPECT_EQ(list.versions, (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(list.sizes, (std::vector<std::string>{"1500", "20"}));
  // The short second line still gets a time, an empty one, so the index of an entry means the same
  // in all four lists.
  EXPECT_EQ(list.times, (std::vector<std::string>{"07-15-2008 14:03:09", ""}));
  EXPECT_EQ(list.TotalSize(), 1520);

  protocol::PackedList request;
  ASSERT_TRUE(BuildRestoreRequest(list, &request));
  EXPECT_EQ(request.count, 2);
  std::string plain;
  ASSERT_TRUE(request.Unpack(&plain));
  // The length is given because the text contains NULs. "\0002" is a NUL followed by the digit 2,
  // as an octal escape takes at most three digits.
  EXPECT_EQ(plain, std::string("C:\\Docs\\a.txt\0002\0C:\\Docs\\b.txt\0001\0", 32));

  list.RemoveFirst(1);
  EXPECT_EQ(list.paths, (std::vector<std::string>{"C:\\Docs\\b.txt"}));
  EXPECT_EQ(list.times, (std::vector<std::string>{""}));

  // Without restore.txt the listing file of command 11 is read; without
  // either the list is empty.
  TempDir other;
  other.Write("Orvanefile.txt", "C:\\x/3/1/\r\n");
  RestoreList fallback;
  ParseRestoreFileNimbalE(Win(other.path()), &fallback);
  EXPECT_EQ(fallback.paths, (std::vector<std::string>{"C:\\x"}));
  RestoreList none;
  // The folder itself does not exist, so both names fail to open and the list stays as it was
  // created.
  ParseRestoreFileNimbalE(Win(other / "missing"), &none);
  EXPECT_EQ(none.size(), 0u);
}

TEST(RestoreList, FreeSpaceIsThatOfTheNearestExistingFolderOfTheDestination) {
  TempDir ex;
  TempDir dest;
  // An impossible amount, so that a call which returns 0 without storing a result stands out.
  int64_t free_bytes = -5;
  // Three levels are missing, so the search has to climb from made to yet to not before it reaches
  // the existing folder.
  ex.Write("restdestdir.txt", "0\r\n1\r\n" + Win(dest / "not/yet/made") + "\r\n");
  ASSERT_EQ(GetRestoreFreeSpace(&free_bytes, Win(ex.path())), 0);
  // Other processes write to the same file system between the two queries:
  // the answers agree only to within what they may have written meanwhile.
  const int64_t expected = static_cast<int64_t>(*platform::FreeDiskSpace(Win(dest.path())));
  EXPECT_LE(std::llabs(free_bytes - expected), int64_t{1} << 30)
      << free_bytes << " against " << expected;

  // No destination: the files go back where they came from; no check.
  ex.Write("restdestdir.txt", "0\r\n3\r\n\r\n");
  EXPECT_EQ(GetRestoreFreeSpace(&free_bytes, Win(ex.path())), -1);
  EXPECT_EQ(CheckFreeSpace(100, 100), 0);
  EXPECT_EQ(CheckFreeSpace(99, 100), -1);
}

TEST(CentralizedLog, ReportIsTheHeaderAndOneTextPerEntry) {
  CentralizedLog log;
  log.SetHeaderTime("07-15-2008 14:03:09");
  log.AddEntryAt("07-15-2008 14:03:10", 2000, "C:\\a.1.txt", 1500, 1, "[Restore]Success");
  // Each entry ends in a NUL, which a plain literal would lose; the length of 68 keeps it in the
  // comparison.
  EXPECT_EQ(log.PlainList(),
            std::string("07-15-2008 14:03:10|2000|C:\\a.1.txt|1|1500.000000|[Restore]Success|\0",
                        68));
  log.AddCentralizedLogEntry(2, 0, 0, 0, std::string(300, 'p'), 1, 2, "m");
  // A path of 300 characters is cut to 267. The separators on both sides make the search match
  // that exact length.
  EXPECT_NE(log.PlainList().find("|2000|" + std::string(267, 'p') + "|2|1.000000|m|"),
            std::string::npos);

  std::string header;
  log.header().EncodeTo(&header);
  ASSERT_EQ(header.size(), CentralizedLogHeader::kEncodedSize);
  // The time fills 19 of 40 bytes and NULs the other 21; with four integers the header comes to
  // 56.
  EXPECT_EQ(header, std::string("07-15-2008 14:03:09") + std::string(21, '\0') + Int(0) + Int(0) +
                        Int(3) + Int(0));

  tt::FakeConnection conn;
  protocol::CProtocolClient client(&conn);
  EXPECT_EQ(log.SendCentralizedLogInfo(client), 1);
  protocol::PackedList list;
  // Packed here independently from the same text, to compare everything sent after the header.
  ASSERT_TRUE(protocol::PackedList::Pack(2, log.PlainList(), &list));
  std::string packed;
  list.EncodeOrderB(&packed);
  EXPECT_EQ(conn.output, Int(616) + Int(0) + header + packed);

  // An empty report is the count alone; a broken connection is -1.
  CentralizedLog empty;
  tt::FakeConnection conn2;
  protocol::CProtocolClient client2(&conn2);
  EXPECT_EQ(empty.SendCentralizedLogInfo(client2), 1);
  EXPECT_EQ(conn2.output.substr(conn2.output.size() - 4), Int(0));
  // Four bytes of command, four of the zero after it, 56 of header and four of count: no list data
  // follows.
  EXPECT_EQ(conn2.output.size(), 4u + 4u + 56u + 4u);
  tt::FakeConnection broken;
  // The connection accepts no bytes, so the first write already fails.
  broken.write_limit = 0;
  protocol::CProtocolClient client3(&broken);
  EXPECT_EQ(log.SendCentralizedLogInfo(client3), -1);
}

}  // namespace
}  // namespace nimbal
