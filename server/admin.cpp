/*
 * Sets up the folder of a new server. InitServerFolder makes a CA key and a server key, has
 * MakeCert issue a self-signed CA certificate and a server certificate signed by it, and stores
 * all four through WritePem. The database comes after them, because an existing server.db marks a
 * folder as taken. An earlier failure therefore leaves a folder in which the setup can be run
 * again.
 */
#include "server/admin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "server/store/embedded/database.h"

namespace nimbal::server {

namespace {

// Lets unique_ptr release OpenSSL objects, so the early returns below leak neither keys nor
// certificates.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Only the success of the parse matters; the 16 bytes are room for an IPv6 address.
bool IsIpAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Builds an extension from OpenSSL's configuration syntax. X509_add_ext stores a copy, so the
// extension made here is freed whether or not adding it worked.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Issues a certificate for key, signed with issuer_key. A null issuer means self-signed, and
// issuer_key must then be the same key. names is used only when ca is false.
CertPtr MakeCert(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                 EVP_PKEY* issuer_key, int days, bool ca, const std::vector<std::string>& names) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial number fits in 16 bytes of DER without an extra leading
  // zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so a client whose clock is somewhat slow still accepts a new
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate takes its own subject as issuer, so the subject has to be filled in
  // before this.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    // The "hash" identifier is computed from the public key, which must already be set. The server
    // certificate's authority identifier refers to it, so the CA has to be made first.
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    std::string alt;
    for (const std::string& n : names) {
      if (!alt.empty()) alt += ",";
      alt += (IsIpAddress(n) ? "IP:" : "DNS:") + n;
    }
    ok = AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         AddExtension(cert.get(), signer, NID_subject_alt_name, alt);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, or 0 on failure.
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// Writes the certificate if there is one, else the key; callers pass exactly one of them. The key
// is stored without a passphrase.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  // The mode applies only when the file is created; one that exists is emptied and keeps its
  // permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, key ? 0600 : 0644);
  if (fd < 0) return false;
  FILE* f = ::fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return false;
  }
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fflush must come before fsync, which knows nothing of stdio's buffer. With ok last, both are
  // tried even after a failed PEM write.
  ok = std::fflush(f) == 0 && ::fsync(fd) == 0 && ok;
  std::fclose(f);
  return ok;
}

}  // namespace

bool InitServerFolder(const std::string& folder, const std::vector<std::string>& names,
                      std::string* error) {
  // A folder that already exists is accepted and keeps its permissions.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + folder;
    return false;
  }
  std::string db_path = folder + "/server.db";
  if (::access(db_path.c_str(), F_OK) == 0) {
    *error = folder + " already holds a server (server.db exists)";
    return false;
  }
  std::vector<std::string> all = names;
  if (all.empty()) all = {"localhost", "127.0.0.1"};
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) {
    *error = "cannot generate keys";
    return false;
  }
  CertPtr ca = MakeCert(ca_key.get(), "Nimbal backup server CA", nullptr, ca_key.get(), 3650,
                        true, {});
  // The first name becomes the common name, and all of them, the first included, go into the
  // alternative names.
  CertPtr cert = ca ? MakeCert(server_key.get(), all.front(), ca.get(), ca_key.get(), 825, false,
                               all)
                    : nullptr;
  if (!ca || !cert) {
    *error = "cannot create the certificates";
    return false;
  }
  // Stops at the first failure and leaves the files already written; a later run overwrites them.
  if (!WritePem(folder + "/ca.key", nullptr, ca_key.get()) ||
      !WritePem(folder + "/rootcert.pem", ca.get(), nullptr) ||
      !WritePem(folder + "/server.key", nullptr, server_key.get()) ||
      !WritePem(folder + "/server.pem", cert.get(), nullptr)) {
    *error = "cannot write the certificate files in " + folder;
    return false;
  }
  std::string db_error;
  if (!Database::Open(db_path, &db_error)) {
    *error = "cannot create the database: " + db_error;
    return false;
  }
  ::mkdir((folder + "/blobs").c_str(), 0700);
  return true;
}

}  // namespace nimbal::server
