// Administration of a server folder: creating it with its certificates, and
// the account commands of the nimbal-server program.
#pragma once

#include <string>
#include <vector>

namespace nimbal::server {

// Creates the folder (if needed), the database, a certificate authority and a
// server certificate for `names` (host names or IP addresses), and writes
// rootcert.pem, the file clients trust. Refuses a folder that already holds a
// database.
[[nodiscard]] bool InitServerFolder(const std::string& folder, const std::vector<std::string>& names,
                                    std::string* error);

}  // namespace nimbal::server
