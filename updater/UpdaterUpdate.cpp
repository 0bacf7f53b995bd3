// Firmware update flow over a device's normal link: choose and check the
// image, send the loader, find the device again in its loader, send the
// firmware, reboot, record the transfer and confirm what the device runs.
#include "UpdaterUpdate.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <string>

#include "Interrupt.h"
#include "Log.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterEntity.h"
#include "UpdaterLock.h"
#include "aDefs.h"
#include "aDirectory.h"
#include "aText.h"
#include "aTime.h"
#include "aVersion.h"
#include "vtusb.h"

using Torvelin::Vantorium::Module;
using Torvelin::Vantorium::SystemClass;

namespace {

// A failed FirmwareTransfer is tried again, up to this many tries per block in all, while a failed
// TransferPrepare ends the block at once.
const unsigned kFirmwareTries = 5;
// Up to 15 discovery attempts, 1 s apart, with no pause after the last, so about 14 s of waiting
// for the device to reappear over USB.
const unsigned kRediscoverAttempts = 15;
const uint32_t kRediscoverPauseMs = 1000;
// Pause between confirmation polls; confirmWaitMs bounds the whole wait.
const uint32_t kConfirmPollMs = 250;

// Updates talking to devices in this process right now (a parallel fleet run
// has several).
std::atomic<int> sUpdatesRunning{0};
// Counts an update for as long as an object of this type lives; Update_Firmware holds one from the
// device lock onward, so every later return path decrements it.
struct UpdateRunning {
  UpdateRunning() { sUpdatesRunning++; }
  ~UpdateRunning() { sUpdatesRunning--; }
};

// Decimal text as a build number; anything else is 0.
unsigned sBuildFromText(const std::string& text) {
  // More than ten digits cannot fit 32 bits; up to ten digits are summed and checked against
  // 0xFFFFFFFF, e.g. "123" gives 123 and "4294967296" gives 0. Any non-digit, a sign or space
  // included, also gives 0.
  if (text.empty() || text.size() > 10) return 0;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + unsigned(c - '0');
  }
  return value > 0xFFFFFFFFul ? 0 : unsigned(value);
}

aErr sConnectDirect(Module& module, unsigned serialNumber) {
  // USB first; only a device that is not found there is tried over TCP/IP, and any other USB error
  // is returned as it is.
  aErr err = module.connect(USB, serialNumber);
  if (err == aErrNotFound) err = module.connect(TCPIP, serialNumber);
  return err;
}

// Version text and build of a connected module.
bool sReadRunning(Module& module, std::string* version, uint32_t* build) {
  // False, leaving version and build untouched, when the version word cannot be read; the build is
  // whatever _get_build_number reports.
  SystemClass system;
  system.init(&module, 0);
  uint32_t packed = 0;
  if (system.getVersion(&packed) != aErrNone) return false;
  char text[32];
  aVersion_ParseString(packed, text, sizeof text);
  *version = text;
  *build = _get_build_number(module);
  return true;
}

// True when the device address range [at, at + width) lies inside the code
// of one firmware block.
bool sInFirmware(const BirdFile& image, uint32_t at, uint32_t width) {
  for (const BirdBlock& b : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
    if (b.length < 4) continue;
    // 64-bit sums keep an address near the top of the 32-bit range from wrapping. The code range
    // is length minus four bytes from address, e.g. a block at 0x1000 of length 0x104 covers
    // [0x1000, 0x1100): a 4-byte field at 0x10FC fits, one at 0x10FE does not.
    uint64_t end = uint64_t(b.address) + (b.length - 4);
    if (b.address <= at && uint64_t(at) + width <= end) return true;
  }
  return false;
}

