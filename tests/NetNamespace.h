// Network safety of the tests that send or answer UDP discovery.
//
// A test executable named test_net_* runs, as a whole, in a network namespace
// of its own with only loopback: ctest starts it through netns/netns-run.sh,
// and its main (netns/NetNsMain.cpp) refuses to run tests anywhere else. Where
// a test wants answers it makes a nested namespace for the answering side
// (SimNetnsThread) and joins the two with a veth pair (SimNetns_AddVeth).
#pragma once
#include <cstdint>
#include <string>

#include "SimNetns.h"

// True when this process runs in a network namespace other than the one
// netns-run.sh was started in. *why says what is missing otherwise.
bool NetNs_Isolated(std::string* why);

// Makes the addresses of prefix (say "10.9.9.0/24") reachable through a veth
// pair to peer, which drops whatever comes for them: a connect to such an
// address gets no answer at all, as to a device that is switched off.
// hostAddress/peerAddress name the veth ends' own addresses ("10.80.0.1/24").
bool NetNs_RouteIntoSilence(SimNetnsThread& peer, const std::string& prefix, const std::string& hostAddress,
                            const std::string& peerAddress, std::string* why);
// True once a TCP connect from this namespace to address:port (dotted, host
// order port) is under way (SYN sent, no answer yet), within timeoutMs.
bool NetNs_WaitForPendingConnect(const std::string& address, uint16_t port, int timeoutMs);
