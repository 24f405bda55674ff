/*
 * Talks to an S3-compatible object store over libcurl, signing each request with AWS Signature
 * Version 4 through OpenSSL. Each operation builds a method, a path and perhaps a query, and hands
 * them to Send, which signs, transfers and fills a Response; the operation then turns the HTTP
 * status into its own result. Send answers false only when no HTTP answer was had, so a 403 or 500
 * still has to be judged by the caller. Curl handles are shared between calls through a pool under
 * a mutex, and bodies are held whole in memory.
 */
#include "server/store/shared/object_store.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>

namespace nimbal::server::shared {

namespace {

// Two lower-case digits per byte, high half first: the byte 0x0a gives "0a". Signature Version 4
// compares digests as text, so upper-case digits here would break every signature.
std::string Hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// Answers the raw digest bytes (32 for SHA-256), not hex, because Authorization feeds each result
// in as the key of the next round. The bytes may include zeros, hence the explicit length on
// return.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The text between <tag> and </tag> from `from` on; npos when none.
size_t FindElement(const std::string& xml, const std::string& tag, size_t from,
                   std::string* text) {
  // The tag must appear without attributes to be found. The position answered lies just past the
  // closing tag, so a caller can pass it back as `from` to reach the next element; `text` keeps
  // its old value when nothing is found.
  const std::string open = "<" + tag + ">";
  const std::string close = "</" + tag + ">";
  size_t a = xml.find(open, from);
  if (a == std::string::npos) return a;
  a += open.size();
  size_t b = xml.find(close, a);
  if (b == std::string::npos) return b;
  std::string raw = xml.substr(a, b - a);
  // The five entities of XML; object names here use none, but a store may
  // hold other objects under the same prefix.
  text->clear();
  // One pass, with each entity skipped once decoded, so nothing is decoded twice: "&amp;lt;"
  // becomes "&lt;" and not "<". An ampersand that starts none of the five, as in a numeric
  // reference, is kept as it stands.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      text->push_back(raw[i]);
      continue;
    }
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [name, c] : kEntities) {
      size_t len = std::strlen(name);
      if (raw.compare(i, len, name) == 0) {
        text->push_back(c);
        i += len - 1;
        matched = true;
        break;
      }
    }
    if (!matched) text->push_back('&');
  }
  return b + close.size();
}

// "HTTP 403 SignatureDoesNotMatch: ..." from a store's error answer.
std::string DescribeFailure(const char* what, const std::string& name, long status,
                            const std::string& body) {
  std::string out = std::string(what) + " " + name + ": HTTP " + std::to_string(status);
  std::string code;
  std::string message;
  // Either element may be absent, as when a proxy answers with HTML or the body is empty; the text
  // then ends at the status.
  if (FindElement(body, "Code", 0, &code) != std::string::npos) out += " " + code;
  if (FindElement(body, "Message", 0, &message) != std::string::npos) out += ": " + message;
  return out;
}

// libcurl may call this many times for one answer, so the bytes are appended. Returning any other
// count than the one given would make libcurl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  body->append(p, size * n);
  return size * n;
}

// The state of one PUT body while it is sent. `data` only views the caller's bytes, which must
// stay alive until the transfer ends; `done` never exceeds its size.
struct Upload {
  std::string_view data;
  size_t done = 0;
};

// Hands libcurl the next piece, at most what its buffer takes. Once everything is sent `take` is
// 0, which libcurl reads as the end of the body.
size_t Feed(char* p, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t take = std::min(size * n, up->data.size() - up->done);
  std::memcpy(p, up->data.data() + up->done, take);
  up->done += take;
  return take;
}

// Lets libcurl rewind the body when it must send it again, for example after a reused connection
// turns out to be closed. An offset equal to the size is valid and leaves nothing to feed.
int SeekUpload(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > up->data.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  up->done = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::once_flag curl_once;

}  // namespace

namespace sigv4 {

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return Hex(out, n);
}

