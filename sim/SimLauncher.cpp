/*
 * Turns device-sim's arguments into SimDeviceSpec records and serves them. SimLauncher_ParseRun
 * first takes --netns and the command after "--" out of the arguments. SimLauncher_Parse builds
 * the specs, or SimLauncher_ParseFile does, running it once per file line. SimLauncher_ApplyRun
 * then gives TCP devices the namespace's discovery address. SimLauncher::start builds one Running
 * bundle per spec (device, node, listeners, a UsbReplugger) and wires the node's hooks to those
 * listeners through raw pointers the bundle owns. One emulated USB bus is shared by every USB
 * device and is released only after all bundles are gone.
 */
#include "SimLauncher.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <sstream>

#include "SimDiscoveryResponder.h"
#include "SimFaults.h"
#include "SimNode.h"
#include "SimPtyPort.h"
#include "SimTcpListener.h"
#include "SimUsbPort.h"
#include "aVersion.h"

namespace {

// Parses an unsigned number no larger than max. Signs and leading blanks are refused because
// strtoul would skip blanks and turn "-1" into a huge value. errno is cleared first so an ERANGE
// overflow can be told apart, and *end must be the terminator so "12x" fails. With base 0, "0x10"
// and "16" both give 16; with base 16, "DEADDEAD" gives 0xDEADDEAD. *out is left untouched on
// failure.
bool sNumber(const std::string& text, int base, unsigned long max, unsigned long* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text.c_str(), &end, base);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// Takes exactly three dot-separated decimal parts, each 0 to 255, and packs them with
// aVersion_Pack: "2.12.0" becomes aVersion_Pack(2, 12, 0). An empty part, as in "2..0", fails in
// sNumber.
bool sVersion(const std::string& text, uint32_t* packed) {
  unsigned long part[3];
  std::stringstream in(text);
  std::string piece;
  for (int i = 0; i < 3; ++i) {
    if (!std::getline(in, piece, '.') || !sNumber(piece, 10, 255, &part[i])) return false;
  }
  if (std::getline(in, piece, '.')) return false;
  *packed = aVersion_Pack(uint8_t(part[0]), uint8_t(part[1]), uint8_t(part[2]));
  return true;
}

// Splits a description line into words (no quoting: names have no spaces).
std::vector<std::string> sWords(const std::string& line) {
  std::vector<std::string> words;
  std::stringstream in(line);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

}  // namespace

// The text is built once, on the first call, into a function-local static, so the returned pointer
// stays valid for the rest of the program. The netns addresses are spliced in by literal
// concatenation, and the fault list comes from SimFaults_Usage.
const char* SimLauncher_Usage() {
  static const std::string text = std::string(
      "usage: device-sim [--netns] [DEVICE OPTIONS] [--device DEVICE OPTIONS ...] [-- COMMAND ...]\n"
      "       device-sim [--netns] -f FILE [-- COMMAND ...]\n"
      "Simulated devices of the family. Each device is served on TCP (127.0.0.1),\n"
      "a pseudo-terminal with COBS framing and/or the emulated USB bus (default: TCP\n"
      "on an ephemeral port). For each device device-sim prints \"tcp 127.0.0.1 PORT\",\n"
      "\"pty PATH\", \"usb SERIAL\", \"discovery ADDRESS\" as they apply, then\n"
      "\"device SERIAL address 0xAA model N\" and a \"module ...\" line per bus module;\n"
      "\"ready\" when all are up. It runs until interrupted.\n"
      "\n"
      "With \"-- COMMAND ...\" it runs COMMAND once the devices are up, with the USB bus\n"
      "visible to it, in a network namespace of its own (loopback only, plus the\n"
      "link to the devices with --netns) so that nothing it sends reaches the\n"
      "machine's network; the lines above go to standard error. device-sim then\n"
      "stops the devices and exits with COMMAND's status (125: device-sim failed,\n"
      "126/127: COMMAND could not be run; 128+N: COMMAND ended by signal N).\n"
      "\n"
      "  --netns               put the devices in a network namespace of their own,\n"
      "                        joined to COMMAND's by a veth pair (" SIM_NETNS_HOST_ADDRESS " there,\n"
      "                        " SIM_NETNS_DEVICE_ADDRESS " for the devices); every device served\n"
      "                        on TCP answers UDP discovery and accepts TCP on\n"
      "                        " SIM_NETNS_DEVICE_ADDRESS ". device-sim prints \"netns PID\"; without\n"
      "                        COMMAND, a program run in the network namespace of\n"
      "                        process PID (nsenter) reaches them\n"
      "  --device              start the description of a further device\n"
      "  -f, --file FILE       read the devices from FILE: one device per line, written\n"
      "                        as its options; '#' starts a comment line\n"
      "Transport, per device:\n"
      "  --tcp[=PORT]          serve on TCP port PORT of 127.0.0.1 (0 or none: ephemeral)\n"
      "  --pty                 serve on a pseudo-terminal (COBS frames)\n"
      "  --usb                 serve on the emulated USB bus (umockdev): the serial\n"
      "                        number is the serial-number string, the model the low\n"
      "                        byte of the product id; LOAD leaves the bus and comes\n"
      "                        back as the loader. device-sim also prints\n"
      "                        \"usb-env UMOCKDEV_DIR=... LD_PRELOAD=...\": a program\n"
      "                        started with that environment sees the bus\n"
      "  --discovery ADDRESS   answer UDP discovery (group 232.2.2.2, port 9888) on the\n"
      "                        interface with this IPv4 address, from that address, and\n"
      "                        accept TCP there too (same port); needs --tcp. Use only\n"
      "                        inside a network namespace made for the purpose\n"
      "  --heartbeat MS        send a heartbeat every MS milliseconds\n"
      "  --delay MS            answer every packet MS milliseconds late\n"
      "  --silent              answer nothing at all\n"
      "  --no-echo             accepted for compatibility (the device answers itself)\n"
      "Identity, for the device or, after --module, for that bus module:\n"
      "  --serial HEX          serial number (DEADDEAD: none programmed)\n"
      "  --address N           module address, even and non-zero (default 4)\n"
      "  --model N             model code (default 0x13)\n"
      "  --version X.Y.Z       firmware version (default 2.12.0)\n"
      "  --build N             firmware build number (default 1000)\n"
      "  --name TEXT           device name, up to 32 characters (default Simulated)\n"
      "  --module ADDRESS      add a module at this even address to the device's I2C bus\n"
      "                        (the device becomes a routing device); the identity and\n"
      "                        fault options that follow apply to this module\n"
      "Upgrade and streams:\n"
      "  --largest-write N     largest write announced by PREPARE (default 256)\n"
      "  --load-base HEX       load base announced by INIT (default 10000000)\n"
      "  --no-uei-data         do not offer the UEI byte form of upgrade data\n"
      "  --no-pooled           protocol features without pooled packets (bit 31)\n"
      "  --loader-no-serial    the loader enumerates as DEADDEAD\n"
      "  --stream-period MS    one stream sample per streamed value every MS ms (default 100)\n"
      "  --down MS             how long a reset or reboot keeps the device away (default 300)\n"
      "Faults, for the device or the last --module:\n"
      "  --fault NAME[=VALUE]  one of:\n") +
      SimFaults_Usage() +
      "\nExample: a routing device with three modules on its bus, and two network devices:\n"
      "  device-sim --serial 52000001 --address 2 --model 3 \\\n"
      "             --module 0x10 --serial 52000010 --module 0x12 --serial 52000012 \\\n"
      "             --module 0x20 --serial 52000020 \\\n"
      "             --device --serial 11111111 --model 13 \\\n"
      "             --device --serial 22222222 --model 13 --fault bad-sum=1\n"
      "A device on the emulated USB bus, and two network devices that answer UDP\n"
      "discovery inside namespaces, each seen by a command (the updater's\n"
      "discovery, say):\n"
      "  device-sim --usb --serial 40F5849A -- COMMAND\n"
      "  device-sim --netns --serial 11111111 --device --serial 22222222 -- COMMAND\n";
  return text.c_str();
}

bool SimLauncher_Parse(const std::vector<std::string>& args, std::vector<SimDeviceSpec>* devices,
                       std::string* error, bool* help) {
  *help = false;
  // There is always a first spec, so options before any --device describe it. current points at
  // the Config that identity, upgrade and fault options change: the device's own module, or the
  // last --module added.
  std::vector<SimDeviceSpec> out(1);
  SimModule::Config* current = &out.back().module;
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // dev is looked up anew for each argument, so after --device every transport option (--tcp,
    // --pty, --usb, --silent, --heartbeat, --delay, --discovery) applies to the new device. These
    // options never go to a bus module.
    SimDeviceSpec& dev = out.back();
    unsigned long v = 0;
    // Consumes the next argument as this option's value by advancing i; false when the option is
    // the last argument.
    auto value = [&](std::string* text) {
      if (i + 1 >= args.size()) return false;
      *text = args[++i];
      return true;
    };
    std::string t;
    if (a == "-h" || a == "--help") {
      *help = true;
      return true;
    } else if (a == "-f" || a == "--file") {
      // -f is accepted only as {"-f", FILE}; any other option beside it is refused rather than
      // merged with the file's devices.
      if (args.size() != 2 || i != 0) return fail(a + " FILE must be the only option");
      return SimLauncher_ParseFile(args[1], devices, error);
    } else if (a == "--device") {
      // current is reset at once, because emplace_back can reallocate out and the new device's
      // module is the target from now on.
      out.emplace_back();
      current = &out.back().module;
    } else if (a == "--tcp") {
      dev.tcp = true;
    } else if (a.rfind("--tcp=", 0) == 0) {
      if (!sNumber(a.substr(6), 10, 65535, &v)) return fail("bad TCP port in " + a);
      dev.tcp = true;
      dev.tcpPort = uint16_t(v);
    } else if (a == "--pty") {
      dev.pty = true;
    } else if (a == "--silent") {
      dev.silent = true;
    } else if (a == "--no-echo") {
    } else if (a == "--discovery") {
      in_addr address{};
      if (!value(&t) || inet_pton(AF_INET, t.c_str(), &address) != 1) return fail("--discovery needs an IPv4 address");
      dev.discovery = t;
    } else if (a == "--heartbeat" || a == "--delay") {
      // 3600000 ms, one hour, is the largest delay or heartbeat; the conditional expression below
      // picks which field gets it.
      if (!value(&t) || !sNumber(t, 10, 3600000, &v)) return fail(a + " needs milliseconds");
      (a == "--heartbeat" ? dev.heartbeatMs : dev.delayMs) = uint32_t(v);
    } else if (a == "--serial") {
      if (!value(&t) || !sNumber(t, 16, 0xFFFFFFFFul, &v)) return fail("--serial needs a hexadecimal number");
      current->serialNumber = uint32_t(v);
    } else if (a == "--address" || a == "--module") {
      // Base 0 takes "16", "0x10" or "020"; for both options the address must be even and between
      // 2 and 254.
      if (!value(&t) || !sNumber(t, 0, 0xFE, &v) || v == 0 || (v & 1))
        return fail(a + " needs an even address from 2 to 254");
      if (a == "--module") {
        // A new bus module gets a serial number derived from its address until a later --serial
        // changes it; for example, --module 0x12 gives 0x52000012. current is taken after
        // push_back because the push may move the vector's elements, and pointing it there sends
        // the following identity options to this module.
        SimModule::Config m;
        m.serialNumber = 0x52000000u + uint32_t(v);
        m.name = "Module";
        dev.bus.push_back(m);
        current = &dev.bus.back();
      }
      current->address = uint8_t(v);
    } else if (a == "--model") {
      if (!value(&t) || !sNumber(t, 0, 0xFF, &v)) return fail("--model needs a number 0 to 255");
      current->model = uint8_t(v);
    } else if (a == "--version") {
      if (!value(&t) || !sVersion(t, &current->version)) return fail("--version needs X.Y.Z (each 0 to 255)");
    } else if (a == "--build") {
      if (!value(&t) || !sNumber(t, 10, 0xFFFFFFFFul, &v)) return fail("--build needs a number");
      current->build = uint32_t(v);
    } else if (a == "--name") {
      if (!value(&t) || t.size() > 32) return fail("--name needs a text of up to 32 characters");
      current->name = t;
    } else if (a == "--largest-write") {
      if (!value(&t) || !sNumber(t, 0, 65535, &v)) return fail("--largest-write needs a number 0 to 65535");
      current->upgrade.largestWrite = uint16_t(v);
    } else if (a == "--load-base") {
      if (!value(&t) || !sNumber(t, 16, 0xFFFFFFFFul, &v)) return fail("--load-base needs a hexadecimal number");
      current->upgrade.loadBase = uint32_t(v);
    } else if (a == "--no-uei-data") {
      current->ueiData = false;
    } else if (a == "--no-pooled") {
      current->pooledPackets = false;
    } else if (a == "--usb") {
      // A device on USB behaves as one: LOAD makes it leave the bus.
      dev.usb = true;
      // This flag always goes to the device's own module, even after --module.
      dev.module.usb = true;
    } else if (a == "--loader-no-serial") {
      current->loaderKnowsSerial = false;
    } else if (a == "--stream-period" || a == "--down") {
      if (!value(&t) || !sNumber(t, 10, 3600000, &v)) return fail(a + " needs milliseconds");
      (a == "--down" ? current->downMs : current->streamPeriodMs) = uint32_t(v);
    } else if (a == "--fault") {
      if (!value(&t)) return fail("--fault needs a fault name");
      // SimFaults_Parse writes *error itself, so only false is returned here.
      if (!SimFaults_Parse(t, &current->faults, error)) return false;
    } else if (a.empty() || a[0] != '-') {
      return fail("unexpected argument " + a + " (see -h)");
    } else {
      return fail("unknown option " + a + " (see -h)");
    }
  }
  // The checks run only after all arguments are read, since a later --device or --module may still
  // change a device. *devices is written only once every check passes.
  for (SimDeviceSpec& dev : out) {
    // A device with no transport named is served on TCP. So a device given only --discovery passes
    // the next check, while one given --pty --discovery fails it.
    if (!dev.tcp && !dev.pty && !dev.usb) dev.tcp = true;
    if (!dev.discovery.empty() && !dev.tcp) return fail("--discovery needs --tcp");
    for (const SimModule::Config& m : dev.bus) {
      if (m.address == dev.module.address) return fail("a bus module cannot have the routing device's address");
      // The count includes m itself, so one match is normal and two mean a duplicate; modules
      // 0x10, 0x12, 0x10 give 2 for the first.
      int same = 0;
      for (const SimModule::Config& o : dev.bus) same += o.address == m.address;
      if (same > 1) return fail("two bus modules have the same address");
    }
  }
  *devices = out;
  return true;
}