// Why an image would install nothing on the device, or install it without
// the device's serial number; empty when it can be sent. A loader alone runs,
// restarts the device and changes nothing; a generic image whose serial
// number lands nowhere is refused by the device's boot ROM, which then keeps
// its old firmware.
std::string sUninstallable(const BirdFile& image) {
  if (image.FindBlocks(BirdFile::BLOCK_FIRMWARE).empty()) return "has no firmware block";
  if (image.hasSerialBlock) {
    uint32_t serial = image.SerialNumberOffset(), descriptor = image.DescriptorOffset();
    // An offset of 0 means the image has no such field; the serial number is 4 bytes wide and the
    // descriptor 16, and each field that is present must lie inside one firmware block. With both
    // at 0 there is nowhere to put the serial number.
    bool serialOk = serial == 0 || sInFirmware(image, serial, 4);
    bool descriptorOk = descriptor == 0 || sInFirmware(image, descriptor, 16);
    if ((serial == 0 && descriptor == 0) || !serialOk || !descriptorOk)
      return "would carry no serial number: its serial-number offsets lie outside its firmware blocks";
  }
  return "";
}

// "words [CODE, TEXT]", the form of a failure line's end.
std::string sCodeText(const char* words, aErr err) {
  // E.g. words "it did not tell its serial number" and an error give that text followed by the
  // error's number and its text in brackets.
  return std::string(words) + " [" + std::to_string(int(err)) + ", " + aError_GetErrorText(err) + "]";
}

}  // namespace

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Module& module, unsigned serialNumber,
                        std::string* why, Cause* cause) {
  // why and cause may be null; they then point at locals so the checks below can write them
  // without testing.
  std::string ignored;
  if (!why) why = &ignored;
  Cause unused = Cause::none;
  if (!cause) cause = &unused;
  *cause = Cause::wrong_device;
  if (image.blockCount == 0 || image.Blocks().empty()) {
    *why = "the image holds no blocks";
    return false;
  }
  // An image with a serial block gets this device's serial number written in later, so only an
  // image without one must already name this device.
  if (!image.hasSerialBlock && !image.ValidateSerialNumber(serialNumber)) {
    *why = "the image is made for device " + StoreFolderName(image.GetSerialNumber()) + ", not for device " +
           StoreFolderName(serialNumber);
    return false;
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t deviceSerial = 0;
  aErr err = system.getSerialNumber(&deviceSerial);
  // A failed read and a different serial number both refuse the image; only the failed read counts
  // as no answer.
  if (err != aErrNone || deviceSerial != serialNumber) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", int(err));
    if (err != aErrNone) {
      *cause = Cause::no_answer;
      *why = sCodeText("it did not tell its serial number", err);
    } else {
      *why = "the device answered with serial number " + StoreFolderName(deviceSerial);
    }
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  if (err != aErrNone) {
    // Its model is not known, so the image cannot be said to be wrong.
    *cause = Cause::no_answer;
    *why = sCodeText("its model could not be read", err);
    return false;
  }
  // The model number is turned into a name before comparing; a null name is shown as empty.
  const char* name = aDefs_GetModelName(model);
  if (!image.ValidateModel(name)) {
    *why = "the image is for model [" + aText_Escape(image.GetModel()) + "], the device is model [" +
           aText_Escape(name ? name : "") + "]";
    return false;
  }
  return true;
}

// The entity's reason for a failed transfer, for the caller. A step that
// failed without naming why failed on the link: the device went silent or
// away in the middle of it.
static aErr _note_failure(const UpdaterEntity& entity, aErr err, TransferFailure* failure) {
  // Only a failure is annotated, and only once: a cause already set by an earlier step is kept, so
  // the first recorded reason wins. A null failure just passes the code through.
  if (err == aErrNone || !failure || failure->cause != Cause::none) return err;
  failure->cause = entity.failureCause();
  failure->words = entity.failureWords();
  if (failure->cause == Cause::none) {
    // Link-level codes without a reason from the entity are put down to the device going silent;
    // any other code leaves cause none, so the caller prints the bare code.
    switch (err) {
      case aErrTimeout:
      case aErrNotReady:
      case aErrPacket:
      case aErrConnection:
      case aErrIO:
      case aErrNotFound:
        failure->cause = Cause::no_answer;
        failure->words = "the device stopped answering during the transfer";
        break;
      default: break;
    }
  }
  return err;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& image, TransferFailure* failure) {
  UpdaterEntity entity;
  // Unlike the firmware entity, this one always gets false as its fourth init argument, whether or
  // not the update goes through a link module.
  entity.init(&module, 0, true, false);
  aErr err = entity.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err), aError_GetErrorText(err));
    return _note_failure(entity, err, failure);
  }
  display.update_step(UpdaterDisplayInterface::STEP_LOADER);
  display.message(UpdaterDisplayInterface::INFO, "Transferring loader to device");
  // Only loader blocks are sent, in image order; an image with none sends nothing and goes
  // straight on to LoaderStart.
  std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
  display.display_progress(true);
  uint16_t handle = 0;
  unsigned sent = 0;
  unsigned long bytes = 0;
  for (const BirdBlock& block : blocks) {
    // Checked before each block, so a request stops the transfer between blocks, never inside one.
    if (Interrupt::Requested()) {
      err = aErrCancel;
      break;
    }
    display.message(UpdaterDisplayInterface::INFO, "Transferring loader block %d of %d, %d bytes", int(sent + 1),
                    int(blocks.size()), int(block.length));
    err = entity.TransferPrepare(block.data, block.length, block.flags, handle);
    // A timeout on prepare does not stop the loader; the block is still sent.
    if (err == aErrTimeout) {
      err = aErrNone;
    } else if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(err), aError_GetErrorText(err));
      break;
    }
    err = entity.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      // The rest of the loader would be useless without this block.
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(err), aError_GetErrorText(err));
      break;
    }
    bytes += block.length;
    ++sent;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", int(sent), int(bytes));
  display.display_progress(false);
  // A request that arrives after the last block still cancels before LoaderStart is sent.
  if (err == aErrNone && Interrupt::Requested()) err = aErrCancel;
  // A cancel goes back without a failure note, so the caller reports it as an interruption rather
  // than as a failed update.
  if (err == aErrCancel && Interrupt::Requested()) return err;
  if (err != aErrNone) return _note_failure(entity, err, failure);
  display.message(UpdaterDisplayInterface::INFO, "Starting Load on Device");
  err = entity.LoaderStart();
  // A timeout here counts as success; the caller then checks whether the device left the bus.
  if (err == aErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    err = aErrNone;
  } else if (err != aErrNone) {
    display.message(UpdaterDisplayInterface::ERROR, "Error starting loader [%d, %s]", int(err),
                    aError_GetErrorText(err));
  }
  return _note_failure(entity, err, failure);
}