std::string UriEncode(std::string_view text, bool keep_slash) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte of 0x80 or more held in a signed char would be negative, and
  // its shift would index outside kDigits. A space becomes "%20"; with keep_slash false "a/b"
  // becomes "a%2Fb", as query parts need, while paths keep their slashes.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string Authorization(const std::string& access_key, const std::string& secret_key,
                          const std::string& region, const std::string& amz_date,
                          const std::string& method, const std::string& canonical_uri,
                          const std::string& canonical_query,
                          const std::string& canonical_headers,
                          const std::string& signed_headers, const std::string& payload_hash) {
  // amz_date has the form YYYYMMDDTHHMMSSZ, so its first eight characters are the day that the
  // scope and the derived key are bound to.
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = date + "/" + region + "/s3/aws4_request";
  // canonical_headers already ends in a newline, so the one added here makes the blank line the
  // format requires before the signed header names. The store rebuilds this text from the request
  // it receives; a difference of one byte gets the request refused.
  const std::string canonical = method + "\n" + canonical_uri + "\n" + canonical_query + "\n" +
                                canonical_headers + "\n" + signed_headers + "\n" + payload_hash;
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical);
  // The signing key is derived step by step from day, region and service, each digest keying the
  // next. The order is fixed by the signature scheme and must match the order of the parts in
  // `scope`.
  std::string key = Hmac("AWS4" + secret_key, date);
  key = Hmac(key, region);
  key = Hmac(key, "s3");
  key = Hmac(key, "aws4_request");
  const std::string mac = Hmac(key, to_sign);
  return "AWS4-HMAC-SHA256 Credential=" + access_key + "/" + scope +
         ", SignedHeaders=" + signed_headers +
         ", Signature=" + Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

}  // namespace sigv4

struct ObjectStore::Handle {
  CURL* curl = nullptr;
};

ObjectStore::ObjectStore(ObjectStoreConfig config) : config_(std::move(config)) {}

// Frees only the handles lying in the pool, so no request may still be running on another thread
// when the store is destroyed.
ObjectStore::~ObjectStore() {
  for (Handle* h : pool_) {
    curl_easy_cleanup(h->curl);
    delete h;
  }
}

std::unique_ptr<ObjectStore> ObjectStore::Create(ObjectStoreConfig config, std::string* error) {
  // curl_global_init must run before any handle is made and was not always safe to call from
  // several threads, so the first Create does it once for the process.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string scheme;
  std::string rest;
  if (config.endpoint.rfind("http://", 0) == 0) {
    scheme = "http";
    rest = config.endpoint.substr(7);
  } else if (config.endpoint.rfind("https://", 0) == 0) {
    scheme = "https";
    rest = config.endpoint.substr(8);
  } else {
    *error = "the object store's endpoint must start with http:// or https://";
    return nullptr;
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || rest.find('/') != std::string::npos) {
    *error = "the object store's endpoint is a scheme, a host and a port, no path";
    return nullptr;
  }
  // Bucket names: 3 to 63 lower-case letters, digits, dots and hyphens.
  const std::string& b = config.bucket;
  if (b.size() < 3 || b.size() > 63 ||
      !std::all_of(b.begin(), b.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      })) {
    *error = "the object store's bucket name is 3 to 63 lower-case letters, digits, dots or hyphens";
    return nullptr;
  }
  if (config.access_key.empty() || config.secret_key.empty()) {
    *error = "the object store needs an access key and a secret key";
    return nullptr;
  }
  // `b` refers into config, which is moved from here on, so all checks of the bucket name have to
  // come before this line.
  std::unique_ptr<ObjectStore> store(new ObjectStore(std::move(config)));
  store->scheme_ = scheme;
  store->host_ = rest;
  return store;
}

ObjectStore::Handle* ObjectStore::TakeHandle() {
  {
    // The lock covers the pool alone; a new handle is made outside it. The pool therefore grows to
    // the largest number of requests that ran at once and shrinks only in the destructor.
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      Handle* h = pool_.back();
      pool_.pop_back();
      return h;
    }
  }
  CURL* curl = curl_easy_init();
  if (!curl) return nullptr;
  return new Handle{curl};
}

void ObjectStore::ReturnHandle(Handle* handle) {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.push_back(handle);
}

