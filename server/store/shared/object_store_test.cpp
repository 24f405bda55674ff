#include "server/store/shared/object_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "server/store/shared/test_servers.h"

namespace nimbal::server::shared {
namespace {

// The published example of a signed ranged GET (a bucket reached by its own
// host name): the signature must come out byte for byte.
TEST(ObjectStoreSignature, MatchesThePublishedExample) {
  const std::string empty_hash = sigv4::Sha256Hex("");
  EXPECT_EQ(empty_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string headers =
      "host:examplebucket.s3.amazonaws.com\n"
      "range:bytes=0-9\n"
      "x-amz-content-sha256:" + empty_hash + "\n"
      "x-amz-date:20130524T000000Z\n";
  const std::string auth = sigv4::Authorization(
      "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1",
      "20130524T000000Z", "GET", "/test.txt", "", headers,
      "host;range;x-amz-content-sha256;x-amz-date", empty_hash);
  EXPECT_EQ(auth,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(ObjectStoreSignature, EncodesNamesAsTheCanonicalRequestWantsThem) {
  EXPECT_EQ(sigv4::UriEncode("/b/packs/a b+c~d_e.f-g", true), "/b/packs/a%20b%2Bc~d_e.f-g");
  EXPECT_EQ(sigv4::UriEncode("a/b=c&\xc3\xa9", false), "a%2Fb%3Dc%26%C3%A9");
}

TEST(ObjectStoreConfigCheck, RefusesWhatCannotWork) {
  struct Case {
    const char* endpoint;
    const char* bucket;
    const char* access;
    const char* secret;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1:1", "bucket", "a", "s"},       // not HTTP
      {"http://127.0.0.1:1/path", "bucket", "a", "s"},  // a path
      {"http://", "bucket", "a", "s"},                  // no host
      {"http://127.0.0.1:1", "Bucket", "a", "s"},       // upper case
      {"http://127.0.0.1:1", "b/x", "a", "s"},          // a slash
      {"http://127.0.0.1:1", "bk", "a", "s"},           // too short
      {"http://127.0.0.1:1", "bucket", "", "s"},        // no access key
      {"http://127.0.0.1:1", "bucket", "a", ""},        // no secret
  };
  for (const Case& c : cases) {
    ObjectStoreConfig config;
    config.endpoint = c.endpoint;
    config.bucket = c.bucket;
    config.access_key = c.access;
    config.secret_key = c.secret;
    std::string error;
    EXPECT_EQ(ObjectStore::Create(config, &error), nullptr) << c.endpoint << " " << c.bucket;
    EXPECT_FALSE(error.empty());
  }
}

class ObjectStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    bool missing = false;
    server_ = testing::ObjectServer::Start("nimbal-test", &error, &missing);
    if (!server_) {
      if (missing && !testing::RequireTestServers()) GTEST_SKIP() << error;
      FAIL() << error;
    }
    store_ = Open(testing::ObjectServer::secret_key());
    ASSERT_NE(store_, nullptr);
  }

  std::unique_ptr<ObjectStore> Open(const std::string& secret) {
    ObjectStoreConfig config;
    config.endpoint = server_->endpoint();
    config.bucket = server_->bucket();
    config.access_key = testing::ObjectServer::access_key();
    config.secret_key = secret;
    config.prefix = "packs/";
    std::string error;
    auto store = ObjectStore::Create(config, &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }

  std::unique_ptr<testing::ObjectServer> server_;
  std::unique_ptr<ObjectStore> store_;
};

TEST_F(ObjectStoreTest, StoresReadsListsAndRemovesObjects) {
  std::string error;
  // Bytes of every value, larger than one network buffer many times over.
  std::string big(5 << 20, '\0');
  std::mt19937 rng(7);
  std::generate(big.begin(), big.end(), [&] { return static_cast<char>(rng()); });
  ASSERT_TRUE(store_->Put("pack-1", big, &error)) << error;
  ASSERT_TRUE(store_->Put("pack 2+x", "small", &error)) << error;
  ASSERT_TRUE(store_->Put("empty", "", &error)) << error;

  std::string out;
  ASSERT_EQ(store_->Get("pack-1", &out, &error), ObjectResult::kOk) << error;
  EXPECT_TRUE(out == big);
  ASSERT_EQ(store_->GetRange("pack-1", 1234567, 100000, &out, &error), ObjectResult::kOk) << error;
  EXPECT_TRUE(out == big.substr(1234567, 100000));
  ASSERT_EQ(store_->GetRange("pack 2+x", 1, 3, &out, &error), ObjectResult::kOk) << error;
  EXPECT_EQ(out, "mal");
  ASSERT_EQ(store_->Get("empty", &out, &error), ObjectResult::kOk) << error;
  EXPECT_EQ(out, "");

  int64_t size = -1;
  ASSERT_EQ(store_->Size("pack-1", &size, &error), ObjectResult::kOk) << error;
  EXPECT_EQ(size, static_cast<int64_t>(big.size()));

  std::vector<std::string> names;
  ASSERT_TRUE(store_->List("", &names, &error)) << error;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "pack 2+x", "pack-1"}));
  ASSERT_TRUE(store_->List("pack", &names, &error)) << error;
  EXPECT_EQ(names.size(), 2u);

