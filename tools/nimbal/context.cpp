/*
 * Finds the user's folders from the environment, converts the configuration between text and
 * Settings, keeps secrets in owner-only files, prompts on the terminal and words result codes. The
 * constructor fixes the folders; Load then reads and parses the configuration before the secrets,
 * because the parsed key setting decides whether a private key is required. SaveSettings and
 * SaveSecret share one write path: MakeFolders, then WritePrivateFile, which replaces the target
 * by a rename. Those two helpers report a failure through errno, which the callers turn into the
 * text of *error.
 */
#include "tools/nimbal/context.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace nimbal::cli {
namespace {

// A relative or empty value counts as unset: XDG_CONFIG_HOME=conf still gives the .config folder
// under HOME.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == '/' ? std::string(v) : fallback;
}

std::string Home() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "/";
}

// Dropping the carriage return as well lets files with CRLF line ends parse the same; " a b \r"
// becomes "a b".
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string SelfFolder() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

bool ReadTerminal(const std::string& prompt, bool echo, std::string* value) {
  // The terminal is opened directly, so a prompt works even when standard input or output is
  // redirected.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  (void)!write(fd, prompt.data(), prompt.size());
  termios old{};
  bool restore = false;
  // restore becomes true only when the old mode was read and the quiet one was set, so an unfilled
  // old is never written back to the terminal.
  if (!echo && tcgetattr(fd, &old) == 0) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    restore = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  // End of input or a read error ends the line just as Enter does; the result is still true, with
  // whatever was typed so far.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  // The user's Enter was not echoed either, so a line break is written by hand to keep later
  // output off the prompt's line.
  if (restore) {
    tcsetattr(fd, TCSAFLUSH, &old);
    (void)!write(fd, "\n", 1);
  }
  close(fd);
  *value = Trim(line);
  return true;
}

}  // namespace

Context::Context()
    : config_dir_(EnvOr("XDG_CONFIG_HOME", Home() + "/.config") + "/nimbal"),
      data_dir_(EnvOr("XDG_DATA_HOME", Home() + "/.local/share") + "/nimbal") {
  // A program folder named for the engine is the front end's too.
  std::string program = EnvOr("NIMBAL_PROGRAM_DIR", "");
  while (program.size() > 1 && program.back() == '/') program.pop_back();
  // The override is used as it stands, without the "/nimbal" that the XDG folder gets:
  // "/srv/engine//" becomes "/srv/engine". The size test above keeps a lone "/" from being trimmed
  // to nothing.
  if (!program.empty()) data_dir_ = program;
}

// The user id keeps the fallback folders of different users apart; user 1000 gets
// /tmp/nimbal-1000.
std::string Context::runtime_dir() const {
  const char* r = std::getenv("XDG_RUNTIME_DIR");
  if (r != nullptr && r[0] == '/') return std::string(r) + "/nimbal";
  return "/tmp/nimbal-" + std::to_string(getuid());
}

bool Context::Load(std::string* error) {
  std::optional<std::string> text = ReadWholeFile(ConfigFile());
  if (!text) {
    *error = "no configuration in " + ConfigFile() + ": run 'nimbal init' first";
    return false;
  }
  // Parsing fills the settings member in place and appends to its lists, so Load expects a fresh
  // Context; lines before a bad one stay applied.
  if (!ParseSettings(*text, &settings, error)) {
    *error = ConfigFile() + ": " + *error;
    return false;
  }
  if (settings.server.empty() || settings.port.empty() || settings.user.empty()) {
    *error = ConfigFile() + " names no server, port or user: run 'nimbal init'";
    return false;
  }
  // An absent optional file leaves the secret empty, but a file that exists must pass the owner
  // and mode checks even when it is optional.
  auto secret = [&](const char* name, std::string* out, bool required) {
    std::string path = config_dir_ + "/" + name;
    if (access(path.c_str(), F_OK) != 0) {
      if (!required) return true;
      *error = "no " + std::string(name) + " file in " + config_dir_ + ": run 'nimbal init'";
      return false;
    }
    return ReadPrivateFirstLine(path, out, error);
  };
  if (!secret(kPasswordFile, &secrets.password, true)) return false;
  // With DEF or NOENC the private key may be missing, yet one that is present is still read and
  // can still make Load fail.
  if (!secret(kPrivateKeyFile, &secrets.private_key, settings.key == "PRIVATE")) return false;
  if (!secret(kProxyPasswordFile, &secrets.proxy_password, false)) return false;
  return true;
}

