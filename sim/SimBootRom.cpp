/*
 * Turns the boot-ROM command line into the settings of one of two simulated chips and runs it: an
 * LPC ISP boot loader on a pseudo-terminal, or an i.MX chip whose boot ROM answers on USB HID or a
 * pseudo-terminal. parse must come before start, which reads only what parse stored in Impl. For
 * the i.MX chip, start also runs a thread that polls the chip's stage every 50 ms and prints a
 * line when it changes. stop takes things down in order (watcher, chip, bus, then the ISP, whose
 * flash it may save) and can run again, as the destructor does, since each step checks or empties
 * what it frees.
 */
#include "SimBootRom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <atomic>
#include <thread>

#include "SimImxChip.h"
#include "SimLpcIsp.h"
#include "SimUsbBus.h"
#include "aVersion.h"

namespace {

// One to eight hexadecimal digits, so the value always fits 32 bits; signs, spaces and a "0x"
// prefix are refused, e.g. "40F5849A" gives 0x40F5849A and "0x1F" fails.
bool sHex(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  *out = uint32_t(strtoul(text.c_str(), nullptr, 16));
  return true;
}

// At most ten digits keeps strtoull from overflowing before the bound is tested: "4294967296"
// passes the length test and is then refused by a max of 0xFFFFFFFF.
bool sDecimal(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = static_cast<unsigned long>(v);
  return true;
}


// Four hexadecimal words separated by commas.
bool sWords(const std::string& v, int count, uint32_t* out) {
  // Each word but the last must end at a comma and the last must not: with count 4, "1,2,3,4"
  // passes, "1,2,3" fails on the third word and "1,2,3,4,5" on the fourth. With no comma after it,
  // the last word's substr takes the rest of the text.
  size_t at = 0;
  for (int w = 0; w < count; ++w) {
    size_t comma = v.find(',', at);
    if ((w < count - 1) != (comma != std::string::npos) || !sHex(v.substr(at, comma - at), &out[w])) return false;
    at = comma + 1;
  }
  return true;
}

}  // namespace

bool SimBootRom_Wanted(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "--lpc-isp" || args[0] == "--imx-rom");
}

const char* SimBootRom_Usage() {
  return "Boot ROM mode (the chip's firmware does not run; only its boot ROM answers):\n"
         "  device-sim --lpc-isp [OPTIONS] [-- COMMAND ...]\n"
         "                        an LPC17xx ISP boot loader on a pseudo-terminal; prints\n"
         "                        \"lpc-isp PATH\" and \"ready\"\n"
         "  --id W0,W1,W2,W3      the chip's serial number words (hexadecimal)\n"
         "  --part-id N           part identifier (decimal, default 637615927: LPC1768)\n"
         "  --boot-version X.Y    boot code version (default 8.4)\n"
         "  --pace                bytes cross the line no faster than the locked-on speed\n"
         "  --flash-out FILE      write the 512 KB flash to FILE when stopped\n"
         "  --fault NAME          no-sync, bad-sum-once (one RESEND), crp (code read\n"
         "                        protection), refuse-copy=N (the n-th copy answers BUSY),\n"
         "                        silent-after=N (no answer after n data lines),\n"
         "                        stuck-byte=HEXADDRESS (that flash byte stays erased),\n"
         "                        chatter (no-sync, CR LF every 100 ms), chatter-after=N\n"
         "                        (silent-after=N, CR LF every 100 ms), bad-id (the serial\n"
         "                        number words are not numbers)\n"
         "  device-sim --imx-rom [OPTIONS] [-- COMMAND ...]\n"
         "                        an i.MX boot ROM (Serial Download Protocol) on USB HID\n"
         "                        1fc9:0130 on the emulated USB bus; prints \"imx-rom hid\n"
         "                        1fc9:0130\" (or \"imx-rom pty PATH\"), \"usb-env ...\" and\n"
         "                        \"ready\". A loader it is given and told to start comes\n"
         "                        up on the emulated USB bus as a device of the family;\n"
         "                        the firmware that loader takes runs after REBOOT\n"
         "  --pty                 the boot ROM on a pseudo-terminal instead of USB HID\n"
         "  --serial HEX          the device's serial number (default 40F5849A)\n"
         "  --loader-no-serial    the recovery loader enumerates as DEADDEAD\n"
         "  --model N             model code (default 0x13)\n"
         "  --id W0,W1,W2,W3      the 128-bit identifier the loader reports, in the order\n"
         "                        the updater prints it (hexadecimal)\n"
         "  --uid LOW,HIGH        the unique-id fuse words the boot ROM reads back\n"
         "  --down MS             start-up time of the loader and the firmware (default 300)\n"
         "  --rom-delay MS        the boot ROM's HID device appears this long after start\n"
         "                        and after each reset into the ROM (default 0)\n"
         "  --fault NAME          no-status (no answer to ERROR_STATUS), data-phase-report\n"
         "                        (a report in the middle of WRITE_FILE data),\n"
         "                        no-completion (no WRITE_FILE completion word)\n";
}

