/*
 * Reads the stored mapped-drive details and uses them to reach a path through its share. Entries
 * are parsed from the settings, and Connect picks the one whose drive matches a path, connects its
 * share and returns the path rewritten to the remote name. The object remembers a connection it
 * made itself and cancels it when destroyed, so it has to live as long as the files are being
 * read.
 */
#include "engine/selection/unc.h"

#include "engine/entry/run_context.h"
#include "engine/logging/trace.h"
#include "platform/shares.h"

namespace nimbal {
namespace {

constexpr size_t kUncFieldMax = 259;

std::string Field(std::string_view text) { return std::string(text.substr(0, kUncFieldMax)); }

// The share functions are called without a drive letter: the connection
// serves to read through the share's remote name.
int AddConnection(const std::string& remote_name, int use_credentials, const std::string& user_name,
                  const std::string& password) {
  if (use_credentials == 1) {
    return platform::AddShareConnection("", remote_name, user_name, password);
  }
  return platform::AddShareConnection("", remote_name, "", "");
}

}  // namespace

UncEntry ParseUncEntry(std::string_view text) {
  std::string_view fields[5];
  std::string_view rest = text;
  bool all_found = true;
  // Takes the first five fields; whatever follows the fifth ";" is the password, so
  // "Z:;\\srv\docs;1;a;b;p;w" yields the password "p;w". With fewer separators the remaining text
  // fills the current field and the later ones stay empty: "Z:;\\srv\docs" has no user, no
  // password and use_credentials 0.
  for (std::string_view& field : fields) {
    size_t at = rest.find(';');
    if (at == std::string_view::npos) {
      field = rest;
      rest = {};
      all_found = false;
      break;
    }
    field = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  UncEntry entry;
  entry.local_name = Field(fields[0]);
  entry.remote_name = Field(fields[1]);
  entry.use_credentials = fields[2].empty() || fields[2] == "0" ? 0 : 1;
  entry.user_first = Field(fields[3]);
  entry.user_second = Field(fields[4]);
  entry.password = all_found ? Field(rest) : std::string();
  return entry;
}

std::vector<UncEntry> ReadUncEntries() {
  std::vector<UncEntry> entries;
  int count = TextToInt(ReadRegistryValue("UNCCount"));
  // The count is only a claim of the settings file: the entries end at the
  // first one that is not there, however large the count.
  for (int i = 1; i <= count; ++i) {
    std::string value = ReadRegistryValue("UNC" + std::to_string(i));
    if (value.empty()) {
      Trace("UNCCount %d, but no UNC%d: %d mapped drives", count, i, i - 1);
      break;
    }
    entries.push_back(ParseUncEntry(value));
  }
  return entries;
}

int ConnectRemote(const std::string& local_name, const std::string& remote_name,
                  int use_credentials, const std::string& user_name, const std::string& password) {
  Trace(" szRemotename = %s", remote_name.c_str());
  Trace(" username = %s", user_name.c_str());
  Trace(" Aflag = %d", use_credentials);
  int result = AddConnection(remote_name, use_credentials, user_name, password);
  Trace("Return value from WNetAddConnection2 = %d", result);
  if (result == kConnectPending) return result;
  // Retries just once, whatever the cancellation returned; a second conflict goes back to the
  // caller.
  if (result == kConnectCredentialConflict) {
    (void)DisconnectRemote(local_name);
    result = AddConnection(remote_name, use_credentials, user_name, password);
    Trace("Return value from WNetAddConnection2 = %d", result);
  }
  return result;
}

int DisconnectRemote(const std::string& name) {
  int result = platform::CancelShareConnection(name);
  Trace("Return value from WNetCancelConnection2 = %d", result);
  return result;
}

MappedDriveConnection::~MappedDriveConnection() {
  // An empty name means that Connect made nothing new, and connections that existed before stay in
  // place.
  if (!made_.empty()) (void)DisconnectRemote(made_);
}

std::string MappedDriveConnection::Connect(const std::vector<UncEntry>& entries,
                                           const std::string& path) {
  std::string_view drive = std::string_view(path).substr(0, 2);
  for (const UncEntry& entry : entries) {
    // The first entry with the same two characters decides the outcome; later entries for that
    // drive are not tried, even when connecting fails.
    if (std::string_view(entry.local_name).substr(0, 2) != drive) continue;
    int result = ConnectRemote(entry.local_name, entry.remote_name, entry.use_credentials,
                               entry.user_name(), entry.password);
    // An existing assignment and a pending connection also count as usable.
    if (result == 0 || result == kConnectAlreadyAssigned || result == kConnectPending) {
      Trace("Mapped drive success: %s", std::to_string(result).c_str());
      // "Z:\a.txt" with the remote name "\\srv\docs" gives "\\srv\docs\a.txt". Using the length of
      // drive, not a fixed 2, keeps substr in range for a path shorter than two characters.
      std::string physical = entry.remote_name + path.substr(drive.size());
      Trace("Mapped drive path: %s", physical.c_str());
      Trace("unc szMachineName = %s", physical.c_str());
      // Only a new connection is recorded for cancelling. There is room for one name, so each
      // object should connect one path.
      if (result == 0) made_ = entry.remote_name;
      return physical;
    }
    // A conflict that survived the retry is not stored as an error; the caller still gets an empty
    // path.
    if (result != kConnectCredentialConflict) {
      (void)WriteRegistryValue("MappedDriveError", std::to_string(result));
    }
    return std::string();
  }
  return std::string();
}

}  // namespace nimbal