bool Context::SaveSettings(std::string* error) const {
  if (!MakeFolders(config_dir_, 0700) || !WritePrivateFile(ConfigFile(), FormatSettings(settings))) {
    *error = "cannot write " + ConfigFile() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Context::SaveSecret(const char* name, const std::string& value, std::string* error) const {
  std::string path = config_dir_ + "/" + name;
  if (value.empty()) {
    // A file that is already gone counts as removed, so clearing a secret that was never set
    // succeeds.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + path + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // The added line break is what ReadPrivateFirstLine cuts at, so a value holding one itself would
  // come back shortened.
  if (!MakeFolders(config_dir_, 0700) || !WritePrivateFile(path, value + "\n")) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string Context::EnginePath() const {
  const char* e = std::getenv("NIMBAL_ENGINE");
  if (e != nullptr && e[0] == '/') return e;
  return ProgramPath("NimbalEClient");
}

std::string Context::ProgramPath(const std::string& name) const {
  return SelfFolder() + "/" + name;
}

bool ParseSettings(const std::string& text, Settings* s, std::string* error) {
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    // Comments take whole lines only; a '#' further on belongs to the value.
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so "path = /a=b" gives the path "/a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "line " + std::to_string(number) + " is not 'key = value'";
      return false;
    }
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    // The whole value must be a decimal number: "80%" stops at '%' and is refused. Empty text
    // needs its own test, because there strtol stops right at the terminating zero.
    auto number_value = [&](int* out) {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') {
        *error = "line " + std::to_string(number) + ": " + key + " is not a number";
        return false;
      }
      *out = static_cast<int>(v);
      return true;
    };
    // For single values the last line wins, while exclude and path add one entry per line.
    if (key == "server") s->server = value;
    else if (key == "port") s->port = value;
    else if (key == "user") s->user = value;
    else if (key == "key") s->key = value;
    else if (key == "machine") s->machine = value;
    else if (key == "proxy") { if (!number_value(&s->proxy_use)) return false; }
    else if (key == "proxy_type") { if (!number_value(&s->proxy_type)) return false; }
    else if (key == "proxy_host") s->proxy_host = value;
    else if (key == "proxy_port") s->proxy_port = value;
    else if (key == "proxy_user") s->proxy_user = value;
    else if (key == "bandwidth") { if (!number_value(&s->bandwidth)) return false; }
    else if (key == "exclude") s->excludes.push_back(value);
    else if (key == "path") s->selection.push_back(value);
    else if (key == "local_server") s->local_server = value;
    else {
      *error = "line " + std::to_string(number) + ": unknown key '" + key + "'";
      return false;
    }
  }
  // This also runs when the file has no key line, where the default DEF passes; an empty "key ="
  // is refused.
  if (s->key != "DEF" && s->key != "NOENC" && s->key != "PRIVATE") {
    *error = "key must be DEF, NOENC or PRIVATE";
    return false;
  }
  return true;
}

std::string FormatSettings(const Settings& s) {
  std::string out = "# nimbal configuration (secrets are in the owner-only files beside it)\n";
  // Empty values are left out, so reading the text back leaves those fields at their defaults. The
  // numbers are never empty and are therefore always written.
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) out += std::string(key) + " = " + value + "\n";
  };
  put("server", s.server);
  put("port", s.port);
  put("user", s.user);
  put("key", s.key);
  put("machine", s.machine);
  put("proxy", std::to_string(s.proxy_use));
  put("proxy_type", std::to_string(s.proxy_type));
  put("proxy_host", s.proxy_host);
  put("proxy_port", s.proxy_port);
  put("proxy_user", s.proxy_user);
  put("bandwidth", std::to_string(s.bandwidth));
  for (const std::string& e : s.excludes) put("exclude", e);
  for (const std::string& p : s.selection) put("path", p);
  put("local_server", s.local_server);
  return out;
}

bool ReadPrivateFirstLine(const std::string& path, std::string* line, std::string* error) {
  // A symbolic link as the last part of the path is refused. The checks below use the open
  // descriptor, so they hold for the very file that is read, even if the path is changed
  // meanwhile.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return false;
  }
  // The mask covers every group and other bit: 0600 and 0400 pass, while 0640 leaves 040 and is
  // refused.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    *error = path + " holds a secret but others may read it: make it yours alone (chmod 600)";
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  // Without a line break, end is npos and substr takes the whole text. Blanks around the secret
  // are kept, unlike in configuration values.
  size_t end = text.find('\n');
  *line = text.substr(0, end);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Works from the deepest existing parent downwards: for /a/b/c with only /a present, /a/b is made
