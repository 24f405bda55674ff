// A throw-away certificate authority for tests: a CA and a server
// certificate signed by it, written as PEM files into a folder.
#pragma once

#include <string>
#include <vector>

namespace nimbal::transport::testing {

struct TestCertificates {
  std::string root_cert_file;    // <folder>/rootcert.pem: the CA certificate
  std::string server_cert_file;  // <folder>/server-cert.pem
  std::string server_key_file;   // <folder>/server-key.pem
};

// Makes a new CA (a fresh key and a unique name each call) and a server
// certificate it signs for `names`: each a host name ("localhost") or an IP
// address ("127.0.0.1"), all put in the subject alternative names. Writes the
// three files into `folder` (which must exist), replacing earlier ones.
// Throws std::runtime_error when the TLS library fails.
TestCertificates MakeTestCertificates(const std::string& folder,
                                      const std::vector<std::string>& names);

}  // namespace nimbal::transport::testing
