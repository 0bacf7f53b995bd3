// The command-line front end: options into Parameters, usage and reports,
// and the dispatch of the requested commands to the Updater.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "aLinkSpec.h"

enum COMMANDS : uint32_t {
  CMD_DISCOVER = 0x00000001,
  CMD_UPDATE = 0x00000002,
  CMD_LIST_BUILDS = 0x00000004,
  CMD_GET = 0x00000008,
  CMD_INFO = 0x00000010,
  CMD_CHECK = 0x00000020,
  CMD_FINGERPRINT = 0x00000040,
  CMD_Z = 0x00000080,
  CMD_JWT = 0x00000100,
  CMD_LIST_LOCAL = 0x00000200,
  CMD_HELP = 0x80000000,
};
// Any command at all; also covers bits no option sets.
constexpr uint32_t kAnyCommandMask = 0x000307FF;

class CommandsClass {
 public:
  void Set(uint32_t bits) { word |= bits; }
  bool IsSet(uint32_t mask) const { return (word & mask) != 0; }

 private:
  uint32_t word = 0;
};

#define UPDATE_SERVER_HOST "update.torvelin.example"
#define UPDATE_SERVER_HTTP_URL "http://" UPDATE_SERVER_HOST "/cgi/u"
#define UPDATE_SERVER_HTTPS_URL "https://" UPDATE_SERVER_HOST "/cgi/u"

struct Parameters {
  CommandsClass commands;
  uint32_t serialNumber = 0;
  uint32_t routerSerialNumber = 0;
  int32_t transport = 1;  // 1 USB, 2 TCP/IP, 255 recovery over serial, 0 invalid
  bool transportGiven = false;
  std::string serialPort;
  uint32_t baudRate = 115200;
  uint8_t moduleAddress = 0;
  std::string birdFile;
  std::string historyMessage;
  std::string buildNumber;
  bool echo = false;
  std::string serverUrl = UPDATE_SERVER_HTTP_URL;
  bool flagN = false;
  std::string storeDir;
  std::string appName;
  std::string homeDir;
  std::string logMode = "a+";
  std::string logFile = "Updater.log";
  bool override = false;
  bool useUEIBytes = true;
  uint32_t logMask = 0;
  bool logMaskGiven = false;
  bool helpGiven = false;
  unsigned ignoredArguments = 0;  // arguments the parsing rules skipped (each warned about)
  bool versionGiven = false;  // --version: print the version line and stop
  bool json = false;          // --json: one JSON document on standard output
  bool outdated = false;      // --outdated: every device older than the server's latest
  bool dryRun = false;        // --dry-run: say what --outdated would update, touch nothing
  unsigned jobs = 1;          // --jobs: devices of an --outdated run worked on at once
  bool jobsGiven = false;
  bool progressJson = false;  // --progress json: progress events on standard error
  char* owned = nullptr;  // released by _release_params
};

constexpr int kTransportRecover = 255;
// The most devices --jobs lets one run work on at once: each takes a thread,
// a device link and its file descriptors.
constexpr unsigned kMaxJobs = 64;
// Version of the --json document layout; raised when a field changes meaning
// or goes away (new fields do not raise it).
constexpr int kJsonSchema = 2;

int _get_params(CLI_Display& display, int argc, char** argv, Parameters* params);
int _validate_params(Parameters* params);
void _release_params(Parameters* params);
uint32_t _get_hex_arg(const char* text, char** end);
uint32_t _get_int_arg(const char* text, char** end);
// A -u value: kept verbatim when it carries a scheme, otherwise a bare
// host[:port] that gets "http://" and the server path.
std::string _server_url_from_arg(const std::string& value);

void _display_app_version(CLI_Display& display);
void _display_copyright(CLI_Display& display);
// The usage text on out: standard output when asked for (-h, --help, or no
// command), standard error after a usage error.
void _display_usage(FILE* out, bool extended, bool full);
void _display_builds(CLI_Display& display, std::map<std::string, std::string>& builds, unsigned serialNumber);
void _display_fingerprint(CLI_Display& display, Fingerprint& fingerprint);
void _display_jwt(CLI_Display& display, const std::string& jwt);
void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& devices, linkType type);

// The whole program; returns the exit status.
int updater_main(int argc, char** argv);
