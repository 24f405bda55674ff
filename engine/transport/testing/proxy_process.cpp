/*
 * Runs proxy programs as child processes and hands them out once their port accepts connections.
 * Each start function gives StartListening a callback that launches its program on a given port;
 * StartListening picks the port, launches, waits for an answer there and checks that the child
 * still runs. The resulting ChildProcess belongs to the ProxyProcess, so the program lives as long
 * as that object.
 */
#include "engine/transport/testing/proxy_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <stdexcept>

#include "engine/transport/testing/scripted_peer.h"

namespace nimbal::transport::testing {
namespace {

constexpr int kStartAttempts = 5;

// Starts a program on a port picked just before; another process may grab
// the port in between, so a start that never listens is tried again.
template <typename Launch>
std::unique_ptr<ChildProcess> StartListening(uint16_t* port, Launch launch) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    *port = PickFreeLoopbackPort();
    // A failed attempt destroys this object at the end of the pass, which ends and reaps the child
    // before the next port is tried.
    auto process = launch(*port);
    // A program that lost the port to another process exits on its own.
    if (WaitUntilListening(*port) && process->Running()) return process;
  }
  throw std::runtime_error("proxy program did not start listening");
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  // The array is built before fork, so the child allocates nothing between fork and execv; its
  // pointers lead into argv's strings.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  // The pid is forgotten once reaped, because the system may give it to another process, which the
  // destructor would then signal.
  pid_ = -1;
  return false;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

ProxyProcess ProxyProcess::StartHttp(const std::string& folder, uint16_t target_port) {
  ProxyProcess proxy;
  proxy.process_ = StartListening(&proxy.port_, [&](uint16_t port) {
    std::string config = folder + "/tinyproxy.conf";
    std::ofstream out(config, std::ios::trunc);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 30\n"
        << "MaxClients 10\n"
        << "ConnectPort " << target_port << "\n"
        << "LogFile \"" << folder << "/tinyproxy.log\"\n"
        << "LogLevel Info\n";
    // Closing flushes the file before the program is launched to read it.
    out.close();
    // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and SIGTERM reaches
    // it.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config});
  });
  return proxy;
}

ProxyProcess ProxyProcess::StartSocks5(const std::string& user_name, const std::string& password) {
  ProxyProcess proxy;
  proxy.process_ = StartListening(&proxy.port_, [&](uint16_t port) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                  std::to_string(port)};
    if (!user_name.empty()) {
      argv.insert(argv.end(), {"-u", user_name, "-P", password});
    }
    return std::make_unique<ChildProcess>(argv);
  });
  return proxy;
}

}  // namespace nimbal::transport::testing