bool ObjectStore::Send(const char* method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& query,
                       std::string_view body, const std::vector<std::string>& extra_headers,
                       Response* response, std::string* error) {
  std::string uri = "/" + config_.bucket;
  if (!path.empty()) uri += "/" + path;
  // This encoded path is used both in the signature and in the URL, so the store sees exactly what
  // was signed. The slashes between bucket and name stay unencoded.
  const std::string canonical_uri = sigv4::UriEncode(uri, true);

  std::vector<std::pair<std::string, std::string>> q;
  for (const auto& [k, v] : query) {
    q.emplace_back(sigv4::UriEncode(k, false), sigv4::UriEncode(v, false));
  }
  // The signature scheme wants the parameters ordered by their encoded names, so sorting follows
  // encoding. For a later page of List, "continuation-token" moves ahead of "list-type" and
  // "prefix".
  std::sort(q.begin(), q.end());
  std::string canonical_query;
  for (const auto& [k, v] : q) {
    if (!canonical_query.empty()) canonical_query += "&";
    canonical_query += k + "=" + v;
  }

  char amz_date[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &tm);
  const std::string payload_hash = sigv4::Sha256Hex(body);
  const std::string canonical_headers = "host:" + host_ + "\n" +
                                        "x-amz-content-sha256:" + payload_hash + "\n" +
                                        "x-amz-date:" + amz_date + "\n";
  // These names must match the lines of canonical_headers, in the same alphabetical order. Extra
  // headers such as Range are sent but not signed.
  const std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
  const std::string authorization = sigv4::Authorization(
      config_.access_key, config_.secret_key, config_.region, amz_date, method, canonical_uri,
      canonical_query, canonical_headers, signed_headers, payload_hash);

  Handle* h = TakeHandle();
  if (!h) {
    *error = "cannot start an HTTP request";
    return false;
  }
  CURL* curl = h->curl;
  // Clears the options of the handle's previous request, such as HEAD's NOBODY, and its pointers
  // to that call's locals. Open connections survive a reset, which is what makes pooling
  // worthwhile.
  curl_easy_reset(curl);
  std::string url = scheme_ + "://" + host_ + canonical_uri;
  if (!canonical_query.empty()) url += "?" + canonical_query;

  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("x-amz-content-sha256: " + payload_hash).c_str());
  headers = curl_slist_append(headers, (std::string("x-amz-date: ") + amz_date).c_str());
  headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  // The body goes at once: waiting for "100 Continue" costs a round trip.
  headers = curl_slist_append(headers, "Expect:");
  for (const std::string& extra : extra_headers) headers = curl_slist_append(headers, extra.c_str());

  Upload upload{body, 0};
  response->body.clear();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response->body);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with requests running on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(config_.timeout_seconds));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The signature covers the host and path, so it would not hold at another address; a redirect
  // comes back as its 3xx status and the caller reports it.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (!config_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());
  const std::string m = method;
  if (m == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, Feed);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, SeekUpload);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
    // With the size known libcurl sends a Content-Length instead of chunked encoding. This holds
    // for the empty body of CreateBucket too.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (m != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  CURLcode rc = curl_easy_perform(curl);
  // libcurl does not copy the header list, so it may be freed only after the transfer has ended.
  curl_slist_free_all(headers);
  bool ok = rc == CURLE_OK;
  if (ok) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response->status);
    // A HEAD answer has no body, so the announced length is passed on in its place as decimal text
    // for Size to parse. It is "-1" when the store named no length.
    if (m == "HEAD") {
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      response->body = std::to_string(static_cast<long long>(length));
    }
  } else {
    *error = std::string("object store ") + scheme_ + "://" + host_ + ": " +
             curl_easy_strerror(rc);
  }
  ReturnHandle(h);
  return ok;
}

bool ObjectStore::CreateBucket(std::string* error) {
  Response r;
  if (!Send("PUT", "", {}, {}, {}, &r, error)) return false;
  if (r.status == 200) return true;
  std::string code;
  FindElement(r.body, "Code", 0, &code);
  // Makes creation repeatable: a bucket this account already owns counts as success, while a 409
  // with any other code is an error.
  if (r.status == 409 && code == "BucketAlreadyOwnedByYou") return true;
  *error = DescribeFailure("cannot create bucket", config_.bucket, r.status, r.body);
  return false;
}

bool ObjectStore::Put(const std::string& name, std::string_view data, std::string* error) {
  Response r;
  if (!Send("PUT", config_.prefix + name, {}, data, {}, &r, error)) return false;
  if (r.status == 200) return true;
  *error = DescribeFailure("cannot store", name, r.status, r.body);
  return false;
}

ObjectResult ObjectStore::Get(const std::string& name, std::string* out, std::string* error) {
  Response r;
  if (!Send("GET", config_.prefix + name, {}, {}, {}, &r, error)) return ObjectResult::kFailed;
  // `error` is not set for a missing object, so callers must tell the cases apart by the result
  // and not by the text. `out` is written only on success.
  if (r.status == 404) return ObjectResult::kMissing;
  if (r.status != 200) {
    *error = DescribeFailure("cannot read", name, r.status, r.body);
    return ObjectResult::kFailed;
  }
  *out = std::move(r.body);
  return ObjectResult::kOk;
}

