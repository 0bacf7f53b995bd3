#include "NetNamespace.h"

#include <unistd.h>

#include <cstdlib>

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