// Each line is one device: it is split into words and handed to SimLauncher_Parse as that device's
// whole argument list, which is why --device and -f are refused there. Errors carry "path:line:"
// before the parser's message. -h on a line is an error, not a request for help.
bool SimLauncher_ParseFile(const std::string& path, std::vector<SimDeviceSpec>* devices, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the description file " + path;
    return false;
  }
  std::vector<SimDeviceSpec> out;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::vector<std::string> words = sWords(line);
    // words[0] is never empty because >> skips blanks, so [0] is in range. Only a first word
    // starting with '#' makes a comment line; a '#' later in a line is passed to the parser as an
    // argument.
    if (words.empty() || words[0][0] == '#') continue;
    for (const std::string& w : words) {
      if (w == "-f" || w == "--file" || w == "--device") {
        *error = path + ":" + std::to_string(number) + ": " + w + " is not allowed in a description file";
        return false;
      }
    }
    std::vector<SimDeviceSpec> one;
    bool help = false;
    if (!SimLauncher_Parse(words, &one, error, &help) || help) {
      *error = path + ":" + std::to_string(number) + ": " + (help ? "-h is not a device option" : *error);
      return false;
    }
    // Each line yields one spec, appended in file order.
    out.insert(out.end(), one.begin(), one.end());
  }
  // A file with only blanks and comments is refused.
  if (out.empty()) {
    *error = "no device in " + path;
    return false;
  }
  *devices = out;
  return true;
}