// imx picks which half is used: lpc, flashOut and isp for the LPC chip; imxConfig, bus, chip and
// the watcher for the i.MX one. watching is atomic because the watcher thread reads it while stop
// clears it.
struct SimBootRom::Impl {
  bool imx = false;
  SimLpcIspConfig lpc;
  std::string flashOut;
  std::unique_ptr<SimLpcIsp> isp;
  SimImxConfig imxConfig;
  std::unique_ptr<SimUsbBus> bus;
  std::unique_ptr<SimImxChip> chip;
  std::atomic<bool> watching{false};
  std::thread watcher;
};

SimBootRom::SimBootRom() : impl(new Impl) {}
SimBootRom::~SimBootRom() {
  // Any error from stop, such as a failed flash file write, is dropped here; call stop first to
  // see it.
  std::string ignored;
  stop(&ignored);
}

bool SimBootRom::needsUsb() const { return impl->imx; }

bool SimBootRom::parse(const std::vector<std::string>& args, std::string* error) {
  auto fail = [error](const std::string& why) {
    *error = why;
    return false;
  };
  if (!SimBootRom_Wanted(args)) return fail("--lpc-isp or --imx-rom must come first");
  impl->imx = args[0] == "--imx-rom";
  // The default serial is set before the loop so --serial can replace it; it is set in LPC mode
  // too, where start never reads it.
  SimModule::Config& dev = impl->imxConfig.device;
  dev.serialNumber = 0x40F5849A;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v = i + 1 < args.size() ? args[i + 1] : std::string();
    unsigned long n = 0;
    // Flag options match only in their own mode: "--pace" under --imx-rom falls through, takes the
    // next argument as a value and ends as an unknown option, or as needing a value when last.
    if (a == "--pace" && !impl->imx) {
      impl->lpc.pace = true;
      continue;
    }
    if (a == "--pty" && impl->imx) {
      impl->imxConfig.hid = false;
      continue;
    }
    if (a == "--loader-no-serial" && impl->imx) {
      dev.loaderKnowsSerial = false;
      continue;
    }
    if (i + 1 >= args.size()) return fail(a + " needs a value (or is unknown; see -h)");
    ++i;
    if (a == "--fault") {
      std::string why;
      bool ok = impl->imx ? SimSdpRom_ParseFault(v, &impl->imxConfig.rom, &why)
                          : SimLpcIsp_ParseFault(v, &impl->lpc, &why);
      if (!ok) return fail(why);
    } else if (a == "--id") {
      uint32_t w[4];
      if (!sWords(v, 4, w)) return fail("--id needs four hexadecimal words separated by commas");
      // For example --id A,B,C,D gives the i.MX chip chipId {D,C,B,A} and the LPC chip serial
      // {A,B,C,D}.
      for (int k = 0; k < 4; ++k) {
        if (impl->imx)
          dev.chipId[k] = w[3 - k];  // the loader reports sub-index k, printed as word 3 - k
        else
          impl->lpc.serial[k] = w[k];
      }
    } else if (!impl->imx && a == "--part-id") {
      if (!sDecimal(v, 0xFFFFFFFFul, &n)) return fail("--part-id needs a decimal number");
      impl->lpc.partId = uint32_t(n);
    } else if (!impl->imx && a == "--boot-version") {
      // "8.4" gives major 8 and minor 4; "8" fails for want of a dot, "8.4.1" because "4.1" is not
      // all digits, and "256.0" on the 255 bound.
      size_t dot = v.find('.');
      unsigned long minor = 0;
      if (dot == std::string::npos || !sDecimal(v.substr(0, dot), 255, &n) || !sDecimal(v.substr(dot + 1), 255, &minor))
        return fail("--boot-version needs X.Y (each 0 to 255)");
      impl->lpc.bootMajor = uint8_t(n);
      impl->lpc.bootMinor = uint8_t(minor);
    } else if (!impl->imx && a == "--flash-out") {
      impl->flashOut = v;
    } else if (impl->imx && a == "--serial") {
      if (!sHex(v, &dev.serialNumber)) return fail("--serial needs a hexadecimal number");
    } else if (impl->imx && a == "--model") {
      if (!sDecimal(v, 255, &n)) return fail("--model needs a number 0 to 255");
      dev.model = uint8_t(n);
    } else if (impl->imx && a == "--uid") {
      if (!sWords(v, 2, impl->imxConfig.rom.uniqueId)) return fail("--uid needs two hexadecimal words separated by a comma");
    } else if (impl->imx && a == "--down") {
      if (!sDecimal(v, 3600000, &n)) return fail("--down needs milliseconds");
      dev.downMs = uint32_t(n);
    } else if (impl->imx && a == "--rom-delay") {
      if (!sDecimal(v, 3600000, &n)) return fail("--rom-delay needs milliseconds");
      impl->imxConfig.romDelayMs = uint32_t(n);
    } else {
      return fail("unknown boot ROM option " + a + " (see -h)");
    }
  }
  return true;
}

