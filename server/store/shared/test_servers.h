// Real servers for the shared store's tests, each started in a private
// temporary folder and stopped (folder and all) when the object goes:
//
// - a PostgreSQL cluster (initdb, pg_ctl) listening only on a Unix socket
//   in its folder, run as an unprivileged user when the test runs as root
//   (PostgreSQL refuses to run as root);
// - an S3-compatible object store (s3rver, run with Node.js) on 127.0.0.1,
//   spoken to over HTTP with signed requests as in production. It checks
//   the access key of each request but does not verify version-4
//   signatures; the signature is tested against a published example.
//
// Start() answers nullptr with `missing` set when the programs are not
// installed (the caller skips, except under CI, where that is a failure),
// and nullptr with `error` set when they are there but do not start.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "server/store/shared/object_store.h"

namespace nimbal::server::shared::testing {

class PostgresCluster {
 public:
  // `durable`: the cluster syncs its log as a production one does (tests
  // leave that out for speed).
  [[nodiscard]] static std::unique_ptr<PostgresCluster> Start(std::string* error, bool* missing,
                                                              bool durable = false);
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // A new, empty database of the cluster; answers its connection string.
  [[nodiscard]] std::optional<std::string> NewDatabase(std::string* error);
  [[nodiscard]] std::string ConnectionString(const std::string& database) const;

 private:
  PostgresCluster() = default;
  std::string folder_;
  std::string bin_;
  int databases_ = 0;
  bool started_ = false;
};

class ObjectServer {
 public:
  [[nodiscard]] static std::unique_ptr<ObjectServer> Start(const std::string& bucket,
                                                           std::string* error, bool* missing);
  ~ObjectServer();
  ObjectServer(const ObjectServer&) = delete;
  ObjectServer& operator=(const ObjectServer&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& bucket() const { return bucket_; }
  // The credentials the server accepts (its built-in test pair).
  static const char* access_key() { return "S3RVER"; }
  static const char* secret_key() { return "S3RVER"; }

 private:
  ObjectServer() = default;
  std::string folder_;
  std::string endpoint_;
  std::string bucket_;
  pid_t pid_ = -1;
};

// What a shared store needs: a cluster with a new database, and an object
// server with a bucket.
struct SharedServers {
  std::unique_ptr<PostgresCluster> cluster;
  std::unique_ptr<ObjectServer> objects;
  std::string database;  // its connection string

  [[nodiscard]] static std::unique_ptr<SharedServers> Start(std::string* error, bool* missing,
                                                            bool durable = false);
  [[nodiscard]] ObjectStoreConfig object_config() const;
};

// Whether a missing program fails the test run instead of skipping it.
[[nodiscard]] bool RequireTestServers();

}  // namespace nimbal::server::shared::testing