namespace {

// Takes a USB device off the bus and plugs it in again after a while, under
// the serial number it comes back with. The node asks for it on the bus's own
// thread, which must not wait for the bus: a thread of its own does it.
class UsbReplugger {
 public:
  // thread_ is the last member, so the lock, flags and port reference are all initialized before
  // run() starts on the new thread.
  explicit UsbReplugger(SimUsbPort& port) : port_(port), thread_([this] { run(); }) {}
  // Setting stop_ also ends a wait_for in run(), so destruction does not sit out a pending down
  // time, and the port is then not plugged back.
  ~UsbReplugger() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Returns without touching the port, so it can be called from the bus's thread. A request not
  // yet taken is overwritten: only the latest serial number and down time are used.
  void request(uint32_t serial, uint32_t downMs) {
    {
      std::lock_guard<std::mutex> g(lock_);
      pending_ = true;
      serial_ = serial;
      downMs_ = downMs;
    }
    wake_.notify_all();
  }

 private:
  // The lock is held except around port_.stop() and port_.start(), so request() never waits on the
  // bus. A request that arrives while the device is away sets pending_ again and is served right
  // after the device is plugged back.
  void run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
      wake_.wait(g, [&] { return stop_ || pending_; });
      if (stop_) return;
      pending_ = false;
      uint32_t serial = serial_;
      // The values are copied under the lock because request() may change them while the port is
      // being stopped.
      std::chrono::milliseconds down(downMs_);
      g.unlock();
      port_.stop();
      g.lock();
      // Away for the time asked, unless device-sim stops meanwhile.
      if (wake_.wait_for(g, down, [&] { return stop_; })) return;
      g.unlock();
      port_.start(serial);
      g.lock();
    }
  }
  SimUsbPort& port_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false, pending_ = false;
  uint32_t serial_ = 0, downMs_ = 0;
  std::thread thread_;
};

}  // namespace

