// main() of the test executables named test_net_*: they send or answer UDP
// discovery, so they run tests only inside a network namespace of their own
// (ctest starts them through netns-run.sh). Started any other way they run
// nothing and exit with 77, which ctest counts as skipped. Listing the tests
// is harmless and always allowed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "NetNamespace.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  if (!::testing::GTEST_FLAG(list_tests) && !NetNs_Isolated(&why)) {
    fprintf(stderr, "%s: not run: it needs a network namespace of its own (%s); "
                    "run it through tests/netns/netns-run.sh, as ctest does\n",
            argv[0], why.c_str());
    return 77;
  }
  return RUN_ALL_TESTS();
}
