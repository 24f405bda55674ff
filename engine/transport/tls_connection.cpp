#include "engine/transport/tls_connection.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/errors.h"
#include "engine/transport/transport_codes.h"

namespace nimbal::transport {
namespace {

constexpr char kRandomSeedFile[] = "/dev/urandom";
constexpr long kRandomSeedBytes = 1024;

// The library's default file of trusted roots holds all of them in one piece
// (well over a hundred), and parsing it took longer than the rest of a log-in
// on a loopback connection, at every context made. It is read only when a
// chain asks for an issuer that neither rootcert.pem nor the default folder
// (searched by name, one file at a time) holds: a server of our own (its CA
// in rootcert.pem) or one whose CA the system folder holds never needs it.
struct DeferredRootFile {
  std::string path;
  bool read = false;
};

int ReadRootFileThenFind(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                         X509_OBJECT* ret) {
  auto* file = static_cast<DeferredRootFile*>(X509_LOOKUP_get_method_data(lookup));
  if (file == nullptr || file->read || type != X509_LU_X509) return 0;
  file->read = true;
  // Adds every certificate of the file to the context's store, where later
  // questions find them without this lookup.
  (void)X509_load_cert_crl_file(lookup, file->path.c_str(), X509_FILETYPE_PEM);
  ERR_clear_error();
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (store == nullptr || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
  X509* certificate = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
  const int ok = certificate != nullptr && X509_OBJECT_set1_X509(ret, certificate);
  // As with the library's own lookups, the answer borrows the store's
  // reference: the caller takes its own.
  if (ok) X509_free(certificate);
  X509_STORE_unlock(store);
  return ok;
}

void FreeDeferredRootFile(X509_LOOKUP* lookup) {
  delete static_cast<DeferredRootFile*>(X509_LOOKUP_get_method_data(lookup));
  (void)X509_LOOKUP_set_method_data(lookup, nullptr);
}

const X509_LOOKUP_METHOD* DeferredRootFileMethod() {
  // Shared by every context of the process until it ends.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("deferred default root file");
    if (m == nullptr) return m;
    if (X509_LOOKUP_meth_set_get_by_subject(m, ReadRootFileThenFind) != 1 ||
        X509_LOOKUP_meth_set_free(m, FreeDeferredRootFile) != 1) {
      X509_LOOKUP_meth_free(m);
      return static_cast<X509_LOOKUP_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// A variable that names a default location, unless the process runs with
// privileges it did not start with (as the library itself reads them).
const char* LocationFromEnvironment(const char* variable) {
  const char* value = secure_getenv(variable);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The library's default locations of trusted roots (its folder, its file and
// its store, or those the environment names), as further roots of `ctx`.
bool AddDefaultRootLocations(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) return false;
  X509_LOOKUP* folder = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (folder == nullptr) return false;
  (void)X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
  X509_LOOKUP* uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (uri == nullptr) return false;
  (void)X509_LOOKUP_add_store(uri, nullptr);

  const X509_LOOKUP_METHOD* method = DeferredRootFileMethod();
  if (method == nullptr) return false;
  X509_LOOKUP* file = X509_STORE_add_lookup(store, const_cast<X509_LOOKUP_METHOD*>(method));
  if (file == nullptr) return false;
  const char* named = LocationFromEnvironment(X509_get_default_cert_file_env());
  auto* deferred = new DeferredRootFile{named != nullptr ? named : X509_get_default_cert_file()};
  if (X509_LOOKUP_set_method_data(file, deferred) != 1) {
    delete deferred;
    return false;
  }
  return true;
}

}  // namespace

void SslCtxDeleter::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

int32_t CreateTlsClientContext(const std::string& root_cert_file, SslCtxPtr* ctx) {
  ctx->reset();
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                       nullptr) != 1) {
    return kTlsLibraryInitFailed;
  }
  // A missing seed file is not an error: the library seeds itself too.
  (void)RAND_load_file(kRandomSeedFile, kRandomSeedBytes);

  SslCtxPtr created(SSL_CTX_new(TLS_client_method()));
  if (!created) return kTlsLibraryInitFailed;
  SSL_CTX_set_verify(created.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_verify_depth(created.get(), kVerifyDepth);
  SSL_CTX_set_options(created.get(), SSL_OP_ALL);
  // Records are taken from the socket as many at a time as have arrived,
  // instead of a header read and a body read for each: a restore receives
  // its data in thousands of records per second.
  SSL_CTX_set_read_ahead(created.get(), 1);
  SSL_CTX_set_default_read_buffer_len(created.get(), kReadBufferBytes);
  bool min_version_set = SSL_CTX_set_min_proto_version(created.get(), TLS1_2_VERSION) == 1;
  bool cipher_list_rejected = SSL_CTX_set_cipher_list(created.get(), kCipherList) != 1;

  bool root_loaded =
      SSL_CTX_load_verify_locations(created.get(), root_cert_file.c_str(), nullptr) == 1;
  bool defaults_loaded = AddDefaultRootLocations(created.get());
  ERR_clear_error();
  *ctx = std::move(created);

  if (!min_version_set) return kTlsLibraryInitFailed;
  if (!root_loaded) return kRootCertificateNotLoaded;
  if (!defaults_loaded) return kDefaultCertificatePathsNotLoaded;
  if (cipher_list_rejected) return kCipherListRejected;
  return kCreateClientOk;
}

std::unique_ptr<TlsConnection> TlsConnection::Handshake(SSL_CTX* ctx, BIO* transport,
                                                        const std::string& server_host,
                                                        int* handshake_result) {
  *handshake_result = -1;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return nullptr;
  std::unique_ptr<TlsConnection> conn(new TlsConnection(ssl));

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, server_host.c_str()) != 1) {
    ERR_clear_error();
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, server_host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl, server_host.c_str()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
  }

