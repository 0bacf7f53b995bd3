#include "NetNamespace.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Subprocess.h"

namespace {

std::string sNamespaceOf(const char* path) {
  char link[128];
  ssize_t n = readlink(path, link, sizeof link - 1);
  if (n <= 0) return "";
  return std::string(link, size_t(n));
}

}  // namespace

bool NetNs_Isolated(std::string* why) {
  const char* host = getenv("VT_HOST_NETNS");
  if (!host || !*host) {
    *why = "not started through netns-run.sh (VT_HOST_NETNS is not set)";
    return false;
  }
  std::string own = sNamespaceOf("/proc/thread-self/ns/net");
  if (own.empty()) {
    *why = "cannot tell which network namespace this is";
    return false;
  }
  if (own == host) {
    *why = "still in the network namespace netns-run.sh was started in";
    return false;
  }
  return true;
}

bool NetNs_RouteIntoSilence(SimNetnsThread& peer, const std::string& prefix, const std::string& hostAddress,
                            const std::string& peerAddress, std::string* why) {
  if (!SimNetns_AddVeth(peer, "vtsil0", hostAddress, "vtsil1", peerAddress, why)) return false;
  std::string gateway = peerAddress.substr(0, peerAddress.find('/'));
  // The peer does not forward (a new namespace never does) and owns none of
  // the prefix's addresses: it drops the packets without a word.
  RunResult r = RunProgram({"/bin/sh", "-c", "ip route add \"$0\" via \"$1\"", prefix, gateway}, 10000);
  if (r.status != 0) {
    *why = "cannot route " + prefix + " via " + gateway + ": " + r.err;
    return false;
  }
  return true;
}

bool NetNs_WaitForPendingConnect(const std::string& address, uint16_t port, int timeoutMs) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  // /proc/net/tcp writes the remote end as the address word in hexadecimal
  // (as the kernel holds it) and the port; state 02 is SYN_SENT.
  char remote[32];
  snprintf(remote, sizeof remote, "%08X:%04X", unsigned(a.s_addr), unsigned(port));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      char local[64], rem[64], state[8];
      unsigned slot = 0;
      if (sscanf(line.c_str(), " %u: %63s %63s %7s", &slot, local, rem, state) != 4) continue;
      if (remote == std::string(rem) && std::string(state) == "02") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}