// Holds everything one served device needs; the node's hooks keep raw pointers to tcp, usb and
// replug.
struct SimLauncher::Running {
  std::unique_ptr<SimDevice> device;
  std::unique_ptr<SimNode> node;
  std::unique_ptr<SimTcpListener> tcp;
  std::unique_ptr<SimPtyPort> pty;
  std::unique_ptr<SimUsbPort> usb;
  std::unique_ptr<UsbReplugger> replug;
  std::unique_ptr<SimDiscoveryResponder> discovery;
  // The node is detached before the replugger and ports its hooks point to are torn down.
  // Resetting replug joins its thread, which calls usb, so that happens before usb stops. After
  // this body the members go in reverse declaration order, so device, which the listeners and node
  // were built on, goes last.
  ~Running() {
    if (discovery) discovery->stop();
    if (node) node->detach();
    replug.reset();
    if (usb) usb->stop();
    if (pty) pty->stop();
    if (tcp) tcp->stop();
  }
};

SimLauncher::SimLauncher() = default;
SimLauncher::~SimLauncher() { stop(); }

// Bundles are destroyed from the back, in reverse start order, and the USB bus only after them,
// since the devices on it must go first. start calls this on failure to undo the devices already
// running.
void SimLauncher::stop() {
  while (!running_.empty()) running_.pop_back();
  usbBus_.reset();
}

