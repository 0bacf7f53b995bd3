// Runs the simulated devices of device-sim: reads their description from
// command-line options or a description file, serves each on its transports
// (TCP on loopback, a pseudo-terminal with COBS frames), optionally answers
// UDP discovery, and prints where each listens.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimModule.h"

struct SimDeviceSpec {
  SimModule::Config module;             // the module at the end of the link
  std::vector<SimModule::Config> bus;   // modules on its I2C bus (a routing device)
  bool tcp = false;
  uint16_t tcpPort = 0;                 // 0: an ephemeral port
  bool pty = false;
  uint32_t heartbeatMs = 0;
  uint32_t delayMs = 0;
  bool silent = false;
  std::string discovery;                // IPv4 address of the interface to answer discovery on
};

// The usage text, fault options included.
const char* SimLauncher_Usage();

// Parses the options of device-sim (argv[0] excluded) into device specs.
// False with *error set on bad input; *help set for -h/--help.
bool SimLauncher_Parse(const std::vector<std::string>& args, std::vector<SimDeviceSpec>* devices,
                       std::string* error, bool* help);
// A description file: one device per line, written as the options of one
// device; blank lines and lines starting with '#' are skipped.
bool SimLauncher_ParseFile(const std::string& path, std::vector<SimDeviceSpec>* devices, std::string* error);

class SimLauncher {
 public:
  SimLauncher();
  ~SimLauncher();
  SimLauncher(const SimLauncher&) = delete;
  SimLauncher& operator=(const SimLauncher&) = delete;

  // Starts every device and prints, per device, "tcp 127.0.0.1 PORT",
  // "pty PATH", "discovery ADDRESS" as they apply, then
  // "device SERIAL address 0xAA model N" and one "module ..." line per bus
  // module; "ready" after the last device. False with *error set when a
  // device cannot be served (everything started is stopped again).
  bool start(const std::vector<SimDeviceSpec>& devices, FILE* out, std::string* error);
  void stop();

 private:
  struct Running;
  std::vector<std::unique_ptr<Running>> running_;
};
