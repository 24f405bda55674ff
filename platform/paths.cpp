/*
 * Translates between Windows-style paths and host paths using a table of drive letters and a table
 * of network shares. Both tables are parsed from environment variables on first use and then kept
 * for the whole process, where drives can be connected and disconnected at run time. The mapping
 * functions take the tables as arguments and hold no state, while the public wrappers run them on
 * the process tables under one mutex. The program folder is found as a host path and passed
 * through the same mapping.
 */
#include "platform/paths.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/text.h"

namespace nimbal::platform {
namespace {

// Keeps empty pieces: "a;;b" gives three, and an empty text gives one. The pieces are views into
// the text, so they must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The comparison includes the end of the text so that a trailing separator still yields its
  // last, empty piece.
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Strips trailing slashes but keeps a lone "/", so "/mnt/c//" becomes "/mnt/c". MapToWindows
// depends on this when it looks for a "/" right after the root.
std::string NormaliseRoot(std::string_view root) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}


// Joins a host root and a relative rest whose separators may be "\" or "/".
std::string JoinHost(const std::string& root, std::string_view rest) {
  std::string out = root;
  std::string tail(rest);
  std::replace(tail.begin(), tail.end(), '\\', '/');
  while (!tail.empty() && tail.front() == '/') tail.erase(tail.begin());
  // An empty rest returns the root as it is, while a rest made of separators alone adds a slash:
  // with root "/mnt/c", "" gives "/mnt/c" and "\" gives "/mnt/c/".
  if (tail.empty() && rest.empty()) return out;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += tail;
  return out;
}

}  // namespace

// Reads entries such as "c=/mnt/c/;C=/srv", skipping malformed ones silently. Letters are raised
// to upper case and a repeated letter takes the later root, so this example yields the single
// drive C at "/srv".
std::vector<DriveMapping> ParseDriveTable(std::string_view text) {
  std::vector<DriveMapping> out;
  for (std::string_view entry : Split(text, ';')) {
    entry = Trim(entry);
    size_t eq = entry.find('=');
    // Requiring "=" at index 1 rejects a missing "=" and an empty entry as well, so entry[0] is
    // there to read.
    if (eq != 1 || !std::isalpha(static_cast<unsigned char>(entry[0]))) continue;
    std::string_view root = Trim(entry.substr(eq + 1));
    if (root.empty() || root.front() != '/') continue;
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(entry[0])));
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const DriveMapping& d) { return d.letter == letter; });
    if (it != out.end()) {
      it->host_root = NormaliseRoot(root);
    } else {
      out.push_back({letter, NormaliseRoot(root)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
  return out;
}

// Reads "name=root" entries with an optional "|user" at the end: "\\srv\pub=/data/pub/|bob" gives
// name "//srv/pub", root "/data/pub" and user "bob". Unlike drives, repeated names are all kept,
// and MapToHost uses the first that matches.
std::vector<ShareMapping> ParseShareTable(std::string_view text) {
  std::vector<ShareMapping> out;
  for (std::string_view entry : Split(text, ';')) {
    entry = Trim(entry);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(entry.substr(0, eq)));
    std::replace(name.begin(), name.end(), '\\', '/');
    while (name.size() > 2 && name.back() == '/') name.pop_back();
    // A share name is "//server/share": two leading separators, one more inside.
    if (name.size() < 5 || name.compare(0, 2, "//") != 0) continue;
    size_t slash = name.find('/', 2);
    // Refuses an empty server, as in "///ab", and a name with no separator after the server.
    if (slash == std::string::npos || slash == 2 || slash + 1 >= name.size()) continue;
    std::string_view rest = entry.substr(eq + 1);
    std::string user;
    size_t bar = rest.find('|');
    if (bar != std::string_view::npos) {
      user = std::string(Trim(rest.substr(bar + 1)));
      rest = rest.substr(0, bar);
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != '/') continue;
    out.push_back({name, NormaliseRoot(rest), user});
  }
  return out;
}

// Accepts "C:", "C:\" and "C:/", but not "C:a", whose third character is no separator.
bool IsDriveRoot(std::string_view path) {
  if (path.size() < 2 || path.size() > 3) return false;
  if (!std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':') return false;
  return path.size() == 2 || path[2] == '\\' || path[2] == '/';
}

// Tries the drive form, then the share form, then the host form. A path that has the shape of a
// drive or share but no table entry gives nullopt and does not fall through to the next form.
std::optional<std::string> MapToHost(const PathTables& tables, std::string_view path) {
  if (path.empty()) return std::nullopt;
  // Drive-letter form.
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    for (const DriveMapping& d : tables.drives) {
      if (d.letter == letter) return JoinHost(d.host_root, path.substr(2));
    }
    return std::nullopt;
  }
  // UNC form: "\\server\share\rest" (either separator).
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  // Must come before the host form, because "//srv/pub" also starts with "/". For "\\srv\pub\a",
  // server_end is 5 and share_end is 9, giving the name "//srv/pub" and the rest "\a".
  if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
    size_t server_end = 2;
    while (server_end < path.size() && !is_sep(path[server_end])) ++server_end;
    // A server alone, such as "\\srv", names no share and cannot be mapped.
    if (server_end == 2 || server_end >= path.size()) return std::nullopt;
    size_t share_end = server_end + 1;
    while (share_end < path.size() && !is_sep(path[share_end])) ++share_end;
    if (share_end == server_end + 1) return std::nullopt;
    std::string name = "//";
    name.append(path.substr(2, server_end - 2));
    name.push_back('/');
    name.append(path.substr(server_end + 1, share_end - server_end - 1));
    for (const ShareMapping& s : tables.shares) {
      if (IEquals(s.name, name)) return JoinHost(s.host_root, path.substr(share_end));
    }
    return std::nullopt;
  }
  // Host form.
  if (path[0] == '/') {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }
  return std::nullopt;
}

