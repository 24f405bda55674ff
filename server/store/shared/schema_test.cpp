/*
 * Runs Migrate against a real PostgreSQL cluster, where SetUp makes a new database for each test
 * and keeps its connection string in conn_. One test migrates from four threads at once, the other
 * after recording a version that is too high.
 */
#include "server/store/shared/schema.h"

#include <gtest/gtest.h>

#include <pqxx/nontransaction>
#include <pqxx/transaction>

#include <thread>

#include "server/store/shared/test_servers.h"

namespace nimbal::server::shared {
namespace {

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    bool missing = false;
    cluster_ = testing::PostgresCluster::Start(&error, &missing);
    if (!cluster_) {
      // Skips only when `missing` is set and RequireTestServers() is false; any other failed start
      // fails the test.
      if (missing && !testing::RequireTestServers()) GTEST_SKIP() << error;
      FAIL() << error;
    }
    auto conn = cluster_->NewDatabase(&error);
    ASSERT_TRUE(conn) << error;
    conn_ = *conn;
  }

  std::unique_ptr<testing::PostgresCluster> cluster_;
  std::string conn_;
};

TEST_F(SchemaTest, ServersStartingAtOnceApplyEachStepOnce) {
  // Four servers start on a new database at the same moment.
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  // Not vector<bool>, whose packed bits would make the threads' writes to neighbouring elements a
  // data race.
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // An exception leaving a thread's function would terminate the whole test process.
      try {
        pqxx::connection db(conn_);
        ok[i] = Migrate(db, &errors[i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ok[i]) << errors[i];

  pqxx::connection db(conn_);
  pqxx::nontransaction q(db);
  EXPECT_EQ(q.exec1("SELECT COUNT(*) FROM schema_steps")[0].as<int>(), SchemaVersion());
  EXPECT_EQ(q.exec1("SELECT MAX(version) FROM schema_steps")[0].as<int>(), SchemaVersion());
  // The tables are there and empty.
  for (const char* table : {"accounts", "files", "versions", "uploads", "blocks", "blobs", "packs",
                            "central_log"}) {
    EXPECT_EQ(q.exec1(std::string("SELECT COUNT(*) FROM ") + table)[0].as<int>(), 0) << table;
  }
}

TEST_F(SchemaTest, ADatabaseOfANewerServerIsRefusedUntouched) {
  pqxx::connection db(conn_);
  std::string error;
  ASSERT_TRUE(Migrate(db, &error)) << error;
  {
    pqxx::work tx(db);
    // With two steps this records version 3; Migrate reads it as the maximum, finds it above 2 and
    // returns before applying anything.
    tx.exec_params("INSERT INTO schema_steps(version) VALUES($1)", SchemaVersion() + 1);
    tx.commit();
  }
  EXPECT_FALSE(Migrate(db, &error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

}  // namespace
}  // namespace nimbal::server::shared