ObjectResult ObjectStore::GetRange(const std::string& name, int64_t offset, int64_t length,
                                   std::string* out, std::string* error) {
  if (offset < 0 || length < 0) {
    *error = "cannot read " + name + ": a negative range";
    return ObjectResult::kFailed;
  }
  // An HTTP range names its last byte and so cannot be empty. The answer is given without a
  // request and says nothing about whether the object exists.
  if (length == 0) {
    out->clear();
    return ObjectResult::kOk;
  }
  Response r;
  // The end is inclusive: offset 100 and length 50 ask for "bytes=100-149".
  const std::string range = "Range: bytes=" + std::to_string(offset) + "-" +
                            std::to_string(offset + length - 1);
  if (!Send("GET", config_.prefix + name, {}, {}, {range}, &r, error)) {
    return ObjectResult::kFailed;
  }
  if (r.status == 404) return ObjectResult::kMissing;
  // 206 is the range; 200 is the whole object from a store that ignores
  // ranges, which has the range at its offset.
  if (r.status == 200 && static_cast<int64_t>(r.body.size()) >= offset + length) {
    *out = r.body.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    return ObjectResult::kOk;
  }
  // A store may cut a range short at the object's end: bytes 100-149 of a 120-byte object give a
  // 206 with 20 bytes. That is a failure here, so kOk means exactly `length` bytes; a 416 means
  // the range began past the end.
  if (r.status != 206 || static_cast<int64_t>(r.body.size()) != length) {
    *error = r.status == 206 || r.status == 200 || r.status == 416
                 ? "cannot read " + name + ": the object is shorter than the range asked for"
                 : DescribeFailure("cannot read", name, r.status, r.body);
    return ObjectResult::kFailed;
  }
  *out = std::move(r.body);
  return ObjectResult::kOk;
}

ObjectResult ObjectStore::Size(const std::string& name, int64_t* size, std::string* error) {
  Response r;
  if (!Send("HEAD", config_.prefix + name, {}, {}, {}, &r, error)) return ObjectResult::kFailed;
  if (r.status == 404) return ObjectResult::kMissing;
  if (r.status != 200) {
    *error = DescribeFailure("cannot look up", name, r.status, "");
    return ObjectResult::kFailed;
  }
  *size = std::stoll(r.body);
  // The -1 Send leaves for an unknown length is caught here. `size` has been overwritten by then,
  // so it is meaningful only with kOk.
  if (*size < 0) {
    *error = "cannot look up " + name + ": the store answered no length";
    return ObjectResult::kFailed;
  }
  return ObjectResult::kOk;
}

bool ObjectStore::Delete(const std::string& name, std::string* error) {
  Response r;
  if (!Send("DELETE", config_.prefix + name, {}, {}, {}, &r, error)) return false;
  // An object already gone counts as removed, so a removal can be repeated after a crash or a lost
  // answer without reporting an error.
  if (r.status == 204 || r.status == 200 || r.status == 404) return true;
  *error = DescribeFailure("cannot remove", name, r.status, r.body);
  return false;
}

bool ObjectStore::List(const std::string& start, std::vector<std::string>* names,
                       std::string* error) {
  names->clear();
  std::string token;
  // One request per page, since a store may split a long listing. When a later page fails, `names`
  // still holds the earlier ones, so it must not be used after a false answer.
  while (true) {
    std::vector<std::pair<std::string, std::string>> query = {
        {"list-type", "2"}, {"prefix", config_.prefix + start}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    Response r;
    if (!Send("GET", "", query, {}, {}, &r, error)) return false;
    if (r.status != 200) {
      *error = DescribeFailure("cannot list", config_.bucket, r.status, r.body);
      return false;
    }
    const std::string wanted = config_.prefix + start;
    std::string key;
    for (size_t at = FindElement(r.body, "Key", 0, &key); at != std::string::npos;
         at = FindElement(r.body, "Key", at, &key)) {
      // Only names under the prefix asked for answer this listing; another
      // name is a store gone wrong, not an object of ours.
      if (key.compare(0, wanted.size(), wanted) != 0) {
        *error = "cannot list " + config_.bucket + ": the store answered " + key +
                 ", which does not start with " + wanted;
        return false;
      }
      // Only the configured prefix is cut off, not `start`: with prefix "a/", the key "a/pack-7"
      // is listed as "pack-7". Get, Put and Delete add the prefix again, so the names can be
      // passed to them directly.
      names->push_back(key.substr(config_.prefix.size()));
    }
    std::string truncated;
    FindElement(r.body, "IsTruncated", 0, &truncated);
    // An answer without IsTruncated leaves the text empty and is taken as the last page.
    if (truncated != "true") return true;
    // A continuation that does not move on would list the same page for ever.
    std::string next;
    if (FindElement(r.body, "NextContinuationToken", 0, &next) == std::string::npos ||
        next.empty() || next == token) {
      *error = "cannot list " + config_.bucket + ": a truncated listing without a new continuation";
      return false;
    }
    token = next;
  }
}

}  // namespace nimbal::server::shared
