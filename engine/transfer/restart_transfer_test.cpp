// The restart exchange byte for byte against an in-memory connection: what
// is re-sent for each held length the server may answer, and each failure.
#include <random>
#include <string>
#include <vector>

#include "engine/protocol/coding.h"
#include "engine/transfer/transfer_engine.h"
#include "engine/transport/testing/fake_connection.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"

namespace nimbal {
namespace {

namespace tt = nimbal::transport::testing;
using nimbal::testing::TempDir;
using protocol::CProtocolClient;
using tt::FakeConnection;

// Runs RestartFile against an in-memory connection and compares the bytes it writes with an
// exchange built by hand. The fixture first sends a whole file over one connection, which fills
// the engine's block list, and then switches the engine to a second one. Each test puts the
// server's answers into the input of a connection, restarts the file and checks the result, the
// output or both.
[[maybe_unused]] auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new tt::TraceSandbox);

constexpr int64_t B = kTransferBlockSize;

// Encodes a value as it stands on the wire, to build expected output.
std::string Int(int32_t v) {
  std::string s;
  coding::PutInt32(&s, v);
  return s;
}
std::string Long(int64_t v) {
  std::string s;
  coding::PutInt64(&s, v);
  return s;
}

class RestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives the same content on each run.
    std::mt19937 rng(5);
    // Five full blocks and 100 bytes more, so the transfer has six blocks and the last one is
    // short.
    content_.resize(5 * B + 100);
    for (char& c : content_) c = static_cast<char>(rng());
    data_.Write("f.bin", content_);
    path_ = data_ / "f.bin";
    SendWhole();
  }
  // The interrupted transfer: every block went out before the break.
  void SendWhole() {
    engine_.SetChannel(&first_client_);
    // Empties the second connection, so a test that calls this again in a loop starts with no old
    // input or output. resume_client_ keeps pointing at the same object.
    resume_conn_ = FakeConnection{};
    ASSERT_EQ(engine_.SendFullFile(path_, account_.path() + "/", 0, nullptr), 0);
    records_ = engine_.block_records();
    ASSERT_EQ(records_.size(), 6u);
    engine_.SetChannel(&resume_client_);
  }
  // The length a server would report after storing that many blocks: sent lengths, not raw ones.
  int64_t SentUpTo(size_t blocks) const {
    int64_t sum = 0;
    for (size_t i = 0; i < blocks; ++i) sum += records_[i].description.sent_length;
    return sum;
  }
  // The bytes of the exchange up to and including the header.
  std::string Opening() const {
    // Reads the header from the engine, so after a restart this is the header that attempt built.
    // The fixed 17 is the backup set number the tests pass in.
    std::string header;
    engine_.file_header().EncodeTo(&header);
    return Int(570) + Int(static_cast<int32_t>(path_.size() + 1)) + path_ + '\0' + Int(17) +
           header;
  }
  // The first count records and then the 48 zero bytes that close the list. With a count of 0 only
  // the zeros remain.
  std::string Records(size_t count) const {
    std::string out;
    for (size_t i = 0; i < count; ++i) records_[i].EncodeTo(&out);
    return out + std::string(48, '\0');
  }

  TempDir data_;
  TempDir account_;
  std::string content_;
  std::string path_;
  std::vector<BlockRecord> records_;
  // Order matters here: the clients take the address of their connections, and the engine that of
  // the first client and the cipher.
  FakeConnection first_conn_;
  CProtocolClient first_client_{&first_conn_};
  CBlockCipher cipher_;
  CTransferEngine engine_{&first_client_, &cipher_};
  FakeConnection resume_conn_;
  CProtocolClient resume_client_{&resume_conn_};
};

TEST_F(RestartTest, TheHeldLengthPicksTheBlockWhereTheTransferGoesOn) {
  // Nothing held, a break in the middle, and all six blocks held with only the end marker still to
  // send.
  struct Case {
    size_t held_blocks;
  } cases[] = {{0}, {2}, {6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held_blocks);
    SendWhole();
    // 64 zero bytes are a status record that says the file is not complete; the held length
    // follows.
    resume_conn_.input = std::string(64, '\0') + Long(SentUpTo(c.held_blocks));
    ASSERT_EQ(engine_.RestartFile(path_, account_.path() + "/", 0, 17, nullptr), 0);
    const std::string& out = resume_conn_.output;
    const std::string expected_start = Opening() + Records(c.held_blocks);
    ASSERT_EQ(out.substr(0, expected_start.size()), expected_start);
    // Then the blocks after the held ones, each with its record, then 0.
    size_t at = expected_start.size();
    for (size_t i = c.held_blocks; i < 6; ++i) {
      // A block is a four-byte length, that many bytes and a 48-byte record, so at moves by 4 + n
      // and then by 48.
      const int32_t n = coding::DecodeInt32(out.data() + at);
      at += 4 + static_cast<size_t>(n);
      BlockRecord r;
      ASSERT_TRUE(BlockRecord::DecodeFrom(out.data() + at, out.size() - at, &r));
      EXPECT_EQ(r.file_offset, static_cast<int64_t>(i) * B);
      EXPECT_EQ(r.description.md5, records_[i].description.md5);
      at += 48;
    }
    EXPECT_EQ(out.substr(at), Int(0));
    // Held and newly sent blocks together must restore the full list, or a further restart could
    // not find its place.
    EXPECT_EQ(engine_.block_records().size(), 6u);
  }
}