std::string SimLauncher::usbRootDir() const { return usbBus_ ? usbBus_->rootDir() : ""; }

// Only the first "--" splits: everything after it, including another "--" or "--netns", becomes
// the command verbatim. Without "--" the command stays empty; "--" with nothing after it is an
// error. *run and *deviceArgs are set only on success.
bool SimLauncher_ParseRun(const std::vector<std::string>& args, SimRunOptions* run,
                          std::vector<std::string>* deviceArgs, std::string* error) {
  SimRunOptions r;
  std::vector<std::string> rest;
  size_t i = 0;
  for (; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--netns") r.netns = true;
    else rest.push_back(args[i]);
  }
  if (i < args.size()) {
    // The index is converted to the iterator's signed difference type.
    r.command.assign(args.begin() + long(i) + 1, args.end());
    if (r.command.empty()) {
      *error = "-- needs a command to run";
      return false;
    }
  }
  *run = r;
  *deviceArgs = rest;
  return true;
}

// Must run after SimLauncher_Parse, whose default turns a device without a transport into a TCP
// one. A device that names its own --discovery address keeps it, and pty-only or USB-only devices
// get none.
void SimLauncher_ApplyRun(const SimRunOptions& run, std::vector<SimDeviceSpec>* devices) {
  if (!run.netns) return;
  for (SimDeviceSpec& d : *devices)
    if (d.tcp && d.discovery.empty()) d.discovery = SIM_NETNS_DEVICE_ADDRESS;
}

