// Network safety of the tests that send or answer UDP discovery.
//
// A test executable named test_net_* runs, as a whole, in a network namespace
// of its own with only loopback: ctest starts it through netns/netns-run.sh,
// and its main (netns/NetNsMain.cpp) refuses to run tests anywhere else. Where
// a test wants answers it makes a nested namespace for the answering side
// (SimNetnsThread) and joins the two with a veth pair (SimNetns_AddVeth).
#pragma once
#include <string>

#include "SimNetns.h"

// True when this process runs in a network namespace other than the one
// netns-run.sh was started in. *why says what is missing otherwise.
bool NetNs_Isolated(std::string* why);