bool SimBootRom::start(FILE* out, std::string* error) {
  if (!impl->imx) {
    impl->isp.reset(new SimLpcIsp(impl->lpc));
    if (!impl->isp->start()) {
      *error = "cannot open a pseudo-terminal";
      return false;
    }
    fprintf(out, "lpc-isp %s\nready\n", impl->isp->path().c_str());
    fflush(out);
    return true;
  }
  impl->bus.reset(new SimUsbBus);
  if (!impl->bus->ok()) {
    *error = "the emulated USB bus needs umockdev's preload library (run under umockdev-wrapper)";
    return false;
  }
  impl->chip.reset(new SimImxChip(impl->imxConfig, *impl->bus));
  if (!impl->chip->start(error)) return false;
  if (impl->imxConfig.hid)
    fprintf(out, "imx-rom hid 1fc9:0130\n");
  else
    fprintf(out, "imx-rom pty %s\n", impl->chip->path().c_str());
  fprintf(out, "device %08X\n", impl->imxConfig.device.serialNumber);
  const char* preload = getenv("LD_PRELOAD");
  fprintf(out, "usb-env UMOCKDEV_DIR=%s LD_PRELOAD=%s\nready\n", impl->bus->rootDir().c_str(), preload ? preload : "");
  fflush(out);
  // Tell whoever watches what the device turned into.
  impl->watching = true;
  // The thread captures raw pointers and a copy of the device settings rather than impl itself;
  // they stay valid because stop joins the thread before resetting the chip, and the destructor
  // calls stop before Impl is freed. out must stay open until then.
  SimImxChip* chip = impl->chip.get();
  const SimModule::Config dev = impl->imxConfig.device;
  Impl* d = impl.get();
  impl->watcher = std::thread([d, chip, dev, out] {
    // last starts at kRom, so the initial ROM stage is never printed; the first line is the first
    // change.
    SimImxChip::Stage last = SimImxChip::kRom;
    while (d->watching) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      SimImxChip::Stage now = chip->stage();
      if (now == last) continue;
      uint32_t version = 0, build = 0;
      std::string name;
      // A loader or firmware stage is announced only once running() gives its details; until then
      // last keeps its old value, so the next poll retries. A return to the ROM is announced at
      // once.
      if (now != SimImxChip::kRom && !chip->running(&version, &build, &name)) continue;
      last = now;
      if (now == SimImxChip::kRom) {
        fprintf(out, "imx rom\n");
      } else if (now == SimImxChip::kLoader) {
        // With --loader-no-serial the loader line shows 0xDEADDEAD instead of the serial, as the
        // usage text says.
        fprintf(out, "imx loader %08X\n", dev.loaderKnowsSerial ? dev.serialNumber : 0xDEADDEADu);
      } else {
        char text[32];
        aVersion_ParseString(version, text, sizeof text);
        fprintf(out, "imx firmware %08X %s %u %s\n", dev.serialNumber, text, unsigned(build), name.c_str());
      }
      fflush(out);
    }
  });
  return true;
}

bool SimBootRom::stop(std::string* error) {
  if (impl->watcher.joinable()) {
    impl->watching = false;
    impl->watcher.join();
  }
  if (impl->chip) {
    impl->chip->stop();
    impl->chip.reset();
  }
  impl->bus.reset();
  // Past this point only the LPC chip remains; i.MX mode, or a second call, ends here.
  if (!impl->isp) return true;
  impl->isp->stop();
  // Moving the ISP out leaves impl->isp empty, so a later stop returns at the check above and the
  // file is written once; the ISP is destroyed when this function returns.
  std::unique_ptr<SimLpcIsp> isp = std::move(impl->isp);
  if (impl->flashOut.empty()) return true;
  std::vector<uint8_t> flash = isp->flash();
  std::ofstream out(impl->flashOut, std::ios::binary);
  out.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
  // The stream's state covers both a failed open and a failed write, so either reports "cannot
  // write FILE".
  if (!out) {
    *error = "cannot write " + impl->flashOut;
    return false;
  }
  return true;
}
