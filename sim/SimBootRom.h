// device-sim's boot-ROM mode: a chip whose firmware does not run, answering
// only through its boot ROM. "device-sim --lpc-isp [OPTIONS]" serves the LPC
// ISP boot loader on a pseudo-terminal and prints "lpc-isp PATH", then
// "ready"; it runs until interrupted.
#pragma once
#include <csignal>
#include <string>
#include <vector>

// True when args ask for a boot ROM (their first word is --lpc-isp).
bool SimBootRom_Wanted(const std::vector<std::string>& args);
// The usage lines of the boot-ROM options.
const char* SimBootRom_Usage();
// Runs the boot ROM until SIGINT or SIGTERM (blocked by the caller and
// passed in signals); the exit status.
int SimBootRom_Run(const std::vector<std::string>& args, const sigset_t* signals);
