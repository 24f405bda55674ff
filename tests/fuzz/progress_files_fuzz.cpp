// The small files through which a running job and the programs around it
// talk: MainProgress.txt as the front end shows its lines, the scheduler's
// stop request in schedulerStatus.txt (answered in place with "3"), the
// schedule files that say what kind of run this is, the database agent's log
// copied into the session log, and the list of items the selection could not
// list.
//
// Input: one byte choosing the case, then
//   0  a MainProgress.txt line: two paths and the rate (each up to a zero
//      byte), two 8-byte numbers (done, time left), the total, then the
//      terminal's width (one byte) and the raw last line the front end reads;
//   1  schedulerStatus.txt, read by a scheduled run's cancel check;
//   2  schedulerStatus.txt (up to a zero byte), then scheduleData.txt;
//   3  SQLTraceFile.txt, and one byte for the run of empty lines that ends it;
//   4  UnlistedItems.txt.
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/backup/schedule_files.h"
#include "engine/logging/session_logs.h"
#include "engine/progress/progress_file.h"
#include "engine/selection/unlisted_items.h"
#include "engine/transfer/transfer_engine.h"
#include "engine/transport/testing/fake_connection.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/nimbal/engine_run.h"

using nimbal::fuzzing::FuzzInput;

namespace {

const std::string& Folder() {
  static nimbal::testing::TempDir folder;
  static const std::string with_slash = folder.path() + "/";
  return with_slash;
}

void WriteFile(const std::string& name, const std::string& contents) {
  FILE* f = std::fopen((Folder() + name).c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  std::fwrite(contents.data(), 1, contents.size(), f);
  std::fclose(f);
}

std::string ReadFile(const std::string& name) {
  std::string out;
  FILE* f = std::fopen((Folder() + name).c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

int64_t Int64(FuzzInput& in) {
  uint64_t v = static_cast<uint32_t>(in.Int32());
  v |= static_cast<uint64_t>(static_cast<uint32_t>(in.Int32())) << 32;
  return static_cast<int64_t>(v);
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void Progress(FuzzInput& in) {
  std::string path = in.UntilZero();
  std::string second = in.UntilZero();
  std::string rate = in.UntilZero();
  int64_t done = Int64(in);
  int64_t left = Int64(in);
  int64_t total = Int64(in);
  size_t width = 20 + in.Byte();
  std::string raw = in.Rest();

  std::string line = nimbal::BuildMainProgressLine(path, second, done, left, rate, total);
  FUZZ_CHECK(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
  std::string shown = nimbal::cli::FormatProgressLine(line.substr(0, line.size() - 2), width);
  FUZZ_CHECK(shown.size() <= width);
  // A line the engine wrote for a job's figures is always shown (its rate
  // text is the engine's own, without "<" or ">").
  if (!HasLineBreak(second) && !HasLineBreak(rate) &&
      rate.find_first_of("<>") == std::string::npos && done >= 0 && total >= 0) {
    FUZZ_CHECK(!shown.empty());
  }
  FUZZ_CHECK(nimbal::cli::FormatProgressLine(raw, width).size() <= width);
}

void StopRequest(const std::string& status) {
  WriteFile("schedulerStatus.txt", status);
  static nimbal::transport::testing::FakeConnection connection;
  static nimbal::protocol::CProtocolClient client(&connection);
  nimbal::CTransferEngine engine(&client, nullptr);
  engine.SetSleepFunction([](int32_t) {});
  int32_t stop = engine.CheckCancel(Folder(), nullptr, 1);
  std::string after = ReadFile("schedulerStatus.txt");
  FUZZ_CHECK(after.size() == status.size());
  if (stop == 1) {
    // Answered in place: the first byte only.
    FUZZ_CHECK(after[0] == '3' && after.compare(1, std::string::npos, status, 1) == 0);
    FUZZ_CHECK(status[0] == '5');
    // Once stopped, the job stays stopped.
    FUZZ_CHECK(engine.CheckCancel(Folder(), nullptr, 1) == 1);
  } else {
    FUZZ_CHECK(after == status);
  }
  // An unscheduled run never reads the file.
  nimbal::CTransferEngine unscheduled(&client, nullptr);
  FUZZ_CHECK(unscheduled.CheckCancel(Folder(), nullptr, 0) == 0);
}

void Schedule(FuzzInput& in) {
  WriteFile("schedulerStatus.txt", in.UntilZero());
  WriteFile("scheduleData.txt", in.Rest());
  nimbal::RunKind kind = nimbal::DetectRunKind(Folder());
  if (kind.scheduled) FUZZ_CHECK(kind.scheduled_log);
  if (kind.database) FUZZ_CHECK(kind.scheduled);
}

void DatabaseLog(FuzzInput& in) {
  int empty_run = 1 + in.Byte() % 16;
  WriteFile("SQLTraceFile.txt", in.Rest());
  nimbal::CSessionLogs logs;  // no log open: the lines go nowhere
  nimbal::CopyDatabaseLog(logs, Folder(), empty_run);
}

void Unlisted(const std::string& text) {
  WriteFile(nimbal::kUnlistedItemsFile, text);
  nimbal::CSessionLogs logs;
  int count = nimbal::LogUnlistedItems(logs, Folder());
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(count >= 0 && static_cast<size_t>(count) <= lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nimbal::fuzzing::UseSandboxFolders();
  FuzzInput in(data, size);
  switch (in.Byte() % 5) {
    case 0:
      Progress(in);
      break;
    case 1: {
      std::string status = in.Rest();
      if (!status.empty()) StopRequest(status);
      break;
    }
    case 2:
      Schedule(in);
      break;
    case 3:
      DatabaseLog(in);
      break;
    default:
      Unlisted(in.Rest());
      break;
  }
  return 0;
}
