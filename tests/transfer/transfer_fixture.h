// End-to-end transfers: the engine's transfer code, logged in over loopback
// TLS to the reference server (run in this process), one call per file, as
// the backup command drives it. What the server stored is read back with a
// restore (601) and decrypted and uncompressed with the engine's own block
// code, so a test judges a transfer by the bytes that come back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/protocol_client.h"
#include "engine/session/session_manager.h"
#include "engine/transfer/block_cipher.h"
#include "engine/transfer/transfer_engine.h"
#include "gtest/gtest.h"
#include "platform/testing/temp_dir.h"
#include "server/server.h"

namespace nimbal::testing {

// The Windows-form path of a host path (drive C is the host's root).
std::string WindowsPath(const std::string& host_path);

// Bytes that compress somewhat and differ from call to call (seeded).
std::string MixedBytes(size_t n, uint32_t seed);

// One logged-in connection of the engine: client, cipher, engine, session.
struct EngineSession {
  protocol::CProtocolClient client;
  CBlockCipher cipher;
  CTransferEngine engine{&client, &cipher};
  CSessionManager session;
  int32_t login_result = 0;
};

// A file as the server gives it back.
struct RestoredFile {
  bool held = false;
  bool stored_uncompressed = false;
  std::string bytes;
  std::string error;  // why the reply could not be read or decoded
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A session logged in to the server directly, or through `port`.
  std::unique_ptr<EngineSession> Connect(int port = 0);
  // 600 with an empty unchanged list and the status request for `paths`:
  // the status records, 64 bytes per path. Fails the test on error.
  // *set (if given) receives the backup set number.
  std::string BeginBackup(EngineSession* s, const std::vector<std::string>& paths,
                          int32_t* set = nullptr);
  // The status request alone (after a restart), or the value 0 when no
  // paths remain.
  std::string SendStatusList(EngineSession* s, const std::vector<std::string>& paths);
  // 444 and the close.
  void EndSession(EngineSession* s);

  // Restores one version of each path on a new session.
  std::vector<RestoredFile> Restore(const std::vector<std::pair<std::string, int32_t>>& wanted);
  RestoredFile RestoreOne(const std::string& path, int32_t version = 1) {
    return Restore({{path, version}})[0];
  }

  // Writes a file below the test's data folder; its Windows-form path.
  std::string WriteFile(const std::string& name, const std::string& bytes);

  int port() const { return server_->port(); }
  std::string account_folder() const { return account_.path() + "/"; }

  TempDir server_dir_;
  TempDir data_;
  TempDir account_;
  std::unique_ptr<server::Server> server_;
};

}  // namespace nimbal::testing