// Picks the drive with the longest root that covers the path. With C at "/" and D at "/mnt/d",
// "/mnt/d/x" becomes "D:\x", but "/mnt/dx" becomes "C:\mnt\dx", because a root must end at a path
// separator to count. Shares are not consulted.
std::optional<std::string> MapToWindows(const PathTables& tables, std::string_view host_path) {
  if (host_path.empty() || host_path.front() != '/') return std::nullopt;
  const DriveMapping* best = nullptr;
  for (const DriveMapping& d : tables.drives) {
    const std::string& root = d.host_root;
    bool covers = false;
    if (root == "/") {
      covers = true;
    } else if (host_path.substr(0, root.size()) == root &&
               (host_path.size() == root.size() || host_path[root.size()] == '/')) {
      covers = true;
    }
    // The strict comparison leaves the earlier drive in place when two roots are equal, which in a
    // sorted table is the lower letter.
    if (covers && (best == nullptr || root.size() > best->host_root.size())) best = &d;
  }
  if (best == nullptr) return std::nullopt;
  // For the root "/" nothing is cut off, since its slash is also the separator that must follow
  // the drive letter.
  std::string rest(host_path.substr(best->host_root == "/" ? 0 : best->host_root.size()));
  std::replace(rest.begin(), rest.end(), '/', '\\');
  // A path equal to the root has no rest left, and becomes "D:\" rather than "D:".
  if (rest.empty()) rest = "\\";
  rest.insert(rest.begin(), {best->letter, ':'});
  return rest;
}

namespace {

// Guards the path tables and the list of connected letters together. It is not recursive, so code
// that holds it must not call the public wrappers that lock it again.
std::mutex g_tables_mutex;

// Does not lock by itself; callers take g_tables_mutex first. The environment is read on the first
// call only, so later changes to the variables have no effect. An unset or empty NIMBAL_DRIVES
// gives C at "/", whereas a value without one valid entry gives no drives at all.
PathTables& MutableTables() {
  static PathTables tables = [] {
    PathTables t;
    const char* drives = std::getenv("NIMBAL_DRIVES");
    t.drives = ParseDriveTable(drives != nullptr && *drives != '\0' ? drives : "C=/");
    const char* shares = std::getenv("NIMBAL_SHARES");
    if (shares != nullptr) t.shares = ParseShareTable(shares);
    return t;
  }();
  return tables;
}

// Letters set through ConnectDrive. DisconnectDrive removes no others, so a drive known only from
// the environment cannot be disconnected.
std::vector<char>& ConnectedLetters() {
  static std::vector<char> letters;
  return letters;
}

}  // namespace

const PathTables& CurrentPathTables() {
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  return MutableTables();
}

std::optional<std::string> ToHostPath(std::string_view path) {
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  return MapToHost(MutableTables(), path);
}

