// A client of an S3-compatible object store: whole objects are put, read
// (whole or a byte range), listed and deleted over HTTP or HTTPS, each
// request signed with the store's version-4 signature (HMAC-SHA256 over the
// method, path, query, the signed headers and the SHA-256 of the body).
//
// The requests go to `endpoint` with the bucket as the first path segment
// (path-style addressing), which every S3-compatible server understands and
// which needs no DNS name per bucket.
//
// Threads: one ObjectStore is shared by every connection; each request takes
// an HTTP handle from a pool, so requests of different threads run at once
// and a handle's kept-alive connection serves its next request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbal::server::shared {

struct ObjectStoreConfig {
  // "http://host:port" or "https://host[:port]", no path.
  std::string endpoint;
  std::string bucket;
  std::string region = "us-east-1";
  std::string access_key;
  std::string secret_key;
  // Put in front of every object name ("" or a folder such as "packs/").
  std::string prefix;
  // Certificates to trust for an https endpoint; empty: the system's.
  std::string ca_file;
  // Seconds a request may take before it fails.
  int timeout_seconds = 120;
};

// What a request found: the object, no such object, or a failure (of the
// network, of the signature, of the store).
enum class ObjectResult { kOk, kMissing, kFailed };

class ObjectStore {
 public:
  // Checks the configuration; nullptr with *error set when it is unusable.
  [[nodiscard]] static std::unique_ptr<ObjectStore> Create(ObjectStoreConfig config,
                                                           std::string* error);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  const ObjectStoreConfig& config() const { return config_; }

  // Creates the bucket; a bucket that exists already (and is ours) counts
  // as created.
  [[nodiscard]] bool CreateBucket(std::string* error);
  // Stores `data` under `name` (replacing what was there). The store answers
  // only once the object is whole; a failed put leaves no part of it.
  [[nodiscard]] bool Put(const std::string& name, std::string_view data, std::string* error);
  // Reads the whole object.
  [[nodiscard]] ObjectResult Get(const std::string& name, std::string* out, std::string* error);
  // Reads `length` bytes from `offset`; fewer bytes than asked is a failure.
  [[nodiscard]] ObjectResult GetRange(const std::string& name, int64_t offset, int64_t length,
                                      std::string* out, std::string* error);
  // The object's size.
  [[nodiscard]] ObjectResult Size(const std::string& name, int64_t* size, std::string* error);
  // Removes the object; removing a missing object succeeds.
  [[nodiscard]] bool Delete(const std::string& name, std::string* error);
  // Names (without the configured prefix) of every object whose name
  // starts with `start`, in the store's order (byte order of the names).
  [[nodiscard]] bool List(const std::string& start, std::vector<std::string>* names,
                          std::string* error);

 private:
  struct Response {
    long status = 0;
    std::string body;
  };
  struct Handle;

  explicit ObjectStore(ObjectStoreConfig config);
  // Signs and sends one request. `path` is what follows the bucket in the
  // address, unencoded ("" for the bucket itself); `query` pairs are unencoded.
  [[nodiscard]] bool Send(const char* method, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& query,
                          std::string_view body, const std::vector<std::string>& extra_headers,
                          Response* response, std::string* error);
  Handle* TakeHandle();
  void ReturnHandle(Handle* handle);

  ObjectStoreConfig config_;
  std::string host_;    // the Host header: host[:port] of the endpoint
  std::string scheme_;  // "http" or "https"
  std::mutex pool_mutex_;
  std::vector<Handle*> pool_;
};

// Parts of the request signature, apart for tests against known values.
namespace sigv4 {
[[nodiscard]] std::string Sha256Hex(std::string_view data);
// Percent-encodes everything but unreserved characters (and '/' when
// `keep_slash`), as the canonical request wants it.
[[nodiscard]] std::string UriEncode(std::string_view text, bool keep_slash);
// The Authorization header's value for a request whose canonical headers
// (lower-case names, sorted, "name:value\n" each) and payload hash are given.
[[nodiscard]] std::string Authorization(const std::string& access_key,
                                        const std::string& secret_key,
                                        const std::string& region, const std::string& amz_date,
                                        const std::string& method, const std::string& canonical_uri,
                                        const std::string& canonical_query,
                                        const std::string& canonical_headers,
                                        const std::string& signed_headers,
                                        const std::string& payload_hash);
}  // namespace sigv4

}  // namespace nimbal::server::shared