TEST_F(RestartTest, AHeldLengthThatFitsNoBlockBoundaryDropsTheServerCopy) {
  // One byte past the end of the second block, so no sum of sent lengths can equal it.
  resume_conn_.input = std::string(64, '\0') + Long(SentUpTo(2) + 1);
  EXPECT_EQ(engine_.RestartFile(path_, account_.path() + "/", 0, 17, nullptr),
            kRestartNotResumable);
  // The closing record without any block records, then -3, the value for an unreadable file.
  EXPECT_EQ(resume_conn_.output, Opening() + std::string(48, '\0') + Int(-3));
  EXPECT_TRUE(engine_.block_records().empty());

  // With the list lost (a new engine), any held bytes are the same case.
  FakeConnection conn;
  conn.input = std::string(64, '\0') + Long(SentUpTo(1));
  CProtocolClient client(&conn);
  CTransferEngine fresh(&client, &cipher_);
  EXPECT_EQ(fresh.RestartFile(path_, account_.path() + "/", 0, 17, nullptr), kRestartNotResumable);
}

TEST_F(RestartTest, TheServerAnswersThatEndTheRestartEarly) {
  // A complete version: -6 before any header.
  resume_conn_.input = std::string(1, '\1') + std::string(63, '\0');
  EXPECT_EQ(engine_.RestartFile(path_, account_.path() + "/", 0, 17, nullptr), -6);
  // The output stops after the path: no backup set number and no header were sent.
  EXPECT_EQ(resume_conn_.output,
            Int(570) + Int(static_cast<int32_t>(path_.size() + 1)) + path_ + '\0');

  // The server cannot open its copy.
  FakeConnection conn;
  conn.input = std::string(64, '\0') + Long(-2);
  CProtocolClient client(&conn);
  engine_.SetChannel(&client);
  EXPECT_EQ(engine_.RestartFile(path_, account_.path() + "/", 0, 17, nullptr), -5);
}

TEST_F(RestartTest, EachFailedStepHasItsResult) {
  const size_t opening = Opening().size();
  const size_t path_end = 8 + path_.size() + 1;
  // Each write limit cuts the exchange at a chosen step. 2 falls in the command, 6 in the path
  // length, which fills bytes 4 to 7, and 10 in the path itself. A limit of path_end lets the path
  // through, and the empty input then makes the status read fail. The last case breaks off inside
  // the first block, after the 48 bytes that close the empty record list.
  struct Case {
    std::string input;
    size_t write_limit;
    int32_t result;
  } cases[] = {
      {"", 2, -619},
      {"", 6, -615},
      {"", 10, -616},
      {"", path_end, -603},
      {std::string(64, '\0'), path_end + 2, -617},
      {std::string(64, '\0'), path_end + 10, -604},
      {std::string(64, '\0'), opening, -618},
      {std::string(64, '\0') + Long(0), opening + 48 + 10, -621},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    FakeConnection conn;
    conn.input = c.input;
    conn.write_limit = c.write_limit;
    CProtocolClient client(&conn);
    engine_.SetChannel(&client);
    EXPECT_EQ(engine_.RestartFile(path_, account_.path() + "/", 0, 17, nullptr), c.result);
  }
  // A file gone since: the not-opened header, -5.
  std::remove(path_.c_str());
  FakeConnection conn;
  conn.input = std::string(64, '\0');
  CProtocolClient client(&conn);
  engine_.SetChannel(&client);
  EXPECT_EQ(engine_.RestartFile(path_, account_.path() + "/", 0, 17, nullptr), -5);
  std::string header;
  FileHeaderRecord{"0", "0", -2, false}.EncodeTo(&header);
  // Compares only what follows the path: the backup set number and a header with size -2, with no
  // block data after it.
  EXPECT_EQ(conn.output.substr(path_end), Int(17) + header);
}

}  // namespace
}  // namespace nimbal
