#!/bin/sh
# netns-run.sh COMMAND [ARGS...]
#
# Runs COMMAND in a network namespace of its own in which only the loopback
# interface exists (and is up): whatever it sends, UDP discovery's multicast
# included, stays inside. ctest starts every test executable named test_net_*
# through this script (tests/CMakeLists.txt); such a test adds a veth pair to a
# nested namespace when it wants answers (tests/NetNamespace.h).
#
# The command never runs on the machine's own network: when no namespace can be
# made it is not run at all and the status is 77, which ctest reports as a
# skipped test. Only listing a test executable's tests (--gtest_list_tests, as
# ctest does while it builds) runs outside, since that runs no test.
#
# VT_HOST_NETNS tells the command which namespace it must not be in; the test
# executables' main refuses to run tests when it is in that one.
set -u
if [ $# -eq 0 ]; then
  echo "usage: netns-run.sh COMMAND [ARGS...]" >&2
  exit 2
fi
host=$(readlink /proc/self/ns/net 2>/dev/null) || host=unknown
inner='ip link set lo up || { echo "netns-run: cannot bring the loopback interface up" >&2; exit 77; }
[ "$(readlink /proc/self/ns/net)" != "$VT_HOST_NETNS" ] || exit 77
exec "$@"'
export VT_HOST_NETNS="$host"
if unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c "$inner" sh "$@"
fi
# Without the privilege, a user namespace may still allow a network namespace.
if unshare --map-root-user --net true 2>/dev/null; then
  exec unshare --map-root-user --net -- sh -c "$inner" sh "$@"
fi
for last in "$@"; do :; done
if [ "$last" = "--gtest_list_tests" ]; then
  exec "$@"
fi
echo "netns-run: cannot make a network namespace here (unshare --net failed); not running $1" >&2
exit 77
