// Recovery through the processor's boot ROM, and chip fingerprints.
#include "UpdaterRecovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "HID_SDPLoader.h"
#include "Interrupt.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerial.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader_unix.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterLock.h"
#include "UpdaterUpdate.h"
#include "aText.h"
#include "aTime.h"
#include "vtusb.h"

using Torvelin::Vantorium::Module;
using Torvelin::Vantorium::SystemClass;

namespace {

using L = UpdaterDisplayInterface;

const uint32_t kFlashEnd = 0x80000;
// While in ISP the boot loader shows its own vectors at the start of flash
// instead of what was programmed there: the check leaves them out.
const uint32_t kBootVectorBytes = 64;

// One copy of a chunk into flash, as sent: where, how many code bytes, and
// the copy size the chunk was padded to.
struct Chunk {
  uint32_t flash;
  const unsigned char* code;
  unsigned length;
  unsigned copy;
};

// The firmware blocks the LPC procedure writes: those before the first block
// of 4 code bytes (which ends the list). Each must be programmable: a code
// length that is a multiple of 4, an address that is a multiple of 256 and a
// padded end inside the flash; no two may share an address (the flash would
// hold neither), and together they must hold something to program (else the
// chip would be left erased). Checked before the flash is erased.
bool _lpc_blocks(const BirdFile& image, std::vector<BirdBlock>* blocks, std::string* why) {
  if (!image.CheckFirmwareOverlap(why)) return false;
  for (const BirdBlock& b : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    if (b.length < BIRD_ADDRESS_SIZE) {
      *why = "a firmware block is too short to hold its address";
      return false;
    }
    unsigned k = b.length - BIRD_ADDRESS_SIZE;
    if (k == 4) break;
    char text[160];
    if (k % 4) {
      snprintf(text, sizeof text, "the firmware block at 0x%08X has %u code bytes, not a multiple of 4", b.address, k);
    } else if (b.address % 256) {
      snprintf(text, sizeof text, "the firmware block at 0x%08X does not start on a 256-byte boundary", b.address);
    } else if (uint64_t(b.address) + k > kFlashEnd ||
               (k && uint64_t(b.address) + (k / 4096) * 4096 + (k % 4096 ? NXPSerialClass::CopyLength(k % 4096) : 0) >
                         kFlashEnd)) {
      snprintf(text, sizeof text, "the firmware block at 0x%08X (%u bytes) does not fit in the 512 KB flash",
               b.address, k);
    } else {
      blocks->push_back(b);
      continue;
    }
    *why = text;
    return false;
  }
  uint64_t bytes = 0;
  for (const BirdBlock& b : *blocks) bytes += b.length - BIRD_ADDRESS_SIZE;
  if (bytes == 0) {
    *why = "the image holds no firmware to program";
    return false;
  }
  return true;
}

// An LPC17xx boot ROM starts the firmware only when the first eight vector
// words (little-endian) sum to zero. The flash will hold the blocks' bytes
// and 0xFF elsewhere; when a block reaches into the vector table, its sum is
// checked before anything is erased. After descrambling, a wrong sum means
// the image was scrambled for another chip, or is damaged.
bool _lpc_vectors_ok(const std::vector<BirdBlock>& blocks, uint32_t* sum) {
  uint8_t table[32];
  memset(table, 0xFF, sizeof table);
  bool covered = false;
  for (const BirdBlock& b : blocks) {
    const unsigned k = b.length - BIRD_ADDRESS_SIZE;
    for (unsigned i = 0; i < k && uint64_t(b.address) + i < sizeof table; ++i) {
      table[b.address + i] = b.data[BIRD_ADDRESS_SIZE + i];
      covered = true;
    }
  }
  *sum = 0;
  for (unsigned w = 0; w < 8; ++w)
    *sum += uint32_t(table[4 * w]) | uint32_t(table[4 * w + 1]) << 8 | uint32_t(table[4 * w + 2]) << 16 |
            uint32_t(table[4 * w + 3]) << 24;
  return !covered || *sum == 0;
}

bool _lpc_fail(UpdaterDisplayInterface& display, NXPSerialClass& isp, const char* step) {
  display.display_progress(false);
  display.message(L::ERROR, "Recovery failed: %s: %s", step,
                  isp.LastError().empty() ? "no reason given" : isp.LastError().c_str());
  return false;
}

// Reads back every byte the copies programmed and compares it with what
// flash must now hold (erased flash ANDed with each copy).
bool _lpc_verify(UpdaterDisplayInterface& display, NXPSerialClass& isp, const std::vector<Chunk>& chunks) {
  std::vector<uint8_t> expected(kFlashEnd, 0xFF);
  std::vector<bool> touched(kFlashEnd, false);
  for (const Chunk& c : chunks) {
    for (unsigned i = 0; i < c.copy; ++i) {
      expected[c.flash + i] &= i < c.length ? c.code[i] : 0xFF;
      touched[c.flash + i] = true;
    }
  }
  std::vector<uint8_t> got(4096);
  for (uint32_t page = 0; page < kFlashEnd; page += 4096) {
    bool any = false;
    for (uint32_t a = page; a < page + 4096 && !any; ++a) any = touched[a] && a >= kBootVectorBytes;
    if (!any) continue;
    if (isp.Read(page, 4096, got.data()) != aErrNone) return _lpc_fail(display, isp, "reading the flash back");
    for (uint32_t i = 0; i < 4096; ++i) {
      uint32_t a = page + i;
      if (!touched[a] || a < kBootVectorBytes || got[i] == expected[a]) continue;
      display.display_progress(false);
      display.message(L::ERROR, "Recovery failed: flash at 0x%08X holds 0x%02X instead of 0x%02X", a, got[i],
                      expected[a]);
      return false;
    }
  }
  Log::log(DEBUG_Updater, "Flash read back and verified\n");
  return true;
}

const uint32_t kNoSerialNumber = 0xDEADDEAD;
// A boot ROM's HID device enumerates a moment after a reset (-N ends with
// one) or a plug-in; it gets this long to appear.
const uint32_t kBootRomAppearMs = 5000;
const uint32_t kDefaultLoaderStart = 0x20000400;
const unsigned kLoaderConnectTries = 15;
const uint32_t kLoaderConnectPauseMs = 1000;
// The system option holding the 128-bit identifier, one word per sub-index.
const uint8_t kIdentifierOption = 39;

// Connects to the running recovery loader over USB under one of the serial
// numbers (the second may equal the first), trying for about 15 seconds.
bool _connect_loader(Module& module, uint32_t first, uint32_t second, bool refreshUsb) {
  for (unsigned attempt = 1; attempt <= kLoaderConnectTries; ++attempt) {
    if (Interrupt::Requested()) return false;
    // A device that enumerated after the process-wide USB context was made
    // shows up in a fresh one.
    if (refreshUsb && attempt % 3 == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Vantorium_libusb_exit();
    }
    if (module.discoverAndConnect(USB, first) == aErrNone && module.isConnected()) return true;
    if (second != first && module.discoverAndConnect(USB, second) == aErrNone && module.isConnected()) return true;
    if (attempt < kLoaderConnectTries) aTime_MSSleep(kLoaderConnectPauseMs);
  }
  return false;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& transport,
                          unsigned serialNumber, const std::string& birdFile, Fingerprint& fingerprint,
                          bool resetAfter) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, updater.StoreDir(), "_get_fingerprint_imx");
  if (!store) return false;
  if (serialNumber == 0) serialNumber = kNoSerialNumber;
  UpdaterStoreItem item;
  bool known = store->FindDevice(serialNumber, &item);

  std::string imageName;
  if (!birdFile.empty() && serialNumber == kNoSerialNumber) {
    display.message(L::ERROR, "A recovery image given with -f needs the device's serial number (-d); without -f "
                              "the default recovery loader is used.");
    return false;
  }
  if (birdFile.empty()) {
    if (known) imageName = item.settings.GetString("LATEST_DOWNLOAD", "");
    if (imageName.empty()) {
      // No recovery loader in the store yet: the server's latest image for
      // the device (the default one without a serial number) carries it.
      display.mute_messages(true);
      Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
      unsigned build = updater.Download_Firmware(serialNumber, "", false, false);
      if (build) {
        imageName = std::to_string(build) + ".bird";
        known = store->FindDevice(serialNumber, &item);
      }
      display.mute_messages(false);
    }
  }

  BirdFile image;
  try {
    if (!birdFile.empty()) {
      image = BirdFile(birdFile.c_str());
    } else {
      if (!known || imageName.empty()) throw std::runtime_error("no recovery loader image for the device");
      image = item.ReadBirdFile(imageName.c_str());
    }
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_APP, "%s\n", aText_Escape(e.what()).c_str());
    display.message(L::ERROR, "No recovery loader image could be loaded: %s", aText_Escape(e.what()).c_str());
    return false;
  }

  if (_transfer_recovery_loader(display, image, transport) != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return false;
  }

  Module module(0, uint8_t(0));
  if (_disableEther(module, display) != aErrNone) return false;
  if (!_connect_loader(module, serialNumber, serialNumber, true)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    display.message(L::ERROR, "The recovery loader did not come up on USB as device %08X within %u s",
                    serialNumber, kLoaderConnectTries * kLoaderConnectPauseMs / 1000);
    return false;
  }
  SystemClass system;
  system.init(&module, 0);
  bool ok = true;
  for (uint8_t k = 0; k < 4 && ok; ++k) {
    uint32_t value = 0;
    if (system.getUEI32(kIdentifierOption, k, &value) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(k));
      display.message(L::ERROR, "The recovery loader did not give part %d of the device identifier", int(k));
      ok = false;
      break;
    }
    fingerprint.word[3 - k] = value;
  }
  if (ok && resetAfter) system.reset();
  module.disconnect();
  return ok;
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, unsigned serialNumber,
                           bool useUEIBytes) {
  Module module(0, uint8_t(0));
  aErr err = _disableEther(module, display);
  if (err == aErrNone) {
    // A loader that does not know the device's serial number enumerates
    // under the placeholder; try that first.
    if (!_connect_loader(module, kNoSerialNumber, serialNumber ? serialNumber : kNoSerialNumber, false)) {
      display.message(L::ERROR, "Could not connect to device");
      return false;
    }
    err = _transfer_firmware(display, module, image, false, useUEIBytes);
  }
  module.disconnect();
  if (err == aErrCancel && Interrupt::Requested()) {
        Interrupt::Report(display, "Interrupted during the firmware transfer: the device runs its recovery loader (listed as "
                    "%08X); reset it into its boot ROM and run the same command again",
                    kNoSerialNumber);
    return false;
  }
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "Firmware transfer failed [%d, %s]\n", int(err), aError_GetErrorText(err));
    display.message(L::ERROR, "Failed to transfer firmware");
    return false;
  }
  return true;
}

}  // namespace

