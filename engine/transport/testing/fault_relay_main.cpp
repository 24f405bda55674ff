// nimbal-fault-relay: the fault-injecting relay as a program, for scripts.
//
//   nimbal-fault-relay TARGET_HOST TARGET_PORT [--listen PORT]
//       [--cut to-server|to-client BYTES reset|close|stall]
//       [--refuse-ms MS]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections and
// relays until SIGINT or SIGTERM. --cut applies to the first connection,
// --refuse-ms refuses connections for that long after the start.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "engine/transport/testing/fault_relay.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
  std::fputs(
      "usage: nimbal-fault-relay TARGET_HOST TARGET_PORT [--listen PORT]\n"
      "       [--cut to-server|to-client BYTES reset|close|stall] [--refuse-ms MS]\n",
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

}  // namespace

int main(int argc, char** argv) {
  using nimbal::transport::testing::FaultRelay;
  if (argc < 3) return Usage();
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
      std::string dir = argv[++i];
      long long bytes = 0;
      if (dir == "to-server") {
        f.direction = FaultRelay::kToServer;
      } else if (dir == "to-client") {
        f.direction = FaultRelay::kToClient;
      } else {
        return Usage();
      }
      if (!ParseNumber(argv[++i], INT64_MAX, &bytes)) return Usage();
      f.after_bytes = bytes;
      std::string action = argv[++i];
      if (action == "reset") {
        f.action = FaultRelay::kReset;
      } else if (action == "close") {
        f.action = FaultRelay::kClose;
      } else if (action == "stall") {
        f.action = FaultRelay::kStall;
      } else {
        return Usage();
      }
      fault = f;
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
    while (!g_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
