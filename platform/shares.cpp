/*
 * Keeps the process's list of share connections and answers with Windows error numbers. Adding one
 * looks the share up in the path tables, checks the user, maps the drive letter if one is given
 * and only then records the connection. Cancelling finds a recorded entry, releases its letter and
 * removes it.
 */
#include "platform/shares.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/paths.h"

namespace nimbal::platform {
namespace {

struct Connection {
  char letter = 0;  // 0: connected without a letter
  std::string share;  // "//server/share", lower case
  std::string user;
};

// Guards g_connections. It is also held from the check for a free letter until the entry is
// stored, so two calls here cannot both claim the same letter.
std::mutex g_mutex;
std::vector<Connection> g_connections;

std::string NormaliseShare(std::string_view remote) {
  std::string s(remote);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 2 && s.back() == '/') s.pop_back();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

int AddShareConnection(std::string_view local_name, std::string_view remote_name,
                       std::string_view user, std::string_view password) {
  (void)password;
  char letter = 0;
  if (!local_name.empty()) {
    if (local_name.size() != 2 || local_name[1] != ':' ||
        !std::isalpha(static_cast<unsigned char>(local_name[0])))
      return kErrorInvalidParameter;
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(local_name[0])));
  }
  std::string share = NormaliseShare(remote_name);
  const ShareMapping* mapping = nullptr;
  // The loop runs to the end, so the last of several mappings with the same name wins.
  for (const ShareMapping& s : CurrentPathTables().shares) {
    if (NormaliseShare(s.name) == share) mapping = &s;
  }
  if (mapping == nullptr) return kErrorBadNetName;
  // A mapping without a user accepts whatever user is given.
  if (!mapping->user.empty() && mapping->user != user) return kErrorLogonFailure;

  std::lock_guard<std::mutex> lock(g_mutex);
  // Connecting a share again under the same user is allowed and adds another entry. User names are
  // compared with case.
  for (const Connection& c : g_connections) {
    if (c.share == share && c.user != std::string(user)) return kErrorSessionCredentialConflict;
  }
  if (letter != 0) {
    for (const std::string& d : LogicalDriveStrings()) {
      if (d[0] == letter) return kErrorAlreadyAssigned;
    }
    if (!ConnectDrive(letter, mapping->host_root, false)) return kErrorAlreadyAssigned;
  }
  g_connections.push_back({letter, share, std::string(user)});
  return 0;
}

int CancelShareConnection(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  char letter = 0;
  std::string share;
  if (name.size() == 2 && name[1] == ':') {
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  } else {
    share = NormaliseShare(name);
  }
  for (auto it = g_connections.begin(); it != g_connections.end(); ++it) {
    // Only the first match is removed, so a share connected twice by name needs two cancels.
    if ((letter != 0 && it->letter == letter) || (letter == 0 && it->share == share)) {
      if (it->letter != 0) DisconnectDrive(it->letter);
      g_connections.erase(it);
      return 0;
    }
  }
  return kErrorNotConnected;
}

}  // namespace nimbal::platform
