// device-sim's boot-ROM mode: a chip whose firmware does not run, answering
// only through its boot ROM. "device-sim --lpc-isp [OPTIONS]" serves the LPC
// ISP boot loader on a pseudo-terminal and prints "lpc-isp PATH";
// "device-sim --imx-rom [OPTIONS]" serves an i.MX boot ROM on USB HID (on
// the emulated USB bus) or a pseudo-terminal, whose recovery loader and then
// firmware come up on the emulated USB bus. Then "ready"; it runs until
// interrupted (or runs a command, as device-sim does with devices).
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// True when args ask for a boot ROM (their first word is --lpc-isp or --imx-rom).
bool SimBootRom_Wanted(const std::vector<std::string>& args);
// The usage lines of the boot-ROM options.
const char* SimBootRom_Usage();

class SimBootRom {
 public:
  SimBootRom();
  ~SimBootRom();
  SimBootRom(const SimBootRom&) = delete;
  SimBootRom& operator=(const SimBootRom&) = delete;

  // Reads the options (the first is --lpc-isp or --imx-rom); false with
  // *error set on bad input.
  bool parse(const std::vector<std::string>& args, std::string* error);
  // Whether the chip needs the emulated USB bus (the i.MX device does).
  bool needsUsb() const;
  // Starts the chip and prints where it listens, then "ready"; the i.MX
  // device then prints a line each time it changes stage ("imx loader
  // SERIAL", "imx firmware SERIAL VERSION BUILD NAME", "imx rom"). False with
  // *error set when it cannot be served.
  bool start(FILE* out, std::string* error);
  // Stops it (and writes the flash file the options asked for); false with
  // *error set when that fails.
  bool stop(std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};
