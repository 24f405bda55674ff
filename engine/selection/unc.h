// Mapped network drives: the stored details of each one, and connecting to
// and disconnecting from its share.
//
// A scheduled run cannot rely on the user's drive letters, so the selection
// builder connects a selected path's share itself and reads the files through
// the share's remote name, while the lists keep the drive-letter paths. The
// details are stored by the user interface in UserName.ini, section
// "Registry": "UNCCount" and "UNC1", "UNC2", ... each holding
//
//   local name;remote name;use credentials;user first part;user second part;password
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbal {

// Windows error numbers that the connection step treats specially.
inline constexpr int kConnectAlreadyAssigned = 85;
inline constexpr int kConnectPending = 997;
inline constexpr int kConnectCredentialConflict = 1219;

struct UncEntry {
  std::string local_name;   // "Z:"; its first two characters are compared with paths
  std::string remote_name;  // "\\server\share"
  int use_credentials = 0;  // 1: connect with user_name() and password
  std::string user_first;
  std::string user_second;
  std::string password;

  // The user name given to the connection: both parts joined.
  [[nodiscard]] std::string user_name() const { return user_first + user_second; }
};

// Splits one stored value at ";" into the six fields. The use-credentials
// field is 0 when empty or "0" and 1 otherwise; the password is all the text
// after the fifth ";". Each field is cut at 259 characters.
[[nodiscard]] UncEntry ParseUncEntry(std::string_view text);

// The entries of the settings ("UNCCount", "UNC1" ...): at most UNCCount,
// ending early at the first missing or empty "UNC" value.
[[nodiscard]] std::vector<UncEntry> ReadUncEntries();

// Connects to the share (without a drive letter) and returns the system's
// error number, 0 when connected. With use_credentials 1 the user name and
// password are passed, otherwise the process's own credentials. A conflict
// with an existing connection (1219) cancels the local name's connection and
// tries once more. The password is never traced.
[[nodiscard]] int ConnectRemote(const std::string& local_name, const std::string& remote_name,
                                int use_credentials, const std::string& user_name,
                                const std::string& password);

// Cancels the connection held under the name; the system's error number.
int DisconnectRemote(const std::string& name);

// The connection step of the selection builder for one selected path.
class MappedDriveConnection {
 public:
  MappedDriveConnection() = default;
  MappedDriveConnection(const MappedDriveConnection&) = delete;
  MappedDriveConnection& operator=(const MappedDriveConnection&) = delete;
  // Cancels a connection that Connect made anew.
  ~MappedDriveConnection();

  // Connects the first entry whose local name starts with the path's first
  // two characters (exact comparison). Returns the physical path to read the
  // selected item through, or "" when there is no entry or the connection
  // failed (a failure other than 1219 is stored in "MappedDriveError").
  [[nodiscard]] std::string Connect(const std::vector<UncEntry>& entries, const std::string& path);

 private:
  std::string made_;  // remote name of a connection made by Connect
};

}  // namespace nimbal
