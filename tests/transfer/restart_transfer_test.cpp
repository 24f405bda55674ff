// Full transfers broken by the fault-injecting relay and resumed on a new
// connection where the server's copy ends; the server's copy is then the
// file bit for bit.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/transfer/testing/scripted_progress.h"
#include "engine/transport/testing/fault_relay.h"
#include "engine/transport/testing/trace_sandbox.h"
#include "tests/transfer/transfer_fixture.h"

namespace nimbal::testing {
namespace {

using transport::testing::FaultRelay;

[[maybe_unused]] auto* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new transport::testing::TraceSandbox);

constexpr size_t B = 30720;

class RestartTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    relay_ = std::make_unique<FaultRelay>("127.0.0.1", static_cast<uint16_t>(port()));
  }
  void TearDown() override {
    relay_.reset();
    TransferTest::TearDown();
  }

  // Starts a backup of `path` through the relay and sends the file whole
  // with the connection cut after `cut_after` more bytes towards the server
  // (none: not cut). The session stays for the resume.
  std::unique_ptr<EngineSession> SendCut(const std::string& path, int64_t cut_after,
                                         FaultRelay::Action action, int32_t* result) {
    auto s = Connect(relay_->port());
    EXPECT_EQ(s->login_result, 402);
    (void)BeginBackup(s.get(), {path}, &set_);
    if (cut_after >= 0) relay_->CutLive({FaultRelay::kToServer, cut_after, action});
    *result = s->engine.SendFullFile(path, account_folder(), 0, nullptr);
    return s;
  }

  // Logs the run's client object in again on a new connection (straight to
  // the server) and hands it to the engine, as the driver's reconnection
  // does; then resumes the file.
  int32_t Resume(EngineSession* s, const std::string& path, ScriptedProgress* progress) {
    s->client.Disconnect();
    resumed_ = &s->client;
    CSessionManager session;
    LoginParameters login;
    login.user_name = "ann";
    login.password = "secret";
    login.key_choice = "DEF";
    login.machine_random = "12345";
    login.host = "127.0.0.1";
    login.port = std::to_string(port());
    EXPECT_EQ(session.connectToServer(*resumed_, s->engine, login, 0), 402);
    s->engine.SetChannel(resumed_);
    return s->engine.RestartFile(path, account_folder(), 0, set_, progress);
  }

  // After the resume: no files left, then the end of the session, which
  // the server answers with nothing but the close. The server stores a
  // resumed file when it reads the next command, and the close this end of
  // the connection sees is not always the server's own (now and then it is
  // a reset seen before the server has read the end of the session), so the
  // test waits until the server has ended every session before it restores.
  void Finish() {
    EXPECT_EQ(resumed_->SendInteger(0), 0);
    (void)resumed_->SendEndOfSession();
    char byte = 0;
    EXPECT_NE(resumed_->ReceiveBuffer(&byte, 1), 1) << "a byte after the end of the session";
    resumed_->Disconnect();
    for (int i = 0; i < 600 && server_->active_connections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server_->active_connections(), 0);
  }

  std::unique_ptr<FaultRelay> relay_;
  protocol::CProtocolClient* resumed_ = nullptr;
  int32_t set_ = 0;
};

TEST_F(RestartTest, ATransferCutAtSeveralPointsResumesWhereTheServerCopyEnds) {
  const std::string content = MixedBytes(100 * B + 777, 21);
  struct Case {
    int64_t cut_after;
    FaultRelay::Action action;
  } cases[] = {
      {50000, FaultRelay::kReset},
      {1500000, FaultRelay::kReset},
      {2500000, FaultRelay::kClose},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut_after);
    const std::string path = WriteFile("cut" + std::to_string(n++) + ".bin", content);
    // The full transfer only sends, so whether it sees the cut depends on
    // how much the sockets had taken in by then: it is resumed either way,
    // as the driver resumes a file whose next exchange fails.
    int32_t first = 0;
    auto s = SendCut(path, c.cut_after, c.action, &first);
    const size_t sent_before = s->engine.block_records().size();
    ScriptedProgress progress;
    EXPECT_EQ(Resume(s.get(), path, &progress), 0);
    Finish();
    // Blocks the server kept are not sent again.
    if (c.cut_after > 1000000) {
      EXPECT_GT(sent_before, 10u);
      EXPECT_LT(progress.reported, static_cast<int64_t>(content.size()));
    }
    RestoredFile back = RestoreOne(path);
    EXPECT_EQ(back.error, "");
    EXPECT_TRUE(back.bytes == content) << back.bytes.size();
  }
}

TEST_F(RestartTest, AFileChangedBeforeTheResumeIsSentAgainFromItsStart) {
  const std::string path = WriteFile("changing.bin", MixedBytes(60 * B, 22));
  int32_t first = 0;
  auto s = SendCut(path, 1200000, FaultRelay::kReset, &first);
  const std::string now = MixedBytes(70 * B + 5, 23);
  (void)WriteFile("changing.bin", now);
  ScriptedProgress progress;
  EXPECT_EQ(Resume(s.get(), path, &progress), 0);
  Finish();
  EXPECT_EQ(progress.reported, static_cast<int64_t>(now.size()));
  EXPECT_TRUE(RestoreOne(path).bytes == now);
}

TEST_F(RestartTest, ACutAfterTheEndMarkerFindsTheFileComplete) {
  const std::string content = MixedBytes(5 * B, 24);
  const std::string path = WriteFile("done.bin", content);
  int32_t first = -1;
  auto s = SendCut(path, -1, FaultRelay::kReset, &first);
  EXPECT_EQ(first, 0);
  // An answer from the server shows that it has taken in the whole file.
  ASSERT_EQ(s->client.SendInteger(609), 0);
  int64_t used = 0;
  ASSERT_EQ(s->client.ReceiveInt64(&used), 0);
  relay_->CutLive({FaultRelay::kToServer, 0, FaultRelay::kReset});
  EXPECT_TRUE(relay_->WaitIdle());
  ScriptedProgress progress;
  EXPECT_EQ(Resume(s.get(), path, &progress), -6);
  Finish();
  EXPECT_TRUE(RestoreOne(path).bytes == content);
}

TEST_F(RestartTest, AFileDeletedBeforeTheResumeIsReportedAndNotStored) {
  const std::string path = WriteFile("deleted.bin", MixedBytes(60 * B, 25));
  int32_t first = 0;
  auto s = SendCut(path, 1000000, FaultRelay::kReset, &first);
  std::filesystem::remove(data_ / "deleted.bin");
  ScriptedProgress progress;
  EXPECT_EQ(Resume(s.get(), path, &progress), -5);
  Finish();
  EXPECT_FALSE(RestoreOne(path).held);
}

}  // namespace
}  // namespace nimbal::testing
