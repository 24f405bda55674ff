// nimbal init: the account, its secrets and the server's certificate, checked
// with a log-in before anything is stored. With --local it first creates a
// reference server on loopback with an account and starts it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "tools/nimbal/engine_run.h"
#include "tools/nimbal/verbs.h"

namespace nimbal::cli {
namespace {

// Holds what the command line gave. An empty text or a bandwidth of -1 means the option was not
// given, and RunInit then keeps the configured value.
struct InitOptions {
  std::string server;
  std::string port;
  std::string user;
  std::string password_file;
  bool password_stdin = false;
  std::string ca;
  std::string key;
  std::string key_file;
  std::string proxy;
  std::string proxy_password_file;
  std::vector<std::string> paths;
  std::vector<std::string> excludes;
  int bandwidth = -1;
  bool local = false;
  bool no_check = false;
};

// Draws one byte at a time and maps it to a letter by its remainder.
std::string RandomText(size_t length, const char* alphabet) {
  std::string out;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t n = std::strlen(alphabet);
  while (fd >= 0 && out.size() < length) {
    unsigned char b;
    if (read(fd, &b, 1) != 1) break;
    // Bytes above the largest multiple of n are thrown away. With ten digits 256 % 10 is 6, so 250
    // to 255 are refused and each digit stands for exactly 25 byte values.
    if (b >= 256 - 256 % n) continue;  // no bias towards the first letters
    out.push_back(alphabet[b % n]);
  }
  if (fd >= 0) close(fd);
  return out;
}

// Runs a program with arguments and optional standard input; its output
// goes to our standard error. Returns its exit status (or -1).
int RunTool(const std::vector<std::string>& args, const std::string& input = "") {
  int in_pipe[2];
  // O_CLOEXEC closes the child's spare pipe ends at execv. If the write end stayed open there, the
  // program would hold its own input open and never see its end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(2, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  if (!input.empty()) (void)!write(in_pipe[1], input.data(), input.size());
  // Closing the last write end is what gives the program the end of its input; it must come before
  // waitpid, or both sides could wait for each other.
  close(in_pipe[1]);
  int status = 0;
  // A failed fork is caught only here, after both pipe ends have been closed.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed again so that the server can bind the port itself. Returns ""
// on failure.
std::string FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  std::string port;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = std::to_string(ntohs(addr.sin_port));
  }
  if (fd >= 0) close(fd);
  return port;
}

bool ServerRunning(const std::string& dir) {
  std::optional<std::string> pid_text = ReadWholeFile(dir + "/server.pid");
  if (!pid_text) return false;
  pid_t pid = static_cast<pid_t>(std::atol(pid_text->c_str()));
  // Signal 0 delivers nothing and only tests whether the process exists and may be signalled.
  if (pid <= 0 || kill(pid, 0) != 0) return false;
  // The pid file may outlive its server and the number may have gone to another process, so the
  // command line must name nimbal-server too.
  std::optional<std::string> cmdline = ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline && cmdline->find("nimbal-server") != std::string::npos;
}

// Starts `nimbal-server run DIR` in a session of its own, its log appended
// to DIR/server.log, and waits until it listens.
bool StartServer(const Context& context, const std::string& dir, std::string* error) {
  std::string program = context.ProgramPath("nimbal-server");
  std::string log = dir + "/server.log";
  int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    *error = "cannot open " + log + ": " + std::strerror(errno);
    return false;
  }
  // The log is appended to, so its present end is remembered; otherwise the "listening on" of an
  // earlier start would pass for this one's.
  off_t start = lseek(log_fd, 0, SEEK_END);
  std::string run = "run";
  std::string dir_arg = dir;
  std::vector<char*> argv = {program.data(), run.data(), dir_arg.data(), nullptr};
  // The pid of the server is known only to the middle process, and this pipe carries it back.
  int pid_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
    close(log_fd);
    *error = std::string("cannot start nimbal-server: ") + std::strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The new session has no controlling terminal, so Ctrl+C or closing the terminal does not end
    // the server.
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // The server is nobody's child: the middle process tells its pid and ends.
    pid_t server_pid = fork();
    // This branch also runs when the second fork failed; it then sends -1, which the reader
    // refuses.
    if (server_pid != 0) {
      (void)!write(pid_pipe[1], &server_pid, sizeof(server_pid));
      _exit(0);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(log_fd);
  // Without this the read below would never end if the middle process died before writing.
  close(pid_pipe[1]);
  pid_t server_pid = -1;
  if (pid < 0 || read(pid_pipe[0], &server_pid, sizeof(server_pid)) != sizeof(server_pid) ||
      server_pid <= 0) {
    close(pid_pipe[0]);
    *error = std::string("cannot start nimbal-server: ") + std::strerror(errno);
    return false;
  }
  close(pid_pipe[0]);
  // Collects the middle process, which would otherwise remain as a zombie.
  waitpid(pid, nullptr, 0);
  if (!WritePrivateFile(dir + "/server.pid", std::to_string(server_pid) + "\n")) {
    *error = "cannot write " + dir + "/server.pid";
    return false;
  }
  // 200 rounds of 50 ms give the server about ten seconds.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::optional<std::string> text = ReadWholeFile(log);
    if (!text || text->size() <= static_cast<size_t>(start)) continue;
    std::string fresh = text->substr(static_cast<size_t>(start));
    if (fresh.find("listening on") != std::string::npos) return true;
    // The log is searched before this test, so the message of a server that has ended can include
    // what it wrote.
    if (kill(server_pid, 0) != 0) {
      *error = "nimbal-server did not start: " + fresh;
      return false;
    }
  }
  *error = "nimbal-server did not start listening; see " + log;
  return false;
}