bool _get_fingerprint_lpc(std::string port, unsigned baud, Fingerprint& fingerprint, std::string* why) {
  std::string reason;
  if (!why) why = &reason;
  NXPSerialClass isp;
  aErr err = isp.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
    struct stat st;
    *why = stat(port.c_str(), &st) != 0 && errno == ENOENT ? "no such port" : isp.LastError();
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  if ((err = isp.Sync()) != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", int(err));
    *why = isp.LastError();
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    *why = "the chip synchronised, but its serial number could not be read: " + isp.LastError();
    return false;
  }
  for (int i = 0; i < 4; ++i) fingerprint.word[i] = isp.DeviceID()[i];
  return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, std::string& port, unsigned baud,
                           Fingerprint&) {
  std::vector<BirdBlock> blocks;
  std::string why;
  if (!_lpc_blocks(image, &blocks, &why)) {
    Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
    display.message(L::ERROR, "Recovery failed: %s", why.c_str());
    return false;
  }
  uint32_t vectorSum = 0;
  if (!_lpc_vectors_ok(blocks, &vectorSum)) {
    display.message(L::ERROR,
                    "Recovery failed: the firmware's first eight vector words sum to 0x%08X, not 0, so the chip "
                    "would not start it: the image was not made for this chip, or it is corrupt",
                    vectorSum);
    return false;
  }
  NXPSerialClass isp;
  // The chip is still locked on to the identification speed; it learns the
  // programming speed from a baud-rate command.
  if (isp.Connect(port.c_str(), kRecoveryIdentifyBaud) != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    return _lpc_fail(display, isp, "opening the serial port");
  }
  if (isp.Sync() != aErrNone) return _lpc_fail(display, isp, "reaching the boot loader");
  const unsigned rate = NXPSerialClass::SupportedRate(baud);
  if (rate != isp.Baud() && isp.SetBaudRate(rate) != aErrNone)
    return _lpc_fail(display, isp, "changing the line speed");

  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if (isp.Unlock() != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    return _lpc_fail(display, isp, "unlocking the boot loader");
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if (isp.Prepare(0, 29) != aErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    return _lpc_fail(display, isp, "preparing the flash");
  }
  if (Interrupt::Requested()) {
        Interrupt::Report(display, "Interrupted before the flash was erased: the chip on %s keeps its firmware and waits in its "
                    "boot loader; run the same command again to recover it",
                    aText_Escape(port).c_str());
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if (isp.Erase(0, 29) != aErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    return _lpc_fail(display, isp, "erasing the flash");
  }
  isp.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());

  const int total = int(blocks.size());
  unsigned bytes = 0;
  std::vector<Chunk> chunks;
  std::vector<unsigned char> padded(4096);
  int number = 0;
  for (const BirdBlock& b : blocks) {
    ++number;
    const unsigned k = b.length - BIRD_ADDRESS_SIZE;
    const unsigned char* code = b.data + BIRD_ADDRESS_SIZE;
    display.message(L::INFO, "Transferring firmware block %d of %d, %d bytes", number, total, int(k));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", int(k), b.address);
    unsigned offset = 0;
    uint32_t flash = b.address;
    while (offset < k) {
      // Between boot-loader commands: a write stopped inside would leave
      // the boot loader waiting for the rest of its data.
      if (Interrupt::Requested()) {
        display.display_progress(false);
                Interrupt::Report(display, "Interrupted during the recovery: %u bytes of the firmware were written to the erased flash "
                        "of the chip on %s, which waits in its boot loader; run the same command again to finish",
                        unsigned(bytes + offset), aText_Escape(port).c_str());
        return false;
      }
      const unsigned size = k - offset < 4096 ? k - offset : 4096;
      const unsigned copy = NXPSerialClass::CopyLength(size);
      Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(size), flash);
      Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(copy), NXPSerialClass::WRITE_ADDRESS);
      // A short last chunk goes to RAM padded with erased-flash bytes up to
      // its copy size, so the copy carries no stale RAM into flash.
      const unsigned char* source = code + offset;
      if (copy != size) {
        std::copy(source, source + size, padded.begin());
        std::fill(padded.begin() + size, padded.begin() + copy, 0xFF);
        source = padded.data();
      }
      if (isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, source) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return _lpc_fail(display, isp, "writing to the chip's RAM");
      }
      // Every sector the rounded-up copy reaches must be prepared.
      const unsigned first = NXPSerialClass::SectorFromAddress(flash);
      const unsigned last = NXPSerialClass::SectorFromAddress(flash + copy - 1);
      Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(first), int(last));
      if (isp.Prepare(first, last) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return _lpc_fail(display, isp, "preparing sectors for the copy");
      }
      Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(copy), NXPSerialClass::WRITE_ADDRESS, flash);
      if (isp.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, copy) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return _lpc_fail(display, isp, "copying to flash");
      }
      chunks.push_back(Chunk{flash, code + offset, size, copy});
      flash += size;
      offset += size;
      display.update_progress(double(offset) / k, nullptr);
    }
    display.display_progress(false);
    bytes += offset;
  }
  display.message(L::INFO, "Transferred %d blocks, %d total bytes", total, int(bytes));
  if (!_lpc_verify(display, isp, chunks)) return false;

  aErr err = isp.SetEcho(true);
  if (err != aErrNone) {
    display.message(L::ERROR, "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                    aError_GetErrorText(err));
    return true;
  }
  display.message(L::INFO, "Rebooting Device");
  if (isp.ExecuteFrom(0) != aErrNone) Log::log(DEBUG_Updater, "Start: %s\n", isp.LastError().c_str());
  return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image, std::string port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  // Refuse an image that cannot be loaded before the processor is touched.
  std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
  if (blocks.empty()) {
    display.message(L::ERROR, "Loader transfer failed: the image holds no recovery loader");
    return aErrParam;
  }
  for (const BirdBlock& b : blocks) {
    if (b.length < BIRD_ADDRESS_SIZE) {
      display.message(L::ERROR, "Loader transfer failed: a loader block is too short for its address; nothing sent");
      return aErrParam;
    }
  }
  SDPLoader sdp;
  if (port == "USB") {
    HID_SDPLoader* hid = new HID_SDPLoader(HID_SDPLoader::kVendorId, HID_SDPLoader::kProductId);
    hid->setAppearWait(kBootRomAppearMs, [&display] {
      display.message(L::INFO, "Waiting up to %u s for the i.MX boot ROM (USB HID %04x:%04x) to appear",
                      kBootRomAppearMs / 1000, unsigned(HID_SDPLoader::kVendorId),
                      unsigned(HID_SDPLoader::kProductId));
    });
    sdp.setLoader(hid);
  } else {
    sdp.setLoader(new Serial_SDPLoader(port.c_str()));
  }
  if (sdp.init() != SDPLoader::kOk) {
    display.message(L::ERROR, "Loader transfer failed: %s", aText_Escape(sdp.LastError()).c_str());
    return aErrNotReady;
  }
  int number = 0;
  for (const BirdBlock& b : blocks) {
    if (Interrupt::Requested()) {
            Interrupt::Report(display, "Interrupted during the recovery loader transfer: the device waits in its boot ROM; run the "
                      "same command again");
      return aErrCancel;
    }
    const uint32_t address = b.address;
    std::vector<uint8_t> bytes(b.data + BIRD_ADDRESS_SIZE, b.data + b.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, bytes.size(), int(address));
    if (bytes.empty()) {
      // Nothing to load at that address.
      ++number;
      continue;
    }
    if (sdp.writeLoader(bytes, address) != SDPLoader::kOk) {
      display.message(L::ERROR, "Loader transfer failed at block %d: %s", number + 1,
                      aText_Escape(sdp.LastError()).c_str());
      return aErrConnection;
    }
    ++number;
  }
  uint32_t start = kDefaultLoaderStart;
  image.GetLoaderStart(&start);
  sdp.startLoader(start);
  return aErrNone;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned serialNumber,
                              const std::string& birdFile, unsigned baudRate, bool resetAfter) {
  std::string why;
  if (_get_fingerprint_lpc(serialPort, baudRate, fingerprint, &why)) {
    recoveryChip = 2;
    return true;
  }
  if (Interrupt::Requested()) return false;
  recoveryChip = 1;
  if (serialPort == "USB")
    return _get_fingerprint_imx(display, *this, serialPort, serialNumber, birdFile, fingerprint, resetAfter);
  // What the LPC probe found comes before whatever the i.MX attempt says:
  // it is often the real reason (a wrong port, a chip that is not in ISP,
  // or an LPC boot loader left inside a write to RAM by an updater that was
  // killed: it takes every line as data and has no command that abandons
  // the write, so only a reset brings it back). The i.MX attempt on a
  // serial port is a guess: when it fails too, its own words (about loader
  // images) would only mislead.
  display.message(L::INFO, "LPC boot loader probe on %s failed: %s; trying the i.MX serial download protocol",
                  aText_Escape(serialPort).c_str(), why.c_str());
  const Cause before = display.cause();
  display.mute_messages(true);
  bool found = _get_fingerprint_imx(display, *this, serialPort, serialNumber, birdFile, fingerprint, resetAfter);
  display.mute_messages(false);
  // Nor is the cause it named the command's.
  if (!found && before == Cause::none) display.reset_cause();
  if (!found && !Interrupt::Requested())
    display.fail(Cause::no_answer,
                 "The boot loader on %s does not answer; reset the device into its boot loader and try again",
                 aText_Escape(serialPort).c_str());
  return found;
}

