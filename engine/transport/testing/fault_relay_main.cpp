// nimbal-fault-relay: the fault-injecting relay as a program, for scripts.
//
//   nimbal-fault-relay TARGET_HOST TARGET_PORT [--listen PORT]
//       [--cut to-server|to-client BYTES reset|close|stall]
//       [--refuse-ms MS] [--control]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections and
// relays until SIGINT or SIGTERM. --cut applies to the first connection,
// --refuse-ms refuses connections for that long after the start.
//
// With --control the relay also takes commands on standard input, one a
// line, and answers each with one line on standard output, so that a script
// can break connections at moments of its choosing; the end of standard
// input stops the relay:
//
//   next to-server|to-client BYTES reset|close|stall   arm the next connection
//   live to-server|to-client BYTES reset|close|stall   every open connection,
//                                                      counted from now
//   release                                            stalled connections go on
//   refuse on|off                                      refuse new connections
//   stats                                              "connections N open N
//                                                      to-server N to-client N"
//
// Answers are "ok" (for live: "ok N", the connections it applied to) or
// "error TEXT".
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "engine/transport/testing/fault_relay.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fputs(
      "usage: nimbal-fault-relay TARGET_HOST TARGET_PORT [--listen PORT]\n"
      "       [--cut to-server|to-client BYTES reset|close|stall] [--refuse-ms MS]\n"
      "       [--control]\n",
      stderr);
  return 2;
}

bool ParseNumber(const char* text, long long max, long long* out) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

using nimbal::transport::testing::FaultRelay;

// "to-server|to-client BYTES reset|close|stall" as a fault.
bool ParseFault(const std::string& dir, const std::string& bytes, const std::string& action,
                FaultRelay::Fault* f) {
  long long count = 0;
  if (dir == "to-server") {
    f->direction = FaultRelay::kToServer;
  } else if (dir == "to-client") {
    f->direction = FaultRelay::kToClient;
  } else {
    return false;
  }
  if (!ParseNumber(bytes.c_str(), INT64_MAX, &count)) return false;
  f->after_bytes = count;
  if (action == "reset") {
    f->action = FaultRelay::kReset;
  } else if (action == "close") {
    f->action = FaultRelay::kClose;
  } else if (action == "stall") {
    f->action = FaultRelay::kStall;
  } else {
    return false;
  }
  return true;
}

// One command of --control; the answer line without its line feed.
std::string Control(FaultRelay& relay, const std::string& line) {
  std::istringstream in(line);
  std::string verb, a, b, c, extra;
  in >> verb >> a >> b >> c >> extra;
  FaultRelay::Fault f;
  if ((verb == "next" || verb == "live") && extra.empty() && ParseFault(a, b, c, &f)) {
    if (verb == "next") {
      relay.CutNextConnection(f);
      return "ok";
    }
    return "ok " + std::to_string(relay.CutLive(f));
  }
  if (verb == "release" && a.empty()) {
    relay.Release();
    return "ok";
  }
  if (verb == "refuse" && (a == "on" || a == "off") && b.empty()) {
    relay.SetRefusing(a == "on");
    return "ok";
  }
  if (verb == "stats" && a.empty()) {
    return "connections " + std::to_string(relay.connections()) + " open " +
           std::to_string(relay.open_connections()) + " to-server " +
           std::to_string(relay.forwarded(FaultRelay::kToServer)) + " to-client " +
           std::to_string(relay.forwarded(FaultRelay::kToClient));
  }
  return "error unknown command: " + line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  bool control = false;
  long long target_port = 0, listen_port = 0, refuse_ms = 0;
  if (!ParseNumber(argv[2], 65535, &target_port)) return Usage();
  std::optional<FaultRelay::Fault> fault;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 65535, &listen_port)) return Usage();
    } else if (std::strcmp(argv[i], "--refuse-ms") == 0 && i + 1 < argc) {
      if (!ParseNumber(argv[++i], 24LL * 3600 * 1000, &refuse_ms)) return Usage();
    } else if (std::strcmp(argv[i], "--cut") == 0 && i + 3 < argc) {
      FaultRelay::Fault f;
      if (!ParseFault(argv[i + 1], argv[i + 2], argv[i + 3], &f)) return Usage();
      i += 3;
      fault = f;
    } else if (std::strcmp(argv[i], "--control") == 0) {
      control = true;
    } else {
      return Usage();
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  try {
    FaultRelay relay(argv[1], static_cast<uint16_t>(target_port),
                     static_cast<uint16_t>(listen_port));
    if (fault) relay.CutNextConnection(*fault);
    if (refuse_ms > 0) relay.SetRefusing(true);
    std::printf("listening on 127.0.0.1:%u\n", relay.port());
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    std::string pending;
    while (!g_stop) {
      if (control) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
          char buf[4096];
          ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
          if (n <= 0) break;
          pending.append(buf, static_cast<size_t>(n));
          for (size_t at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
            std::string line = pending.substr(0, at);
            pending.erase(0, at + 1);
            std::printf("%s\n", Control(relay, line).c_str());
            std::fflush(stdout);
          }
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (refuse_ms > 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(refuse_ms)) {
        relay.SetRefusing(false);
        refuse_ms = 0;
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbal-fault-relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