// Creates (once) and starts the reference server of this user, with the
// account of the configuration. Fills server, port and the CA file.
int SetUpLocalServer(Context& context, InitOptions& o) {
  std::string dir = context.data_dir() + "/server";
  std::string server = context.ProgramPath("nimbal-server");
  if (access(server.c_str(), X_OK) != 0) {
    Complain(server + " is not installed");
    return kExitFailed;
  }
  if (!MakeFolders(context.data_dir(), 0700)) {
    Complain("cannot create " + context.data_dir());
    return kExitFailed;
  }
  // The presence of rootcert.pem tells whether the server was created before. If it was, neither
  // init nor the writing of server.conf is repeated.
  bool fresh = access((dir + "/rootcert.pem").c_str(), F_OK) != 0;
  if (fresh) {
    if (RunTool({server, "init", dir}) != 0) {
      Complain("nimbal-server init " + dir + " failed");
      return kExitFailed;
    }
    std::string port = o.port.empty() ? FreeLoopbackPort() : o.port;
    if (port.empty() || !WritePrivateFile(dir + "/server.conf", "listen = 127.0.0.1:" + port + "\n")) {
      Complain("cannot write " + dir + "/server.conf");
      return kExitFailed;
    }
  }
  std::optional<std::string> conf = ReadWholeFile(dir + "/server.conf");
  size_t at = conf ? conf->find("127.0.0.1:") : std::string::npos;
  if (at == std::string::npos) {
    Complain(dir + "/server.conf names no loopback address");
    return kExitFailed;
  }
  o.server = "127.0.0.1";
  o.port = std::to_string(std::atoi(conf->c_str() + at + 10));
  o.ca = dir + "/rootcert.pem";
  if (o.user.empty()) {
    const char* u = std::getenv("USER");
    o.user = u != nullptr && u[0] != '\0' ? u : "nimbal";
  }
  // The order is the password given on the command's input, then the stored one, then a random
  // one. A repeated init thus keeps the password it has.
  if (context.secrets.password.empty()) {
    std::string ignored;
    (void)ReadPrivateFirstLine(context.config_dir() + "/" + kPasswordFile,
                               &context.secrets.password, &ignored);
  }
  if (context.secrets.password.empty()) {
    context.secrets.password =
        RandomText(24, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
  }
  // The password travels on standard input, never on a command line.
  std::string input = context.secrets.password + "\n";
  // A new server has no accounts, so adding comes first; an older one most likely knows the user,
  // so changing the password does. If the guess is wrong, the other command is tried, and only the
  // failure of both is an error.
  const char* first = fresh ? "add" : "passwd";
  const char* second = fresh ? "passwd" : "add";
  if (RunTool({server, "account", first, dir, o.user}, input) != 0 &&
      RunTool({server, "account", second, dir, o.user}, input) != 0) {
    Complain("cannot create the account " + o.user + " on the local server");
    return kExitFailed;
  }
  // Changes only the settings in memory; they are written when RunInit reaches its end.
  context.settings.local_server = dir;
  if (!ServerRunning(dir)) {
    std::string error;
    if (!StartServer(context, dir, &error)) {
      Complain(error);
      return kExitFailed;
    }
  }
  std::cout << "Local server: " << dir << " (127.0.0.1:" << o.port << ", log " << dir
            << "/server.log)\n";
  return kExitOk;
}

// A file goes before standard input, and the terminal is asked only if neither is given and value
// is still empty. All three ways end in the same CheckSecretText.
bool ReadSecretOption(const std::string& what, const std::string& file, bool from_stdin,
                      std::string* value) {
  std::string error;
  if (!file.empty()) {
    if (!ReadPrivateFirstLine(file, value, &error)) {
      Complain(error);
      return false;
    }
  } else if (from_stdin) {
    std::getline(std::cin, *value);
    // Input with CR LF line ends would otherwise leave a carriage return in the password.
    if (!value->empty() && value->back() == '\r') value->pop_back();
  } else if (value->empty() && !AskSecret(what + ": ", value)) {
    Complain("no " + what + " given and no terminal to ask on: use --password-file or "
             "--password-stdin");
    return false;
  }
  if (std::optional<std::string> bad = CheckSecretText(what, *value)) {
    Complain(*bad);
    return false;
  }
  return true;
}

// "http://[user@]host:port" or "socks5://[user@]host:port".
bool ParseProxy(const std::string& url, Settings* s) {
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    s->proxy_type = 1;
    rest = url.substr(7);
  } else if (url.rfind("socks5://", 0) == 0) {
    s->proxy_type = 2;
    rest = url.substr(9);
  } else {
    return false;
  }
  // The last "@" is the border, so a user name may contain one itself.
  size_t at = rest.rfind('@');
  s->proxy_user = at == std::string::npos ? "" : rest.substr(0, at);
  std::string host_port = at == std::string::npos ? rest : rest.substr(at + 1);
  if (!host_port.empty() && host_port.back() == '/') host_port.pop_back();
  size_t colon = host_port.rfind(':');
  // Refuses a text without a port and one without a host, such as ":1080".
  if (colon == std::string::npos || colon == 0) return false;
  s->proxy_host = host_port.substr(0, colon);
  s->proxy_port = host_port.substr(colon + 1);
  s->proxy_use = 1;
  return !s->proxy_port.empty() &&
         s->proxy_port.find_first_not_of("0123456789") == std::string::npos;
}