// with 0755 and then c with the given mode. A folder that already exists keeps its mode.
bool MakeFolders(const std::string& path, unsigned mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(path.substr(0, slash), 0755)) {
    return false;
  }
  // Another process may create the folder between stat and mkdir, so EEXIST counts as success.
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

bool WritePrivateFile(const std::string& path, const std::string& text) {
  // The temporary file lies in the target's folder, because rename replaces a file in one step
  // only within one file system. The process id keeps parallel runs off each other's file.
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only to a newly created file; this also narrows a leftover one.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from the bytes already done.
  while (ok && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents. With ok on the right-hand side, fsync and close run even after an earlier
  // failure, so the descriptor is released.
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  // unlink may overwrite errno, which the callers turn into their message.
  int saved = errno;
  unlink(tmp.c_str());
  errno = saved;
  return false;
}

// An empty file gives an empty string; nullopt means that the file could not be opened.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::string> CheckSecretText(const std::string& what, const std::string& text) {
  if (text.empty()) return what + " is empty";
  if (text.size() > 255) return what + " is longer than 255 bytes";
  // The bytes must be unsigned: where char is signed, those from 0x80 up would be negative and
  // fail the 0x20 test, refusing all non-ASCII text.
  for (unsigned char c : text) {
    // The shifted form of the line must not hold a line break or wrap past
    // 255; valid UTF-8 never has bytes above 0xF4.
    if (c < 0x20 || c == 0x7F || c > 0xF4) return what + " holds a control or invalid byte";
  }
  return std::nullopt;
}

bool AskSecret(const std::string& prompt, std::string* value) {
  return ReadTerminal(prompt, false, value);
}

bool AskLine(const std::string& prompt, std::string* value) {
  return ReadTerminal(prompt, true, value);
}

// The sign matters: 401 is a cancelled backup, -401 an unknown user name.
std::string DescribeResult(int code) {
  switch (code) {
    case 402: return "done";
    case 0: return "done";
    case 1: return "the server could not be reached";
    case 401: return "the backup was cancelled while the remaining files were re-examined";
    case -1: return "the transfer failed";
    case -7: return "a file's resumed transfer failed more than 20 times";
    case -40: return "the server named no address or port for this account";
    case -401: return "the server does not know this user name";
    case -403: return "the password is wrong";
    case -404: return "the private encryption key is wrong";
    case -405: return "the account's contents could not be transferred (network error)";
    case -406: return "there is not enough free disk space for the restore";
    case -408: return "the server did not give the versions or did not delete the files "
                      "(a backup of the account may be running)";
    case -409: return "nothing was selected for backup, or a mapped drive could not be connected";
    case -410: return "another backup of this account is in progress";
    case -412: return "not available on the server";
    case -413: return "the list of versions could not be stored";
    case -414: return "cancelled";
    case -415: return "the server reported a database error";
    case -416: return "the server could not be reached or the connection broke";
    case -418: return "nothing to send: every selected file is unchanged since the last backup";
    case -422: return "the server does not support the requested encryption";
    case -424: return "the backup was cancelled while it was prepared, or the bandwidth share is 0";
    case -426: return "everything selected is excluded by the exclusion settings";
    case -505: return "another machine is registered with this account "
                      "('nimbal login --reregister' moves the account to this machine)";
    case -506: return "the account is not activated";
    case -507: return "the account is cancelled";
    case -508: return "the server reports an error with the account";
    case -509: return "the account is in maintenance";
    case -510: return "this machine could not be registered with the account";
    case -511: return "the server is under maintenance";
    case -600: return "the drive of the restore target does not work";
    case -602: return "a restored file could not be written";
    case -1002: return "a restored file's path is longer than the system allows";
    case -12009: return "the proxy refused the credentials";
    case -12010: return "the proxy could not be reached";
    case 12006: return "the SOCKS proxy is not supported";
    case 12007: return "the proxy's authentication is not supported";
    // Codes without words keep their number, so 7 reads "failed with code 7".
    default: return "failed with code " + std::to_string(code);
  }
}

}  // namespace nimbal::cli
