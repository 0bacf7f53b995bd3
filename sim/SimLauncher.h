// Runs the simulated devices of device-sim: reads their description from
// command-line options or a description file, serves each on its transports
// (TCP on loopback, a pseudo-terminal with COBS frames, the emulated USB bus),
// optionally answers UDP discovery, and prints where each listens.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "SimDevice.h"
#include "SimModule.h"
#include "SimUsbBus.h"

struct SimDeviceSpec {
  SimModule::Config module;             // the module at the end of the link
  std::vector<SimModule::Config> bus;   // modules on its I2C bus (a routing device)
  bool tcp = false;
  uint16_t tcpPort = 0;                 // 0: an ephemeral port
  bool pty = false;
  bool usb = false;                     // on the emulated USB bus (umockdev)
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
// What device-sim does besides serving the devices: run a command with them
// visible, and/or put them in a network namespace of their own.
struct SimRunOptions {
  bool netns = false;                // --netns
  std::vector<std::string> command;  // after "--"; empty: serve until interrupted
};
// The address of the host's end of the veth pair that --netns makes, and of
// the devices' end (where they answer discovery and accept TCP).
#define SIM_NETNS_HOST_ADDRESS "10.77.0.1"
#define SIM_NETNS_DEVICE_ADDRESS "10.77.0.2"
#define SIM_NETNS_PREFIX "/24"

// Takes the run options out of device-sim's arguments: everything after the
// first "--" is the command, "--netns" before it is a run option; the rest
// (*deviceArgs) describes the devices. With --netns every device served on
// TCP answers discovery on SIM_NETNS_DEVICE_ADDRESS unless it names another
// address (done by SimLauncher_ApplyRun). False with *error set on bad input.
bool SimLauncher_ParseRun(const std::vector<std::string>& args, SimRunOptions* run,
                          std::vector<std::string>* deviceArgs, std::string* error);
void SimLauncher_ApplyRun(const SimRunOptions& run, std::vector<SimDeviceSpec>* devices);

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
  // "pty PATH", "usb SERIAL", "discovery ADDRESS" as they apply, then
  // "device SERIAL address 0xAA model N" and one "module ..." line per bus
  // module; after the last device "usb-env UMOCKDEV_DIR=... LD_PRELOAD=..."
  // when devices are on the emulated USB bus, then "ready". False with *error set when a
  // device cannot be served (everything started is stopped again).
  bool start(const std::vector<SimDeviceSpec>& devices, FILE* out, std::string* error);
  void stop();
  // The emulated USB bus's folder (see SimUsbBus::rootDir), empty when no
  // device is on USB.
  std::string usbRootDir() const;

 private:
  struct Running;
  std::unique_ptr<SimUsbBus> usbBus_;  // outlives the devices on it
  std::vector<std::unique_ptr<Running>> running_;
};
