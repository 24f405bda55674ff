// Helpers of the store's tests on either backend: files read back as a
// restore reads them, and work killed at random moments (the seed of the
// moments, and the work run in a child process killed after a while).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/store.h"

namespace nimbal::server::testing {

// The blocks of the latest version of `path`, each read from its blob as a
// restore reads it; "no version", or a last "unreadable", tell what failed.
inline std::vector<std::string> ReadBack(StoreConnection* c, int64_t account,
                                         const std::string& path) {
  std::vector<std::string> read;
  auto version = c->LatestVersion(account, path);
  if (!version) return {"no version"};
  const bool whole = c->ForEachBlock(version->content, [&](const StoredBlock& b) {
    auto where = c->FindBlob(b.blob);
    std::string data;
    if (!where || !c->ReadBlob(*where, &data)) return false;
    read.push_back(data);
    return true;
  });
  c->EndLookups();
  if (!whole) read.push_back("unreadable");
  return read;
}

// NIMBAL_KILL_SEED when given, else a random seed; printed and recorded so
// that a failure can be run again with it.
inline unsigned KillSeed() {
  unsigned seed = std::random_device{}();
  if (const char* given = std::getenv("NIMBAL_KILL_SEED")) seed = std::stoul(given);
  std::printf("kill seed %u (NIMBAL_KILL_SEED=%u to repeat)\n", seed, seed);
  ::testing::Test::RecordProperty("kill_seed", std::to_string(seed));
  return seed;
}

// Runs `work` in a child process. The child calls `started` once it is ready
// (its store open), then works; it ends with status 0 when `work` answers
// true. With `kill_after`, the child is killed that long after it started.
// Answers how long it ran from its start until it ended or was killed, and
// (in `killed`) whether it was killed.
inline std::chrono::microseconds RunKillable(
    const std::function<bool(const std::function<void()>& started)>& work,
    std::optional<std::chrono::microseconds> kill_after, bool* killed) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    bool said = false;
    const bool ok = work([&] { said = ::write(ready[1], "r", 1) == 1; });
    ::_exit(!said ? 4 : ok ? 0 : 5);
  }
  ::close(ready[1]);
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const auto start = std::chrono::steady_clock::now();
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    ::kill(child, SIGKILL);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!*killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace nimbal::server::testing
