#include "engine/transport/tls_connection.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>

#include "platform/errors.h"
#include "engine/transport/transport_codes.h"

namespace nimbal::transport {
namespace {

constexpr char kRandomSeedFile[] = "/dev/urandom";
constexpr long kRandomSeedBytes = 1024;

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
  bool defaults_loaded = SSL_CTX_set_default_verify_paths(created.get()) == 1;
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
  errno = 0;
  int r = SSL_write(ssl_, buf, n);
  if (r <= 0) RecordFailure();
  return r;
}

void TlsConnection::Shutdown() {
  (void)SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace nimbal::transport
