// The object through which the front end runs every command. It keeps
// nothing between operations but the files in the store.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "aLinkSpec.h"

class UpdaterLock;

class Updater {
 public:
  Updater(const char* serverUrl, const char* storeDir, UpdaterDisplayInterface& display);
  ~Updater();

  void Set_UEIBytes_Load(bool enabled) { useUEIBytes = enabled; }
  const std::string& ServerUrl() const { return serverUrl; }
  // When set, -C, -I and -U also fill this document (for --json) with what
  // they print; null leaves them printing only.
  void Set_Report(nlohmann::json* document) { report = document; }

  // Device discovery and report.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  std::vector<DeviceInfo> Discover_VTNetwork_Devices(unsigned routerSerialNumber, linkType type);

  // Firmware acquisition.
  unsigned Download_Firmware(unsigned serialNumber, std::string build, bool override, bool noCalibration);
  // For fleet runs: the path of build's image in the device's store folder
  // when one is there that verifies, loads, names that build (or none) and
  // fits the device (generic, or made for it); empty otherwise. generic
  // tells whether it is a generic image (personalised at update time).
  std::string Stored_Image(unsigned serialNumber, unsigned build, bool* generic = nullptr);
  // Stores the verified generic image at fromPath as build's image of this
  // device too, as a download would (LATEST_DOWNLOAD recorded), without
  // asking the server again. False, with the cause printed, when it could
  // not be stored.
  bool Store_Shared_Image(unsigned serialNumber, unsigned build, const std::string& fromPath);
  // ok (when given) tells a failed request from a list that is empty.
  std::map<std::string, std::string> Get_BuildList(unsigned serialNumber, bool* ok = nullptr);
  std::map<std::string, std::string> Get_BuildListLocal(unsigned serialNumber);
  std::string Get_JWT(unsigned serialNumber, bool* ok = nullptr);
  // The image for an update or recovery: birdFile when given, else build's
  // image from the device's store folder, downloaded first when download is
  // true and it is missing. Throws std::runtime_error when no image can be
  // loaded.
  BirdFile load_bird(const char* verb, std::string birdFile, unsigned serialNumber, unsigned build, bool download);
  // Why load_bird found no image for the same arguments, in words for the
  // user: the file missing, unreadable or not an image, and which file; and
  // as a cause (when given): not_found for a build the store does not hold,
  // file_error for a file that cannot be opened, bad_image for one that is
  // not a valid image.
  std::string why_no_bird(const std::string& birdFile, unsigned serialNumber, unsigned build,
                          Cause* cause = nullptr);
  // Prints why_no_bird's words as the failure ("Failed to load bird file:
  // ...") with its cause.
  void _fail_no_bird(const std::string& birdFile, unsigned serialNumber, unsigned build);

  // Firmware update and recovery.
  bool Update_Firmware(unsigned serialNumber, unsigned build, const std::string& birdFile, uint8_t moduleAddress,
                       unsigned routerSerialNumber, bool override);
  // After a failed Update_Firmware or Lock_Port: why the device or port was
  // not touched when someone else has it ("being updated by pid N", "in use
  // by another program", "in use by pid N"); empty when it failed for any
  // other reason.
  const std::string& HeldBy() const { return heldBy; }
  // After an Update_Firmware a signal stopped: whether the device still runs
  // the firmware it ran (stopped before its loader started).
  bool FirmwareKept() const { return firmwareKept; }
  bool Recover_Firmware(const std::string& serialPort, unsigned build, unsigned baudRate, unsigned serialNumber,
                        const std::string& birdFile, bool override);
  // The port (a serial port, or "USB" for the HID boot ROM) for this updater
  // alone while the result lives: two boot-ROM dialogues on one port garble
  // each other. Null, with the holder or the cause printed, when the port
  // does not exist (cause no_port), another updater has it or it cannot be
  // locked.
  std::unique_ptr<UpdaterLock> Lock_Port(const std::string& serialPort);
  bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& serialPort, unsigned serialNumber,
                       const std::string& birdFile, unsigned baudRate, bool resetAfter);

  // Store inspection: -C checks an image file, -I shows what the store
  // holds for one device (serialNumber non-zero) or for all of them.
  bool Check_BirdFile(const std::string& birdFile);
  bool Show_DeviceInfo(unsigned serialNumber);

  const std::string& StoreDir() const { return storeDir; }

 private:
  // After an update: waits for the device (through its router when routed)
  // and prints the version and build it runs. False when it runs another
  // build than the image's, or when it kept its link up after the reboot
  // (linkStayedUp) and does not answer; a device that merely stays away is
  // only a warning.
  bool _confirm_update(unsigned serialNumber, unsigned expectedBuild, unsigned routerSerialNumber,
                       uint8_t moduleAddress, bool linkStayedUp);
  // For --json: records the image an update or recovery sent (build,
  // version, file, firmware blocks and their bytes, time taken) under
  // "update" in the report, and gives that object for the caller to add to.
  nlohmann::json& _report_transfer(const BirdFile& image, uint64_t elapsedMs);

  std::string serverUrl;
  std::string storeDir;
  UpdaterDisplayInterface& display;
  uint8_t recoveryChip = 0;
  bool useUEIBytes = false;
  // How long a successful update waits for the device to come back before
  // warning that its new firmware could not be confirmed.
  const unsigned confirmWaitMs = 30000;
  nlohmann::json* report = nullptr;
  std::string heldBy;
  bool firmwareKept = false;
};

// The server's latest-build reply line as a build number (white space
// around it allowed); false for anything else, build 0 included.
bool _read_latest_build(std::string text, unsigned* build);

// Opens the store on storeDir for one operation. A store that cannot be
// opened is reported once ("Failed to Create UpdaterStore in: <caller> ...")
// and gives null; the caller then gives up.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display, const std::string& storeDir,
                                                  const char* caller);