// Merges the stored settings with the options, checks each value, tries a log-in unless told not
// to, and saves at the end. Wrong or missing input returns kExitUsage; a failed write, server
// start or log-in returns kExitFailed.
int RunInit(Context& context, InitOptions o) {
  // Start from what is configured, so a second init changes only what it names.
  if (std::optional<std::string> text = ReadWholeFile(context.ConfigFile())) {
    std::string ignored;
    (void)ParseSettings(*text, &context.settings, &ignored);
  }
  Settings& s = context.settings;
  // Read before the local server is set up, since that step gives the account this password.
  if (o.password_stdin || !o.password_file.empty()) {
    if (!ReadSecretOption("password", o.password_file, o.password_stdin,
                          &context.secrets.password)) {
      return kExitUsage;
    }
  }
  if (o.local) {
    // Fills in server, port, user and certificate in o, so the lines below treat them like options
    // the user typed.
    if (int status = SetUpLocalServer(context, o); status != kExitOk) return status;
  }
  if (!o.server.empty()) s.server = o.server;
  if (!o.port.empty()) s.port = o.port;
  if (!o.user.empty()) s.user = o.user;
  // Asks only for what neither the options nor the stored settings supplied.
  auto ask = [](const std::string& what, std::string* value) {
    if (!value->empty()) return true;
    if (AskLine(what + ": ", value) && !value->empty()) return true;
    Complain("no " + what + " given (--" + what + ")");
    return false;
  };
  if (!ask("server", &s.server) || !ask("port", &s.port) || !ask("user", &s.user)) {
    return kExitUsage;
  }
  if (s.server.size() > 19) {
    Complain("the server name is longer than 19 characters; give its address instead");
    return kExitUsage;
  }
  if (s.port.find_first_not_of("0123456789") != std::string::npos || s.port.size() > 5) {
    Complain("the port must be a number");
    return kExitUsage;
  }
  if (std::optional<std::string> bad = CheckSecretText("user name", s.user)) {
    Complain(*bad);
    return kExitUsage;
  }
  // Reached with no password from an option or the local setup. The stored one is tried next, and
  // the terminal is the last resort.
  if (context.secrets.password.empty()) {
    std::string stored;
    std::string ignored;
    if (ReadPrivateFirstLine(context.config_dir() + "/" + kPasswordFile, &stored, &ignored)) {
      context.secrets.password = stored;
    } else if (!ReadSecretOption("password", "", false, &context.secrets.password)) {
      return kExitUsage;
    }
  }
  if (!o.key_file.empty()) {
    std::string error;
    if (!ReadPrivateFirstLine(o.key_file, &context.secrets.private_key, &error)) {
      Complain(error);
      return kExitUsage;
    }
    if (std::optional<std::string> bad = CheckSecretText("private key", context.secrets.private_key)) {
      Complain(*bad);
      return kExitUsage;
    }
    // The settings get only this marker; the key itself stays with the secrets and is saved apart
    // from them.
    s.key = "PRIVATE";
  } else if (!o.key.empty()) {
    if (o.key != "DEF" && o.key != "NOENC") {
      Complain("--key takes DEF or NOENC; a private key is read from a file with --key-file");
      return kExitUsage;
    }
    // An accepted name replaces the marker PRIVATE too, so this is how a user leaves a private key
    // behind.
    s.key = o.key;
  } else if (s.key == "PRIVATE") {
    // No key option was given but a private key is in use: it must be loaded again, because the
    // log-in and the save below both need it.
    std::string error;
    if (!ReadPrivateFirstLine(context.config_dir() + "/" + kPrivateKeyFile,
                              &context.secrets.private_key, &error)) {
      Complain(error);
      return kExitUsage;
    }
  }
  if (!o.proxy.empty()) {
    // "none" clears every proxy field and the password, so nothing of the old proxy reaches the
    // engine's input.
    if (o.proxy == "none") {
      s.proxy_use = 0;
      s.proxy_type = 0;
      s.proxy_host = s.proxy_port = s.proxy_user = "";
      context.secrets.proxy_password.clear();
    } else if (!ParseProxy(o.proxy, &s)) {
      Complain("--proxy takes http://[user@]host:port, socks5://[user@]host:port or none");
      return kExitUsage;
    }
  }
  if (!o.proxy_password_file.empty()) {
    std::string error;
    if (!ReadPrivateFirstLine(o.proxy_password_file, &context.secrets.proxy_password, &error)) {
      Complain(error);
      return kExitUsage;
    }
  }
  if (o.bandwidth >= 0) s.bandwidth = o.bandwidth;
  // Paths are added to the stored selection, and made absolute because a later backup may start
  // from another folder.
  for (const std::string& p : o.paths) s.selection.push_back(AbsoluteHostPath(p));
  for (const std::string& e : o.excludes) s.excludes.push_back(e);
  // Made up once and then kept, so a second init does not give this computer a new number.
  if (s.machine.empty()) s.machine = RandomText(18, "0123456789");
  if (!MakeFolders(context.data_dir(), 0700)) {
    Complain("cannot create " + context.data_dir());
    return kExitFailed;
  }
  if (!o.ca.empty()) {
    std::optional<std::string> pem = ReadWholeFile(o.ca);
    // Looks only for the PEM header; the certificate itself is not parsed here.
    if (!pem || pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      Complain(o.ca + " is not a PEM certificate");
      return kExitUsage;
    }
    // Must come before the log-in, because the engine runs with data_dir as its program folder.
    if (!WritePrivateFile(context.data_dir() + "/rootcert.pem", *pem)) {
      Complain("cannot write " + context.data_dir() + "/rootcert.pem");
      return kExitFailed;
    }
  }

  if (!o.no_check) {
    std::string error;
    // Belongs to this block, so the folder and any input left in it are gone before anything is
    // saved.
    std::optional<ExchangeFolder> exchange = ExchangeFolder::Create(context, &error);
    if (!exchange) {
      Complain(error);
      return kExitFailed;
    }
    // The connection check logs in fully (the log-in command only asks for
    // the account's address and never sends the password).
    std::optional<long long> code = RunAccountCommand(context, *exchange, 9, {});
    if (!code) return kExitFailed;
    // 0 is success; any other code ends the command before the secrets and settings are saved.
    if (*code != 0) {
      Complain("log-in to " + s.server + ":" + s.port + " as " + s.user + " failed: " +
               DescribeResult(static_cast<int>(*code)) + "; nothing was stored");
      return kExitFailed;
    }
  }
  std::string error;
  // The chain stops at the first failure. The settings come last, so they are not written if one
  // of the secrets could not be.
  if (!context.SaveSecret(kPasswordFile, context.secrets.password, &error) ||
      !context.SaveSecret(kPrivateKeyFile, s.key == "PRIVATE" ? context.secrets.private_key : "",
                          &error) ||
      !context.SaveSecret(kProxyPasswordFile, context.secrets.proxy_password, &error) ||
      !context.SaveSettings(&error)) {
    Complain(error);
    return kExitFailed;
  }
  std::cout << "Configured " << s.user << " at " << s.server << ":" << s.port
            << (o.no_check ? " (not checked)" : " (log-in checked)") << "\n"
            << "Configuration: " << context.ConfigFile() << "\n"
            << "Data and logs: " << context.data_dir() << "\n";
  return kExitOk;
}

}  // namespace