  ASSERT_TRUE(store_->Delete("pack-1", &error)) << error;
  EXPECT_EQ(store_->Get("pack-1", &out, &error), ObjectResult::kMissing);
  EXPECT_EQ(store_->Size("pack-1", &size, &error), ObjectResult::kMissing);
  EXPECT_TRUE(store_->Delete("pack-1", &error)) << "removing a missing object is no failure";
}

TEST_F(ObjectStoreTest, ARangeBeyondTheObjectIsAFailureNotShortData) {
  std::string error;
  ASSERT_TRUE(store_->Put("short", "0123456789", &error)) << error;
  std::string out = "untouched";
  EXPECT_EQ(store_->GetRange("short", 5, 10, &out, &error), ObjectResult::kFailed);
  EXPECT_EQ(store_->GetRange("short", 20, 1, &out, &error), ObjectResult::kFailed);
  EXPECT_EQ(store_->GetRange("absent", 0, 1, &out, &error), ObjectResult::kMissing);
}

// The test server checks the access key of a signed request but not the
// signature itself (the published example above covers that), so what is
// tested here is that a refusal of the store reaches the caller as one.
TEST_F(ObjectStoreTest, ARefusedRequestFailsAndShowsNoSecret) {
  ObjectStoreConfig config = store_->config();
  config.access_key = "UNKNOWNKEY";
  config.secret_key = "not-the-secret";
  std::string error;
  auto stranger = ObjectStore::Create(config, &error);
  ASSERT_NE(stranger, nullptr) << error;
  EXPECT_FALSE(stranger->Put("forged", "data", &error));
  EXPECT_NE(error.find("403"), std::string::npos) << error;
  EXPECT_EQ(error.find("not-the-secret"), std::string::npos) << "the secret is never shown";
  std::string out;
  EXPECT_EQ(stranger->Get("forged", &out, &error), ObjectResult::kFailed);
  EXPECT_EQ(store_->Get("forged", &out, &error), ObjectResult::kMissing);
}

TEST(ObjectStoreUnreachable, ANetworkFailureIsAFailure) {
  ObjectStoreConfig config;
  config.endpoint = "http://127.0.0.1:1";  // nothing listens on port 1
  config.bucket = "bucket";
  config.access_key = "a";
  config.secret_key = "s";
  std::string error;
  auto store = ObjectStore::Create(config, &error);
  ASSERT_NE(store, nullptr) << error;
  EXPECT_FALSE(store->Put("x", "y", &error));
  std::string out;
  EXPECT_EQ(store->Get("x", &out, &error), ObjectResult::kFailed);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace nimbal::server::shared