// Devices come up in spec order, and each prints its lines as soon as it is served, so a reader
// sees "tcp ..." before "device ...". On any failure the devices already started are stopped, and
// the half-built bundle r is freed on return.
bool SimLauncher::start(const std::vector<SimDeviceSpec>& devices, FILE* out, std::string* error) {
  for (const SimDeviceSpec& spec : devices) {
    std::unique_ptr<Running> r(new Running);
    SimDevice::Config dc;
    dc.serialNumber = spec.module.serialNumber;
    dc.address = spec.module.address;
    dc.model = spec.module.model;
    dc.heartbeatMs = spec.heartbeatMs;
    r->device.reset(new SimDevice(dc));
    r->device->setReplyDelayMs(spec.delayMs);
    r->node.reset(new SimNode(spec.module));
    for (const SimModule::Config& m : spec.bus) r->node->addBusModule(m);
    char where[64];
    in_addr announced{};  // the address discovery replies name, if any
    // The text was already checked by SimLauncher_Parse; with no discovery the value stays
    // zero-initialized.
    if (!spec.discovery.empty()) inet_pton(AF_INET, spec.discovery.c_str(), &announced);
    if (spec.tcp) {
      r->tcp.reset(new SimTcpListener(*r->device));
      if (!r->tcp->start(spec.tcpPort, announced.s_addr)) {
        *error = "cannot listen on TCP port " + std::to_string(spec.tcpPort);
        stop();
        return false;
      }
      fprintf(out, "tcp 127.0.0.1 %u\n", r->tcp->port());
    }
    if (spec.pty) {
      r->pty.reset(new SimPtyPort(*r->device));
      if (!r->pty->start()) {
        *error = "cannot open a pseudo-terminal";
        stop();
        return false;
      }
      fprintf(out, "pty %s\n", r->pty->path().c_str());
    }
    if (spec.usb) {
      // The bus is created with the first USB device and shared by the later ones. ok() is checked
      // after the port is constructed, so the message tells a missing preload library apart from a
      // failed plug.
      if (!usbBus_) usbBus_.reset(new SimUsbBus);
      r->usb.reset(new SimUsbPort(*r->device, *usbBus_));
      if (!usbBus_->ok() || !r->usb->start()) {
        *error = usbBus_->ok() ? "cannot plug the device into the emulated USB bus"
                               : "the emulated USB bus needs umockdev's preload library (run under umockdev-wrapper)";
        stop();
        return false;
      }
      // The replugger exists only for USB devices, so the USB parts of the hooks below are set
      // only then.
      r->replug.reset(new UsbReplugger(*r->usb));
      fprintf(out, "usb %08X\n", spec.module.serialNumber);
    }
    SimNode::Hooks hooks;
    SimTcpListener* tcp = r->tcp.get();
    SimUsbPort* usb = r->usb.get();
    UsbReplugger* replug = r->replug.get();
    // A USB device that resets or reboots leaves the bus and comes back as
    // itself, as the real one does; over TCP the connection closes.
    uint32_t usbSerial = spec.module.serialNumber;
    uint32_t usbDownMs = spec.module.downMs;
    if (tcp || replug) {
      // dropLink is set only when there is something to drop, so a pty-only device gets no hook.
      // The lambda copies the pointers and values, since the locals are gone by the time the node
      // calls it; a USB device comes back under its own serial number after downMs.
      hooks.dropLink = [tcp, replug, usbSerial, usbDownMs] {
        if (tcp) tcp->dropConnection();
        if (replug) replug->request(usbSerial, usbDownMs);
      };
    }
    if (tcp || usb) {
      // refuseConnections makes TCP refuse new clients and marks the USB device as in use.
      hooks.refuseConnections = [tcp, usb] {
        if (tcp) tcp->refuseConnections();
        if (usb) usb->setInUse(true);
      };
    }
    // Unlike dropLink, reenumerate lets the node choose the serial number and down time the device
    // comes back with.
    if (replug) hooks.reenumerate = [replug](uint32_t serial, uint32_t downMs) { replug->request(serial, downMs); };
    r->node->attach(*r->device, hooks);
    // The node keeps a device with the in-use fault silent by itself.
    if (spec.silent) r->device->setSilent(true);
    if (!spec.discovery.empty()) {
      SimDiscoveryIdentity id;
      id.module = spec.module.address;
      // r->tcp is set here, because SimLauncher_Parse refuses --discovery without TCP and
      // SimLauncher_ApplyRun adds discovery only to TCP devices.
      id.tcpPort = r->tcp->port();
      id.serialNumber = spec.module.serialNumber;
      id.model = spec.module.model;
      r->discovery.reset(new SimDiscoveryResponder);
      if (!r->discovery->start(id, announced.s_addr)) {
        *error = "cannot answer discovery on " + spec.discovery;
        stop();
        return false;
      }
      fprintf(out, "discovery %s\n", spec.discovery.c_str());
    }
    // where holds the longest line, with an eight-digit serial and a three-digit model, well
    // inside 64 bytes.
    snprintf(where, sizeof where, "device %08X address 0x%02X model %u\n", spec.module.serialNumber,
             spec.module.address, spec.module.model);
    fputs(where, out);
    for (const SimModule::Config& m : spec.bus)
      fprintf(out, "module %08X address 0x%02X model %u\n", m.serialNumber, m.address, m.model);
    running_.push_back(std::move(r));
  }
  // Printed once, after all devices, with this process's own LD_PRELOAD, so a program started with
  // it loads the same preload library and sees the bus.
  if (usbBus_) {
    const char* preload = getenv("LD_PRELOAD");
    fprintf(out, "usb-env UMOCKDEV_DIR=%s LD_PRELOAD=%s\n", usbBus_->rootDir().c_str(), preload ? preload : "");
  }
  fputs("ready\n", out);
  // Flushed so a reader on a pipe sees "ready" at once rather than when the buffer fills.
  fflush(out);
  return true;
}