std::unique_ptr<UpdaterLock> Updater::Lock_Port(const std::string& serialPort) {
  // A port that is not there is the whole story: no boot loader is probed on
  // it and no loader image is looked for, so nothing later hides the cause.
  struct stat st;
  if (serialPort != "USB" && stat(serialPort.c_str(), &st) != 0 && errno == ENOENT) {
    display.fail(Cause::no_port, "Serial port %s does not exist", aText_Escape(serialPort).c_str());
    return nullptr;
  }
  std::string holder, why;
  std::unique_ptr<UpdaterLock> portLock = UpdaterLock::AcquirePort(serialPort, &holder, &why);
  heldBy = portLock || holder.empty() ? "" : "in use by pid " + holder;
  if (!portLock) {
    // Acquire says "held by pid" for another updater's lock; the port's
    // LCK.. file names another serial program.
    if (!holder.empty() && why.rfind("held by pid", 0) == 0)
      display.fail(Cause::locked, "Serial port %s is in use by another updater (pid %s); not touched",
                   aText_Escape(serialPort).c_str(), holder.c_str());
    else if (!holder.empty())
      display.fail(Cause::in_use, "Serial port %s is in use by another program (pid %s, %s); not touched",
                   aText_Escape(serialPort).c_str(), holder.c_str(), aText_Escape(why).c_str());
    else
      display.message(L::ERROR, "Serial port %s could not be locked (%s); not touched",
                      aText_Escape(serialPort).c_str(), aText_Escape(why).c_str());
  }
  return portLock;
}