  BIO_up_ref(transport);
  SSL_set_bio(ssl, transport, transport);
  errno = 0;
  *handshake_result = SSL_connect(ssl);
  if (*handshake_result <= 0) {
    conn->RecordFailure();
    return nullptr;
  }
  // From here on the records of one write are gathered in a buffer and leave
  // in one system call when the write ends (WriteSome flushes): a block of
  // 30 KiB is two records, which would otherwise be two writes, and two
  // segments for the peer to wake up to.
  BIO* gather = BIO_new(BIO_f_buffer());
  if (gather == nullptr || BIO_set_write_buffer_size(gather, kWriteGatherBytes) != 1) {
    BIO_free(gather);
    ERR_clear_error();
    return conn;
  }
  BIO_up_ref(transport);
  BIO_push(gather, transport);
  SSL_set0_wbio(ssl, gather);
  conn->gathering_ = true;
  return conn;
}

TlsConnection::~TlsConnection() { SSL_free(ssl_); }

void TlsConnection::RecordFailure() {
  last_error_ = platform::WinsockErrorFromErrno(errno);
  ERR_clear_error();
}

int TlsConnection::ReadSome(char* buf, int n) {
  errno = 0;
  int r = SSL_read(ssl_, buf, n);
  if (r <= 0) RecordFailure();
  return r;
}

int TlsConnection::WriteSome(const char* buf, int n) {
  if (write_failed_) return -1;
  errno = 0;
  int r = SSL_write(ssl_, buf, n);
  if (r <= 0) {
    RecordFailure();
    return r;
  }
  if (gathering_ && BIO_flush(SSL_get_wbio(ssl_)) != 1) {
    // The records are written to the TLS layer but did not all leave. They
    // cannot be written again (the peer may hold a part of them), so the
    // connection is broken for writing from here on, as it is after a
    // failed write of the TLS layer itself.
    RecordFailure();
    write_failed_ = true;
    return -1;
  }
  return r;
}

void TlsConnection::Shutdown() {
  (void)SSL_shutdown(ssl_);
  if (gathering_) (void)BIO_flush(SSL_get_wbio(ssl_));
  ERR_clear_error();
}

}  // namespace nimbal::transport