void AddInitVerb(CLI::App& app, VerbAction* chosen) {
  // Shared because the parser fills the options, and the callback reads them, after this function
  // has returned.
  auto o = std::make_shared<InitOptions>();
  CLI::App* verb = app.add_subcommand("init", "Configure the account (checked with a log-in)");
  verb->add_option("--server", o->server, "Server host name or address");
  verb->add_option("--port", o->port, "Server port");
  verb->add_option("--user", o->user, "Account user name");
  verb->add_option("--password-file", o->password_file,
                   "Read the password from the first line of FILE (must be private to you)");
  verb->add_flag("--password-stdin", o->password_stdin,
                 "Read the password from the first line of standard input");
  verb->add_option("--ca", o->ca, "The server's CA certificate (rootcert.pem)");
  verb->add_option("--key", o->key, "Encryption: DEF (the service's key) or NOENC");
  verb->add_option("--key-file", o->key_file,
                   "Use the private encryption key in the first line of FILE");
  verb->add_option("--proxy", o->proxy,
                   "http://[user@]host:port, socks5://[user@]host:port, or none");
  verb->add_option("--proxy-password-file", o->proxy_password_file,
                   "Read the proxy password from FILE (must be private to you)");
  verb->add_option("--path", o->paths, "Add a path to the stored backup selection");
  verb->add_option("--exclude", o->excludes,
                   "Exclude a name pattern (*.tmp) or an absolute path prefix");
  // With the range 1 to 100 the parser can never produce -1, which stays free to mean "not given".
  verb->add_option("--bandwidth", o->bandwidth, "Share of the bandwidth in percent")
      ->check(CLI::Range(1, 100));
  verb->add_flag("--local", o->local,
                 "Create and start a reference server on loopback with this account");
  verb->add_flag("--no-check", o->no_check, "Store the settings without logging in");
  verb->get_option("--password-stdin")->excludes("--password-file");
  verb->get_option("--key")->excludes("--key-file");
  // Parsing only chooses the action; the caller runs it later with a Context. RunInit takes the
  // options by value, so it can fill in its own copy.
  verb->callback([o, chosen] { *chosen = [o](Context& c) { return RunInit(c, *o); }; });
}

// For verbs that need a stored configuration: the reason is printed here, so on false the caller
// has only to return.
bool LoadOrComplain(Context& context) {
  std::string error;
  if (context.Load(&error)) return true;
  Complain(error);
  return false;
}

}  // namespace nimbal::cli
