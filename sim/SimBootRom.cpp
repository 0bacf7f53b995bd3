#include "SimBootRom.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "SimLpcIsp.h"

namespace {

bool sHex(const std::string& text, uint32_t* out) {
  if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  *out = uint32_t(strtoul(text.c_str(), nullptr, 16));
  return true;
}

bool sDecimal(const std::string& text, unsigned long max, unsigned long* out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = static_cast<unsigned long>(v);
  return true;
}

}  // namespace

bool SimBootRom_Wanted(const std::vector<std::string>& args) { return !args.empty() && args[0] == "--lpc-isp"; }

const char* SimBootRom_Usage() {
  return "Boot ROM mode (the chip's firmware does not run; only its boot ROM answers):\n"
         "  device-sim --lpc-isp [OPTIONS]\n"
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
         "                        stuck-byte=HEXADDRESS (that flash byte stays erased)\n";
}

int SimBootRom_Run(const std::vector<std::string>& args, const sigset_t* signals) {
  SimLpcIspConfig config;
  std::string flashOut;
  auto fail = [](const std::string& why) {
    fprintf(stderr, "device-sim: %s\n", why.c_str());
    return 1;
  };
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v = i + 1 < args.size() ? args[i + 1] : std::string();
    unsigned long n = 0;
    if (a == "--pace") {
      config.pace = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail(a + " needs a value (or is unknown; see -h)");
    ++i;
    if (a == "--id") {
      size_t at = 0;
      for (int w = 0; w < 4; ++w) {
        size_t comma = v.find(',', at);
        if ((w < 3) != (comma != std::string::npos) || !sHex(v.substr(at, comma - at), &config.serial[w]))
          return fail("--id needs four hexadecimal words separated by commas");
        at = comma + 1;
      }
    } else if (a == "--part-id") {
      if (!sDecimal(v, 0xFFFFFFFFul, &n)) return fail("--part-id needs a decimal number");
      config.partId = uint32_t(n);
    } else if (a == "--boot-version") {
      size_t dot = v.find('.');
      unsigned long minor = 0;
      if (dot == std::string::npos || !sDecimal(v.substr(0, dot), 255, &n) || !sDecimal(v.substr(dot + 1), 255, &minor))
        return fail("--boot-version needs X.Y (each 0 to 255)");
      config.bootMajor = uint8_t(n);
      config.bootMinor = uint8_t(minor);
    } else if (a == "--flash-out") {
      flashOut = v;
    } else if (a == "--fault") {
      std::string why;
      if (!SimLpcIsp_ParseFault(v, &config, &why)) return fail(why);
    } else {
      return fail("unknown boot ROM option " + a + " (see -h)");
    }
  }
  SimLpcIsp isp(config);
  if (!isp.start()) return fail("cannot open a pseudo-terminal");
  printf("lpc-isp %s\nready\n", isp.path().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(signals, &sig);
  isp.stop();
  if (!flashOut.empty()) {
    std::vector<uint8_t> flash = isp.flash();
    std::ofstream out(flashOut, std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash.data()), std::streamsize(flash.size()));
    if (!out) return fail("cannot write " + flashOut);
  }
  return 0;
}