namespace {
// Passes everything on to the caller's display but counts transferred bytes
// over all firmware blocks, not within the block being sent.
class WholeImageDisplay : public UpdaterDisplayInterface {
 public:
  WholeImageDisplay(UpdaterDisplayInterface& outer, uint64_t all) : to(outer), total(all) {}
  void display_progress(bool show) override { to.display_progress(show); }
  void update_progress(double fraction, const char* label) override { to.update_progress(fraction, label); }
  void update_spinner(bool active, const char* label) override { to.update_spinner(active, label); }
  void info_message(const char* text) override { to.info_message(text); }
  void error_message(const char* text) override { to.error_message(text); }
  void update_step(Step step) override { to.update_step(step); }
  // Progress within a block is offset by the blocks already sent and set against the whole image,
  // e.g. with blocks of 1000 and 3000 bytes, 500 bytes into the second shows 1500 of 4000.
  void transfer_bytes(uint64_t done, uint64_t /*blockTotal*/) override { to.transfer_bytes(before + done, total); }
  // Called only after a block was fully sent, so a retried block starts again from the same
  // offset.
  void next_block(uint64_t length) { before += length; }

 private:
  UpdaterDisplayInterface& to;
  uint64_t total;
  uint64_t before = 0;
};
}  // namespace

aErr _transfer_firmware(UpdaterDisplayInterface& outer, Module& module, BirdFile& image, bool routed,
                        bool useUEIBytes, bool* linkStayedUp, TransferFailure* failure) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, routed);
  // UEI data is asked for only when the caller allows it, and pooled packets only when UEI data is
  // supported; the entity keeps both results.
  if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", aText_Escape(image.Path()).c_str());
  std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  uint64_t total = 0;
  // With the whole-image total the progress runs once across all blocks instead of starting over
  // for each block.
  for (const BirdBlock& b : blocks) total += b.length;
  WholeImageDisplay display(outer, total);
  display.update_step(UpdaterDisplayInterface::STEP_FIRMWARE);
  display.transfer_bytes(0, total);
  aErr err = aErrNone;
  unsigned sent = 0;
  unsigned long bytes = 0;
  // Stops at the first block that fails all its tries; the blocks after it are not sent.
  for (unsigned i = 0; i < blocks.size() && err == aErrNone; ++i) {
    const BirdBlock& block = blocks[i];
    // A fresh handle for each block, shared by that block's retries.
    uint16_t handle = 0;
    for (unsigned attempt = 0; attempt < kFirmwareTries; ++attempt) {
      if (Interrupt::Requested()) {
        err = aErrCancel;
        break;
      }
      display.message(UpdaterDisplayInterface::INFO, "Transferring firmware block %u of %u, %d bytes", i + 1,
                      unsigned(blocks.size()), int(block.length));
      if (attempt) display.message(UpdaterDisplayInterface::INFO, "  Retry %d", int(attempt));
      err = entity.TransferPrepare(block.data, block.length, block.flags, handle);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(err), aError_GetErrorText(err));
        break;
      }
      err = entity.FirmwareTransfer(block.data, block.length, handle, display);
      // A cancel is not retried; any other error uses up one try, e.g. a fifth failure leaves err
      // set and ends the loop.
      if (err == aErrNone || err == aErrCancel) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(err), aError_GetErrorText(err));
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      break;
    }
    bytes += block.length;
    display.next_block(block.length);
    ++sent;
  }
  display.message(UpdaterDisplayInterface::INFO, "Transferred %d blocks, %d total bytes", int(sent), int(bytes));
  // All sent but not yet told to restart: the loader keeps waiting.
  if (err == aErrNone && Interrupt::Requested()) err = aErrCancel;
  if (err == aErrNone) {
    display.update_step(UpdaterDisplayInterface::STEP_REBOOTING);
    // The loader is told to reboot only after every block was sent without error.
    err = entity.LoaderReboot(display);
    // A timeout means the link did not drop: a caller that passed linkStayedUp takes it as success
    // and confirms later; otherwise it is a failure with reason not_confirmed.
    if (err == aErrTimeout && linkStayedUp) {
      *linkStayedUp = true;
      err = aErrNone;
    } else if (err == aErrTimeout && failure) {
      // The caller's failure line says it.
      char words[128];
      // rebootDropLimit is in milliseconds, e.g. 5000 prints "5.0 s".
      snprintf(words, sizeof words,
               "the device kept its link up %.1f s after reboot; its new firmware could not be confirmed",
               entity.rebootDropLimit() / 1000.0);
      failure->cause = Cause::not_confirmed;
      failure->words = words;
      // Returned at once: the cause is already set, and _note_failure would keep it anyway.
      return err;
    } else if (err == aErrTimeout) {
      display.message(UpdaterDisplayInterface::ERROR,
                      "Device kept its link up %.1f s after reboot; its new firmware could not be confirmed",
                      entity.rebootDropLimit() / 1000.0);
    }
  }
  return _note_failure(entity, err, failure);
}

