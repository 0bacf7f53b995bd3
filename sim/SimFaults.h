// Misbehaviour a simulated module shows on demand, so that tests and
// operators can see how the host copes. Each field is one documented
// device-sim option (see SimFaults_Usage).
#pragma once
#include <cstdint>
#include <string>

struct SimFaults {
  uint32_t badSumAt = 0;         // the n-th SUM (counted from 1) answers a wrong checksum; 0: never
  uint32_t badSumCount = 1;      // and so do the SUMs right after it, this many in all
  bool dataCountMismatch = false;  // every DATA reply reports one byte less than was sent
  bool prepareBlockSizeZero = false;  // PREPARE answers "accepted" with a largest write of 0
  bool noDropAfterReboot = false;  // REBOOT starts the new firmware but keeps the link up
  uint32_t silentAfter = 0;      // after this many requests the module answers nothing more; 0: never
  // Error replies to one request: command code, and the option (UEI) or
  // sub-command/operation byte (raw commands); -1 matches any.
  int errorCommand = -1;
  int errorOption = -1;
  uint8_t errorCode = 0;         // aErr sent back; 0: no error fault
  bool interfaceInUse = false;   // the device is already taken: connections are refused (serial: silence)

  bool errorMatches(uint8_t command, uint8_t option) const {
    return errorCode != 0 && (errorCommand < 0 || errorCommand == command) &&
           (errorOption < 0 || errorOption == option);
  }
};

// Applies one "name[=value]" fault option (the names of SimFaults_Usage).
// False with *why set when the text is not one of them.
bool SimFaults_Parse(const std::string& text, SimFaults* faults, std::string* why);
// Splits a fault option at its first '=': "bad-sum=3:2" is the name bad-sum
// with the value 3:2; a name alone has an empty value. Every simulated
// device's fault options are written this way.
void SimFaults_Split(const std::string& text, std::string* name, std::string* value);
// The help lines for the fault options, one per option.
const char* SimFaults_Usage();
