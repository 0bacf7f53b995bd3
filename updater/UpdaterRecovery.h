// The chip procedures under Updater::Get_Fingerprint and
// Updater::Recover_Firmware: identification and programming through the LPC
// ISP boot loader, and the loader transfer over the i.MX Serial Download
// Protocol.
#pragma once
#include <string>

#include "BirdFile.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"
#include "aErr.h"

class Updater;

// The speed at which recovery identifies a chip; an LPC boot loader stays
// locked on to it until it is told another.
const unsigned kRecoveryIdentifyBaud = 115200;

// True when an LPC boot loader answered on port; fingerprint then holds its
// four serial number words in the order received. Nothing is shown; on
// failure why (when given) says in one line what the probe found: no such
// port, no answer to "?", an answer other than "Synchronized", an unreadable
// serial number.
bool _get_fingerprint_lpc(std::string port, unsigned baud, Fingerprint& fingerprint, std::string* why = nullptr);

// Programs the firmware blocks of an already descrambled image through the
// LPC boot loader, which must have been synchronised at the identification
// speed, reads the flash back to check it and starts the chip. baud is the
// speed for the programming (the chip is told to switch to it). False, with
// an error message shown, when anything went wrong.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, std::string& port, unsigned baud,
                           Fingerprint& fingerprint);

// Writes the loader blocks of image into an i.MX processor over the Serial
// Download Protocol ("USB": USB HID, else a serial device path) and starts
// it: 0, aErrNotReady when the processor cannot be reached, aErrParam for a
// loader block too short for its address, aErrConnection when a write failed.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image, std::string port);