nlohmann::json& Updater::_report_transfer(const BirdFile& image, uint64_t elapsedMs) {
  // Only firmware blocks are counted, matching what _transfer_firmware sends; loader blocks are in
  // neither blocks nor bytes.
  std::vector<BirdBlock> sent = image.FindBlocks(BirdFile::BLOCK_FIRMWARE);
  uint64_t bytes = 0;
  for (const BirdBlock& b : sent) bytes += b.length;
  // Creates "update" when it is missing and returns it so callers can add fields; report must not
  // be null, which each caller checks.
  nlohmann::json& u = (*report)["update"];
  u["build"] = image.GetBuild();
  u["version"] = image.GetVersion();
  u["file"] = image.Path();
  u["blocks"] = sent.size();
  u["bytes"] = bytes;
  u["update_time_ms"] = elapsedMs;
  return u;
}

bool Updater::Update_Firmware(unsigned serialNumber, unsigned build, const std::string& birdFileIn,
                              uint8_t moduleAddress, unsigned routerSerialNumber, bool override) {
  typedef UpdaterDisplayInterface L;
  std::string birdFile = birdFileIn;
  // Per-run results are reset first so values from an earlier call do not leak into this one.
  heldBy.clear();
  firmwareKept = false;
  // Serial number 0 is refused: the lock, the store folder and the validation all need one device.
  if (serialNumber == 0) {
    display.message(L::ERROR, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDir, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  // A device that is not in the store is added only once it has been reached, further below.
  bool known = store->FindDevice(serialNumber, &item);
  // Elapsed time starts here, so choosing and loading the image count toward the reported update
  // time.
  uint64_t start = aTime_GetMSTicks();

  if (birdFile.empty()) {
    // With neither a file nor a build, the server's latest build is used only when a valid copy
    // already sits in the device's store folder; the read only checks that it is there.
    if (build == 0) {
      std::string latest, firmware;
      UpdateServerRequest::QueryBuild(serialNumber, latest, firmware, serverUrl.c_str());
      // Server text that is empty or not a plain decimal number gives 0, leaving the local
      // fallbacks below.
      build = sBuildFromText(latest);
      if (build == 0) Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", aText_Escape(latest).c_str());
      if (build != 0) {
        try {
          if (!known) throw std::runtime_error("no store entry");
          item.ReadBirdFile((std::to_string(build) + ".bird").c_str());
        } catch (const std::exception&) {
          display.message(L::INFO, "New firmware is available.  Updater will proceed if valid firmware is found locally.");
          build = 0;
        }
      }
    }
    // Fallback order: the server build found locally, then the latest download, then the latest
    // transfer from the device's settings; a missing value or 0 moves on to the next.
    if (build == 0 && known) {
      build = unsigned(item.settings.GetInt("LATEST_DOWNLOAD", 0));
      if (build) display.message(L::INFO, "Updating with the Latest Download");
    }
    if (build == 0 && known) {
      build = unsigned(item.settings.GetInt("LATEST_TRANSFER", 0));
      if (build) display.message(L::INFO, "Updating with the Latest Transfer");
    }
    if (build == 0) {
      display.message(L::ERROR, "Could not find valid build for this device.");
      return false;
    }
  }

  BirdFile image;
  try {
    // A throw from load_bird and an empty result are both reported through _fail_no_bird with the
    // same arguments.
    image = load_bird("Updating", birdFile, serialNumber, build, false);
  } catch (const std::exception& e) {
    Log::log(DEBUG_Updater, "%s\n", aText_Escape(e.what()).c_str());
    _fail_no_bird(birdFile, serialNumber, build);
    return false;
  }
  // An image with no blocks, no block count and no path means nothing was loaded.
  if (image.Blocks().empty() && image.blockCount == 0 && image.Path().empty()) {
    _fail_no_bird(birdFile, serialNumber, build);
    return false;
  }
  // A block too short for its address word cannot be sent; refuse the image
  // before the device is touched.
  if (!image.ValidateTransferBlocks()) {
    display.message(L::ERROR, "Firmware image has a loader or firmware block too short for its address; not sent");
    return false;
  }
  std::string unusable = sUninstallable(image);
  if (!unusable.empty()) {
    display.message(L::ERROR, "Firmware image %s %s; not sent", aText_Escape(image.Path()).c_str(), unusable.c_str());
    return false;
  }
  // Overlapping firmware blocks would leave the device holding neither.
  std::string overlap;
  if (!image.CheckFirmwareOverlap(&overlap)) {
    display.message(L::ERROR, "Firmware image refused: %s; not sent", overlap.c_str());
    return false;
  }
  // The serial number goes into the image in memory before any device contact, so a failure here
  // leaves the device untouched.
  if (image.hasSerialBlock) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!image.ReplaceSerialNumber(serialNumber)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      display.message(L::ERROR, "Unable to set the serial number into the firmware image");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  // From here to the end of the confirmation the device is this updater's
  // alone, on this machine whatever the store (see UpdaterLock.h).
  std::string holder, why;
  // A null lock with a holder means another process has the device; a null lock without one means
  // locking itself failed, and why says how.
  std::unique_ptr<UpdaterLock> lock = UpdaterLock::AcquireDevice(serialNumber, &holder, &why);
  if (!lock) {
    if (!holder.empty()) {
      heldBy = "being updated by pid " + holder;
      display.fail(Cause::locked, "Device %08X is being updated by another updater (pid %s); not touched",
                   serialNumber, holder.c_str());
    } else {
      display.message(L::ERROR, "Device %08X could not be locked for the update (%s); not touched", serialNumber,
                      aText_Escape(why).c_str());
    }
    return false;
  }

  // Counted from here, so every later return, an interruption included, lowers the running count.
  UpdateRunning running;

  // How far the update got, for the line a signal makes it print: where the
  // device is left depends on the step it came in.
  enum Stage { kNothingSent, kLoaderTransfer, kInLoader, kConfirming } stage = kNothingSent;
  auto interrupted = [&]() {
    // firmwareKept means the device still runs its old firmware: true until the loader has
    // started, false once the device waits in its loader or is restarting.
    firmwareKept = stage == kNothingSent || stage == kLoaderTransfer;
    switch (stage) {
      case kNothingSent:
        Interrupt::Report(display, "Interrupted before anything was sent: device %08X was not touched", serialNumber);
        break;
      case kLoaderTransfer:
        Interrupt::Report(display,
                        "Interrupted during the loader transfer: device %08X still runs its firmware; run the same "
                        "command again to update it",
                        serialNumber);
        break;
      case kInLoader:
        Interrupt::Report(display,
                        "Interrupted during the firmware transfer: device %08X waits in its loader; run the same "
                        "command again to finish",
                        serialNumber);
        break;
      case kConfirming:
        Interrupt::Report(display,
                        "Interrupted while waiting for device %08X to restart: all of its firmware was sent, its new "
                        "build is not confirmed and was not recorded",
                        serialNumber);
        break;
    }
    // Always false: an interrupted update is never a success.
    return false;
  };

  bool routed = routerSerialNumber != 0;
  Module module(moduleAddress, !routed, uint8_t(0));
  aErr err = _disableEther(module, display);
  if (err == aErrNone && routed) {
    // Through a link module with no address given, the address is looked up by serial number on
    // that network; the last matching device wins, and 0 means none matched.
    if (moduleAddress == 0) {
      std::vector<DeviceInfo> devices = Discover_VTNetwork_Devices(routerSerialNumber, INVALID);
      if (devices.empty()) {
        display.message(L::ERROR, "Unable to find modules on Network");
        return false;
      }
      for (const DeviceInfo& d : devices)
        if (d.spec.serialNumber == serialNumber) moduleAddress = uint8_t(d.networkAddress);
      if (moduleAddress == 0) {
        display.message(L::ERROR,
                        "Module address required for indirect firmware update, could not find serial number [0x%08X] "
                        "on network",
                        serialNumber);
        return false;
      }
      module.setModuleAddress(moduleAddress);
    }
    // The link module is connected directly by its own serial number, and the target is reached
    // through it.
    std::unique_ptr<Module> router(new Module(0, uint8_t(0)));
    aErr linkErr = _disableEther(*router, display);
    if (linkErr == aErrNone) linkErr = sConnectDirect(*router, routerSerialNumber);
    if (linkErr != aErrNone) {
      display.fail(Cause_OfConnection(linkErr), "Failed to connect to link module [%08X]: %s", routerSerialNumber,
                   aError_GetConnectionCause(linkErr));
      return false;
    }
    err = module.connectThroughLinkModule(router.get());
    if (err != aErrNone)
      display.fail(Cause_OfConnection(err), "Failed to connect to module [%08X]: %s", serialNumber,
                   aError_GetConnectionCause(err));
    router.reset();
  } else if (err == aErrNone) {
    err = sConnectDirect(module, serialNumber);
    // Recording in-use lets callers tell that another program holds the device; the failure is
    // still shown.
    if (Cause_OfConnection(err) == Cause::in_use) heldBy = "in use by another program";
    if (err != aErrNone)
      display.fail(Cause_OfConnection(err), "Failed to connect to module [%08X]: %s", serialNumber,
                   aError_GetConnectionCause(err));
  }

  // A device gets its store entry once it was reached: one that is not there
  // leaves nothing behind that -I would list as a device.
  if (err == aErrNone && !known) {
    try {
      // AddDevice throws when the folder cannot be made; the device is then left untouched.
      item = store->AddDevice(serialNumber);
      known = true;
    } catch (const std::exception& e) {
      display.fail(Cause::file_error, "Device %08X has no store entry and none could be made (%s); not touched",
                   serialNumber, aText_Escape(e.what()).c_str());
      return false;
    }
  }
  // What the device runs before the update, for the document (a device that
  // does not tell leaves it null).
  if (err == aErrNone && report) {
    // A build of 0 means the device did not tell, and nothing is recorded.
    uint32_t before = _get_build_number(module);
    if (before) (*report)["update"]["old_build"] = before;
  }
  // An interrupt here leaves stage at kNothingSent, so the line says the device was not touched.
  if (Interrupt::Requested()) return interrupted();
  bool transferring = false;
  TransferFailure failure;
  if (err == aErrNone) {
    std::string invalid;
    Cause refusal = Cause::none;
    // override skips all validation, so an image for another serial number or model is sent as it
    // is.
    if (!override && !_validate_birdfile(display, image, module, serialNumber, &invalid, &refusal)) {
      // A device that stops answering is not the image's fault.
      if (refusal == Cause::no_answer)
        display.fail(refusal, "Update of device %08X failed: the device stopped answering before anything was sent: %s",
                     serialNumber, invalid.c_str());
      else
        display.fail(refusal, "Birdfile failed validation: %s", invalid.c_str());
      return false;
    }
    transferring = true;
    // Stage moves to kLoaderTransfer before the first byte and to kInLoader only once the loader
    // started without error.
    stage = kLoaderTransfer;
    err = _transfer_loader(display, module, image, &failure);
    if (err == aErrNone) stage = kInLoader;
  }
  // A device still connected after LoaderStart goes straight on to the firmware transfer; only one
  // that left the bus is looked for again.
  if (err == aErrNone && !module.isConnected()) {
    // The device restarted into its loader and left the bus.
    module.disconnect();
    for (unsigned attempt = 1; attempt <= kRediscoverAttempts; ++attempt) {
      if (Interrupt::Requested()) {
        err = aErrCancel;
        break;
      }
      // The context is the process's: with other updates of a parallel
      // fleet run using it, it stays.
      if (attempt % 3 == 0 && sUpdatesRunning.load() == 1) {
        Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
        Vantorium_libusb_exit();
      }
      if (module.discoverAndConnect(USB, serialNumber) == aErrNone && module.isConnected()) break;
      if (attempt < kRediscoverAttempts) aTime_MSSleep(kRediscoverPauseMs);
    }
    // err is left as it was, so the firmware transfer is still tried; if it fails, this cause
    // stands because _note_failure keeps a cause already set.
    if (!module.isConnected()) {
      failure.cause = Cause::no_answer;
      failure.words = "the device did not come back after restarting into its loader";
    }
  }
  bool linkStayedUp = false;
  if (err == aErrNone)
    err = _transfer_firmware(display, module, image, routed, useUEIBytes, &linkStayedUp, &failure);

  if (err == aErrNone) {
    if (linkStayedUp)
      display.message(L::INFO, "Device %08X kept its link up %u s after reboot; asking it what it runs", serialNumber,
                      unsigned(UpdaterEntity().rebootDropLimit() / 1000));
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    // Elapsed time runs up to the reboot; the confirmation wait is not in it.
    uint64_t elapsed = aTime_GetMSTicks() - start;
    display.message(L::INFO, "Update time: %.4f sec", double(elapsed) / 1000.0);
    if (report) _report_transfer(image, elapsed);
    module.disconnect();
    // What the device runs afterwards decides; only a transfer it did not
    // refuse is recorded.
    stage = kConfirming;
    // The device is disconnected first so confirmation reconnects from scratch; a failed
    // confirmation records nothing in the settings.
    if (!_confirm_update(serialNumber, image.GetBuild(), routerSerialNumber, moduleAddress, linkStayedUp))
      return Interrupt::Requested() ? interrupted() : false;
    // With no file given, the build's file name is recorded, e.g. build 1234 records "1234.bird".
    if (birdFile.empty()) birdFile = std::to_string(build) + ".bird";
    item.settings.Add("LATEST_TRANSFER", birdFile.c_str());
    item.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp().c_str());
    // A failed save is shown, but the update still counts as done.
    if (!item.settings.Save(nullptr))
      display.message(L::ERROR, "Could not record the transfer: %s", aText_Escape(item.settings.SaveError()).c_str());
  } else if (err == aErrCancel && Interrupt::Requested()) {
    return interrupted();
  } else {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(err));
    // The transfer steps say what went wrong only in the diagnostic log; the
    // user is told at least that the update failed and how.
    if (transferring) {
      // The cause in words first; the code stays for scripts and logs.
      if (!failure.words.empty())
        display.fail(failure.cause, "Update of device %08X failed: %s [%d, %s]", serialNumber, failure.words.c_str(),
                     int(err), aError_GetErrorText(err));
      else
        display.fail(Cause::other, "Update of device %08X failed [%d, %s]", serialNumber, int(err),
                     aError_GetErrorText(err));
      // What was being sent, for the document of a failed update too.
      if (report) _report_transfer(image, aTime_GetMSTicks() - start);
    }
  }
  return err == aErrNone;
}

