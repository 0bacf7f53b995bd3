// The steps of a firmware update over a device's normal link, callable on
// their own for a module that is already connected (the recovery flow sends
// the firmware this way once its recovery loader has come up).
#pragma once
#include <cstdint>
#include <string>

#include "BirdFile.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aErr.h"

// True when the image may be sent to the connected device: it has blocks,
// it is generic or made for serialNumber, the device is serialNumber and its
// model is the image's. Otherwise why (when given) says which of these failed,
// naming both sides, and cause (when given) is wrong_device, or no_answer
// when the device did not tell its serial number or model.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Torvelin::Vantorium::Module& module,
                        unsigned serialNumber, std::string* why = nullptr, Cause* cause = nullptr);
// Why a transfer failed, from the first step that did: a cause and the
// words for the user's last line.
struct TransferFailure {
  Cause cause = Cause::none;
  std::string words;
};

// Enters the loader, sends the loader blocks and starts the loader. A failed
// block ends the transfer; the loader is then not started. failure (when
// given) says why a transfer failed.
aErr _transfer_loader(UpdaterDisplayInterface& display, Torvelin::Vantorium::Module& module, BirdFile& image,
                      TransferFailure* failure = nullptr);
// Sends the firmware blocks (five tries each) and reboots into them. A direct
// link that stays up past the reboot bound fails the transfer, unless
// linkStayedUp is given: it is then set and the result is success, leaving it
// to the caller to ask the device what it runs.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Torvelin::Vantorium::Module& module, BirdFile& image,
                        bool routed, bool useUEIBytes, bool* linkStayedUp = nullptr,
                        TransferFailure* failure = nullptr);