std::optional<std::string> ToWindowsPath(std::string_view host_path) {
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  return MapToWindows(MutableTables(), host_path);
}

bool ConnectDrive(char letter, const std::string& host_root, bool replace) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  PathTables& t = MutableTables();
  auto it = std::find_if(t.drives.begin(), t.drives.end(),
                         [&](const DriveMapping& d) { return d.letter == letter; });
  if (it != t.drives.end()) {
    // Refused before anything is touched, so the table and the list of connected letters stay as
    // they were.
    if (!replace) return false;
    it->host_root = NormaliseRoot(host_root);
  } else {
    t.drives.push_back({letter, NormaliseRoot(host_root)});
    // Sorting again keeps the order that LogicalDriveStrings reports and that decides between
    // equal roots in MapToWindows.
    std::sort(t.drives.begin(), t.drives.end(),
              [](const DriveMapping& a, const DriveMapping& b) { return a.letter < b.letter; });
  }
  auto& connected = ConnectedLetters();
  // Each letter is listed once, so the single erase in DisconnectDrive is enough even after
  // repeated connects.
  if (std::find(connected.begin(), connected.end(), letter) == connected.end())
    connected.push_back(letter);
  return true;
}

bool DisconnectDrive(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  auto& connected = ConnectedLetters();
  auto c = std::find(connected.begin(), connected.end(), letter);
  if (c == connected.end()) return false;
  connected.erase(c);
  PathTables& t = MutableTables();
  t.drives.erase(std::remove_if(t.drives.begin(), t.drives.end(),
                                [&](const DriveMapping& d) { return d.letter == letter; }),
                 t.drives.end());
  return true;
}

#ifdef NIMBAL_INSTALLED_BINDIR
namespace {
// $XDG_DATA_HOME/nimbal (default ~/.local/share/nimbal), created private to
// the user when missing.
std::string UserDataProgramFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  std::string base = data != nullptr && data[0] == '/'
                         ? std::string(data)
                         : std::string(home != nullptr && home[0] == '/' ? home : "/tmp") +
                               "/.local/share";
  std::string folder = base + "/nimbal";
  // Creates the missing parents from the top down, as mkdir makes one level at a time. For
  // "/home/u/.local/share/nimbal" it tries "/", "/home", "/home/u" and so on; those that exist
  // just fail with EEXIST. The last folder is made after the loop with the tighter mode 0700.
  for (size_t at = 1; at != std::string::npos; at = folder.find('/', at + 1)) {
    ::mkdir(folder.substr(0, at).c_str(), 0755);
  }
  ::mkdir(folder.c_str(), 0700);
  return folder;
}
}  // namespace
#endif

std::string ExecutableFolder() {
  char buf[PATH_MAX];
  // readlink adds no NUL, so the text is bounded by the returned length instead.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "/";
  std::string_view exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  // An executable directly under the root gives "/" instead of an empty string.
  return std::string(slash == 0 || slash == std::string_view::npos ? std::string_view("/")
                                                                    : exe.substr(0, slash));
}

// NIMBAL_PROGRAM_DIR wins over the folder of the executable. The result always ends in a
// backslash, so callers can append a file name: with C at "/", "/opt/app" gives "C:\opt\app\".
std::string ProgramFolder() {
  std::string host;
  const char* env = std::getenv("NIMBAL_PROGRAM_DIR");
  if (env != nullptr && *env != '\0') {
    host = env;
  } else {
    host = ExecutableFolder();
#ifdef NIMBAL_INSTALLED_BINDIR
    // Installed programs share one program folder per user in the user's
    // data folder: the install folder is not the user's to write.
    if (host == NIMBAL_INSTALLED_BINDIR) host = UserDataProgramFolder();
#endif
  }
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  std::optional<std::string> win = ToWindowsPath(host);
  // A folder that no drive covers, or one already given in Windows form, is kept as it stands.
  std::string out = win ? *win : host;
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out.push_back('\\');
  if (out.back() == '/') out.back() = '\\';
  return out;
}

// Gives strings such as "C:\" in letter order, because the drive table is kept sorted.
std::vector<std::string> LogicalDriveStrings() {
  std::lock_guard<std::mutex> lock(g_tables_mutex);
  std::vector<std::string> out;
  for (const DriveMapping& d : MutableTables().drives) {
    out.push_back(std::string(1, d.letter) + ":\\");
  }
  return out;
}

}  // namespace nimbal::platform
