/*
 * Builds a small certificate chain in memory with OpenSSL and writes it out as PEM.
 * MakeTestCertificates makes a CA key and a self-signed CA certificate, then a server certificate
 * that names the CA as issuer and is signed with the CA's key. Both certificates start in
 * NewCertificate and then get an issuer name and extensions. Signing comes last, because the
 * signature covers all of these and a later change would invalidate it.
 */
#include "engine/transport/testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace nimbal::transport::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

bool IsIpAddress(const std::string& name) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are worked out from these certificates: "hash" needs the public key already set in
  // cert, and "keyid" copies the subject key identifier of issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

CertPtr NewCertificate(const std::string& common_name, EVP_PKEY* key) {
  CertPtr cert(X509_new());
  Check(cert != nullptr, "certificate");
  // Version numbers are stored from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial_bytes[8];
  Check(RAND_bytes(serial_bytes, sizeof(serial_bytes)) == 1, "serial");
  // Clearing the top bit keeps the serial within 63 bits, so its DER form needs no extra leading
  // zero byte: a first byte of 0xFF becomes 0x7F.
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof(serial_bytes), nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

// Writes one object per file: the certificate when cert is not null, otherwise the key. The key is
// written without encryption, so loading it needs no passphrase.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  BIO* out = BIO_new_file(path.c_str(), "w");
  Check(out != nullptr, "open output file");
  bool ok = cert != nullptr ? PEM_write_bio_X509(out, cert) == 1
                            : PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr,
                                                       nullptr) == 1;
  BIO_free(out);
  Check(ok, "write PEM");
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& folder,
                                      const std::vector<std::string>& names) {
  static std::atomic<int> counter{0};
  Check(!names.empty(), "no names");

  KeyPtr ca_key = NewKey();
  // The counter separates calls within one process; the key's address helps to tell apart CAs made
  // by different processes.
  std::string ca_name = "Test CA " + std::to_string(counter++) + "-" +
                        std::to_string(reinterpret_cast<uintptr_t>(ca_key.get()));
  CertPtr ca = NewCertificate(ca_name, ca_key.get());
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server certificate asks for "keyid", which is read from here.
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  KeyPtr server_key = NewKey();
  CertPtr server = NewCertificate(names.front(), server_key.get());
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += (IsIpAddress(name) ? "IP:" : "DNS:") + name;
  }
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_subject_alt_name, alt_names);
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  Check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

  TestCertificates files{folder + "/rootcert.pem", folder + "/server-cert.pem",
                         folder + "/server-key.pem"};
  WritePem(files.root_cert_file, ca.get(), nullptr);
  WritePem(files.server_cert_file, server.get(), nullptr);
  WritePem(files.server_key_file, nullptr, server_key.get());
  return files;
}

}  // namespace nimbal::transport::testing