bool Updater::Recover_Firmware(const std::string& serialPort, unsigned build, unsigned baudRate,
                               unsigned serialNumber, const std::string& birdFile, bool) {
  const uint64_t start = aTime_GetMSTicks();
  if (serialPort.empty()) {
    display.message(L::ERROR, "Must specify the serial port used for connecting");
    return false;
  }
  // The port is this updater's until the recovery ends.
  std::unique_ptr<UpdaterLock> portLock = Lock_Port(serialPort);
  if (!portLock) return false;
  // A signal before the firmware goes out (the steps that write say more).
  auto interrupted = [&]() {
    if (!Interrupt::Reported()) {
      if (recoveryChip == 1)
        Interrupt::Report(display,
                        "Interrupted before the firmware was sent: the device may run its recovery loader (listed "
                        "as %08X); reset it into its boot ROM and run the same command again",
                        kNoSerialNumber);
      else
        Interrupt::Report(display, "Interrupted before the recovery wrote anything: the chip on %s was not changed",
                        aText_Escape(serialPort).c_str());
    }
    return false;
  };
  Fingerprint fingerprint;
  if (!Get_Fingerprint(fingerprint, serialPort, serialNumber, birdFile, kRecoveryIdentifyBaud, false)) {
    if (Interrupt::Requested()) return interrupted();
    display.message(L::ERROR, "Could not get Device Identifier");
    return false;
  }
  if (birdFile.empty()) {
    unsigned serverSerial = serialNumber, serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.word, &serverSerial, &serverBuild, serverUrl.c_str()) ||
        serverSerial == 0) {
      display.message(L::ERROR, "Failed to retrieve recovery information from Torvelin server");
      return false;
    }
    serialNumber = serverSerial;
    if (build == 0) build = serverBuild;
  }
  BirdFile image;
  try {
    image = load_bird("Recovering", birdFile, serialNumber, build, true);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_Updater, "%s\n", e.what());
    _fail_no_bird(birdFile, serialNumber, build);
    return false;
  }
  if (image.blockCount == 0) {
    _fail_no_bird(birdFile, serialNumber, build);
    return false;
  }
  if (image.hasSerialBlock) {
    display.message(L::ERROR, "Updater does not support offline recovery");
    return false;
  }
  // Overlapping firmware blocks would leave the flash holding neither.
  std::string overlap;
  if (!image.CheckFirmwareOverlap(&overlap)) {
    display.message(L::ERROR, "Recovery failed: %s", overlap.c_str());
    return false;
  }
  if (Interrupt::Requested()) return interrupted();
  bool ok;
  if (recoveryChip == 1) {
    ok = _recover_firmware_imx(display, image, serialNumber, useUEIBytes);
  } else {
    image.DecodeFirmwareBlocks(fingerprint.word);
    std::string port = serialPort;
    ok = _recover_firmware_lpc(display, image, port, baudRate, fingerprint);
  }
  if (!ok && Interrupt::Requested()) return false;
  uint64_t elapsed = aTime_GetMSTicks() - start;
  // The time is an update's; a failed recovery ends with its failure line.
  if (ok) display.message(L::INFO, "Update time: %.4f sec", double(elapsed) / 1000.0);
  if (report) {
    char serial[9];
    snprintf(serial, sizeof serial, "%08X", serialNumber);
    nlohmann::json& u = _report_transfer(image, elapsed);
    u["serial"] = serial;
    u["chip"] = recoveryChip == 1 ? "i.MX" : "LPC";
  }
  return ok;
}