bool Updater::_confirm_update(unsigned serialNumber, unsigned expectedBuild, unsigned routerSerialNumber,
                              uint8_t moduleAddress, bool linkStayedUp) {
  typedef UpdaterDisplayInterface L;
  uint64_t start = aTime_GetMSTicks();
  std::string version;
  uint32_t build = 0;
  bool back = false;
  // Messages are muted while polling so each failed reconnect does not print an error.
  display.mute_messages(true);
  while (!back) {
    // Each poll opens fresh modules, through the link module or direct, and closes them before the
    // next poll.
    if (routerSerialNumber) {
      Module router(0, uint8_t(0));
      Module target(moduleAddress, false, uint8_t(0));
      if (_disableEther(router, display) == aErrNone && _disableEther(target, display) == aErrNone &&
          sConnectDirect(router, routerSerialNumber) == aErrNone &&
          target.connectThroughLinkModule(&router) == aErrNone) {
        back = sReadRunning(target, &version, &build);
        target.disconnect();
      }
      router.disconnect();
    } else {
      Module module(0, uint8_t(0));
      if (_disableEther(module, display) == aErrNone && sConnectDirect(module, serialNumber) == aErrNone)
        back = sReadRunning(module, &version, &build);
      module.disconnect();
    }
    // The checks come after each poll, so at least one attempt is made even when confirmWaitMs is
    // 0.
    if (back || aTime_GetMSTicks() - start >= confirmWaitMs || Interrupt::Requested()) break;
    aTime_MSSleep(kConfirmPollMs);
  }
  display.mute_messages(false);
  // An interrupt without an answer gives false, so the caller prints the interruption line.
  if (!back && Interrupt::Requested()) return false;
  if (!back && linkStayedUp) {
    // Its link never dropped and it does not answer now: nothing says the
    // new firmware started.
    display.message(L::ERROR, "Update of device %08X could not be confirmed: it kept its link up after reboot and did "
                              "not answer within %u s",
                    serialNumber, unsigned(confirmWaitMs / 1000));
    return false;
  }
  // No answer after the link dropped as expected is only a warning: confirmed is recorded as null
  // and the update still counts.
  if (!back) {
    if (report) (*report)["update"]["confirmed"] = nullptr;
    display.message(L::ERROR, "Warning: device %08X did not come back within %u s after the update; its firmware "
                              "could not be confirmed",
                    serialNumber, unsigned(confirmWaitMs / 1000));
    return true;
  }
  // An image without a build number (no information block) has nothing to
  // compare with.
  if (expectedBuild != 0 && build != expectedBuild) {
    display.message(L::ERROR, "Update of device %08X failed: it came back running version %s build %u, not the "
                              "image's build %u",
                    serialNumber, aText_Escape(version).c_str(), unsigned(build), expectedBuild);
    return false;
  }
  // Reached when the builds match or the image has no build; the confirmed version and build go
  // into the report.
  display.message(L::INFO, "Device %08X now runs version %s build %u", serialNumber, version.c_str(), unsigned(build));
  if (report) (*report)["update"]["confirmed"] = {{"version", version}, {"build", build}};
  return true;
}
