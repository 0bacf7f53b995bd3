// Recovery of a 512 KiB image through the simulated LPC boot loader on a
// pseudo-terminal, paced at 115200 baud (every byte in either direction costs
// its ten bit times): identification, unlock, erase, the UU-encoded writes
// with their checksums, the copies to flash, the read-back check and the
// start, as the recovery procedure does them. The baseline is the line-time
// minimum of what actually crossed the wire, counted by the simulated chip in
// both directions: the protocol is strictly question and answer (echo off),
// so the two directions never overlap and the minimum is their sum. Prints
// the ratio of the wall time to it per round, and the median. Options: a
// number of rounds (1), --kib N for a smaller image, --no-pin, and --log for
// the ISP client's diagnostic lines on standard error.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "BirdFile.h"
#include "BirdWriter.h"
#include "Log.h"
#include "SimLpcIsp.h"
#include "UpdaterRecovery.h"

namespace {

const unsigned kBaud = 115200;

double sNow() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

class QuietDisplay : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { errors += text; }
  std::string errors;
};

}  // namespace

int main(int argc, char** argv) {
  bool pin = true;
  int rounds = 1;
  size_t imageBytes = 512 * 1024;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-pin") pin = false;
    else if (a == "--kib" && i + 1 < argc) imageBytes = size_t(atoi(argv[++i])) * 1024;
    else if (a == "--log") {
      Log::SetOutput(stderr);
      Log::ActivatePackage(DEBUG_NXPSerial | DEBUG_NXPSerial_SR);
    }
    else rounds = atoi(a.c_str());
  }
  if (imageBytes == 0 || imageBytes > 512 * 1024) return 1;
  if (rounds < 1) return 1;
  if (pin) pin = Bench_PinToCpu0("bench_lpc_recovery");

  char dir[] = "/tmp/bench_lpc_recovery.XXXXXX";
  if (!mkdtemp(dir)) {
    perror("bench_lpc_recovery: mkdtemp");
    return 1;
  }
  std::string path = std::string(dir) + "/image.bird";
  std::vector<uint8_t> code = BirdWriter::Pattern(imageBytes, 5);
  BirdWriter::PatchLpcVectorChecksum(code);  // or recovery refuses the image
  BirdWriter writer;
  writer.AddFirmware(0, code);
  writer.AddInfo(77, "1.2.3", 0x00C0FFEE, "VT-LPC");
  aErr written = writer.WriteFile(path);
  BirdFile image(path.c_str());
  unlink(path.c_str());
  rmdir(dir);
  if (written != aErrNone) {
    fprintf(stderr, "bench_lpc_recovery: cannot write the image\n");
    return 1;
  }

  printf("%zu KiB image at %u baud, %s\n", imageBytes / 1024, kBaud, pin ? "pinned to CPU 0" : "not pinned");
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    SimLpcIspConfig config;
    config.pace = true;
    SimLpcIsp chip(config);
    if (!chip.start()) {
      fprintf(stderr, "bench_lpc_recovery: cannot open a pseudo-terminal\n");
      return 1;
    }
    std::string port = chip.path();
    QuietDisplay display;
    double start = sNow();
    Fingerprint fingerprint;
    bool ok = _get_fingerprint_lpc(port, kRecoveryIdentifyBaud, fingerprint) &&
              _recover_firmware_lpc(display, image, port, kBaud, fingerprint);
    double wall = sNow() - start;
    uint64_t in = chip.bytesFromHost(), out = chip.bytesToHost();
    std::vector<uint8_t> flash = chip.flash();
    chip.stop();
    if (!ok) {
      fprintf(stderr, "bench_lpc_recovery: recovery failed: %s\n", display.errors.c_str());
      return 1;
    }
    if (!std::equal(code.begin(), code.end(), flash.begin())) {
      fprintf(stderr, "bench_lpc_recovery: the flash does not hold the image\n");
      return 1;
    }
    double line = double(in + out) * 10 / kBaud;
    ratios.push_back(wall / line);
    printf("round %d: %.1f s; %llu bytes to the chip, %llu from it: line time %.1f s; ratio %.3fx\n", r + 1, wall,
           (unsigned long long)in, (unsigned long long)out, line, wall / line);
  }
  std::sort(ratios.begin(), ratios.end());
  printf("%-52s median %.3fx  range %.3fx .. %.3fx  (%d rounds)\n", "LPC recovery: wall time / line-time minimum",
         ratios[ratios.size() / 2], ratios.front(), ratios.back(), rounds);
  return 0;
}
