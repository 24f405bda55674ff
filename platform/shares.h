// Connections of drive letters to network shares.
//
// A share is "connected" by mapping a drive letter to the host folder that
// NIMBAL_SHARES names for it (see paths.h); the answers are the Windows error
// numbers of the network-connection functions.
#pragma once

#include <string_view>

namespace nimbal::platform {

// Connects local_name ("Z:", or empty for no letter) to remote_name
// ("\\server\share"). 0 on success; 67 for a share that is not in the table;
// 1326 when the table names a user and user differs; 85 when the letter is
// already in use; 1219 when the share is connected under another user; 87
// for a malformed letter. The password is checked by nothing here and is
// never stored.
[[nodiscard]] int AddShareConnection(std::string_view local_name, std::string_view remote_name,
                                     std::string_view user, std::string_view password);

// Cancels a connection by its letter ("Z:") or share name. 0 on success,
// 2250 (not connected) otherwise.
[[nodiscard]] int CancelShareConnection(std::string_view name);

inline constexpr int kErrorNotConnected = 2250;

}  // namespace nimbal::platform
