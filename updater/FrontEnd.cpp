#include "FrontEnd.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "OptionParser.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterLock.h"
#include "UpdaterFleet.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aErr.h"
#include "aDirectory.h"
#include "aText.h"
#include "aVersion.h"

namespace {
enum OptionId {
  kHelp = 0, kCommand = 1, kParameter = 2, kHttps = 3, kHttp = 4, kVersion = 5, kJson = 6, kOutdated = 7, kDryRun = 8
};

// Read column by column: commands, then help and parameters, then the rest.
const OptionEntry kOptions[] = {
    {kCommand, "-B", 0},        {kCommand, "-L", 0},   {kCommand, "-D", 0},  {kCommand, "-G", 0},
    {kCommand, "-I", 0},        {kCommand, "-U", 0},   {kCommand, "-OVERRIDE", 0},
    {kCommand, "-N", 0},        {kCommand, "-Y", 0},   {kCommand, "-C", 0},  {kCommand, "-J", 0},
    {kHelp, "-h", 0},           {kHelp, "-H", 0},      {kParameter, "-n", 0}, {kParameter, "-X", 1},
    {kParameter, "-Z", 1},      {kParameter, "-m", 1}, {kParameter, "-i", 1}, {kParameter, "-b", 1},
    {kParameter, "-d", 1},      {kParameter, "-t", 1}, {kParameter, "-f", 1}, {kParameter, "-r", 1},
    {kParameter, "-s", 1},      {kParameter, "-o", 1}, {kParameter, "-e", 0}, {kParameter, "-l", 1},
    {kParameter, "-k", 1},      {kParameter, "-u", 1}, {kHelp, "--help", 0}, {kHttp, "--http", 0},
    {kHttps, "--https", 0},     {kVersion, "--version", 0}, {kJson, "--json", 0},
    {kOutdated, "--outdated", 0}, {kDryRun, "--dry-run", 0},  {-1, nullptr, 0},
};

const char kAppName[] = "Updater";
const char kAppVersion[] = "Version: " VT_VERSION " " VT_RELEASE_DATE;

const char kUsageShort[] =
    "\n"
    "Application Usage:\n"
    "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "\n"
    "  Vantorium Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";

const char kUsageParameters[] =
    "  Parameters to commands:\n"
    "     -i <torvelin_directory>  - The Torvelin directory used for storage of \n"
    "                                firmware files. [Default: ~/.torvelin ].\n"
    "     -b <build number>        - Build version of the firmware to transfer.\n"
    "                                [Default: latest version available].\n"
    "     -d <device>              - Device serial number of the device to access.\n"
    "     -t <transport type>      - communications method [USB,TCP,RECOVER].\n"
    "     -f <bird file>           - Firmware file to be transferred to device.\n"
    "     -r <router serial>       - indirect connection through router device\n"
    "     -s <serial port>         - name of serial port to use for recovery\n"
    "     -o <baud rate>           - baud rate for serial port (2400, 4800, 9600,\n"
    "                                19200, 38400, 57600, 115200, 230400)\n"
    "  Commands:\n"
    "     -B                       - list the Builds available for given device.\n"
    "\n"
    "     -L                       - list the local Builds available for given device.\n"
    "\n"
    "     -D                       - Discover devices that are currently connected.\n"
    "\n"
    "     -G                       - Get build file from the Torvelin server and\n"
    "                                store on local machine for download to device.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to obtain the latest build for the\n"
    "                                given device, override with \"-b\" option.\n"
    "\n"
    "     -U                       - Update the firmware on device specified.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to download the latest build for the\n"
    "                                given device, override with \"-b\" option or\n"
    "                                specify specific BIRD file using \"-f\" option.\n"
    "     -J                       - Get a JWT containing the devices software features\n"
    "     -H or -h                 - Display extended usage information.\n"
    "\n"
    "     --http                   - Use HTTP for the update server (" UPDATE_SERVER_HTTP_URL ").\n"
    "     --https                  - Use HTTPS for the update server (" UPDATE_SERVER_HTTPS_URL ").\n"
    "                                Recommended; HTTPS will be the default in the next major version.\n"
    "     --json                   - Print one JSON document on standard output instead of\n"
    "                                the report; messages go to standard error.\n"
    "     --outdated               - With -D: list the devices whose build is older than the\n"
    "                                server's latest. With -G -U: install the latest build\n"
    "                                on each of them, one after another.\n"
    "     --dry-run                - With -G -U --outdated: say what would be done, touch nothing.\n";

const char kUsageExtended[] =
    "  Extended Parameters:\n"
    "     -e                       - echoing of bytes enabled during recovery.\n"
    "\n"
    "     -m                       - Attemps to use UEIBytes for faster loading\n"
    "     -l 'log message'         - message to place in device history log\n"
    "     -k <filename>            - log messages written into given filename\n"
    "                                Default:[APP.log]\n"
    "     -u <host:port>           - The hostname and port of the update server\n"
    "                                Default: " UPDATE_SERVER_HOST ":port\n"
    "  Extended Commands:\n"
    "     -I                       - View stored device information.\n"
    "                                Must either use DISCOVER command [\"-D\"] or\n"
    "                                specify a specific device [\"-d\" option].\n"
    "\n"
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.\n"
    "                                This option should only be used when authorized by\n"
    "                                Torvelin development engineers.\n"
    "\n"
    "     -N                       - Get fingerprint from a device, requires -s\n"
    "\n"
    "     -X <BIT_MASK>            - Bitmask for Logging\n"
    "                                DEBUG_Updater       0x00000001\n"
    "                                DEBUG_History       0x00000002\n"
    "                                DEBUG_Attributes    0x00000004\n"
    "                                DEBUG_BirdFile      0x00000008\n"
    "                                DEBUG_Network       0x00000010\n"
    "                                DEBUG_ServerComm    0x00000020\n"
    "\n"
    "                                DEBUG_Network       0x00000100\n"
    "                                DEBUG_Network_SR    0x00000200\n"
    "                                DEBUG_Network_FIRM  0x00000400\n"
    "\n"
    "                                DEBUG_NXPSerial     0x00001000\n"
    "                                DEBUG_NXPSerial_E   0x00002000\n"
    "                                DEBUG_NXPSerial_SR  0x00004000\n"
    "\n"
    "                                DEBUG_APP           0x00010000\n"
    "\n"
    "                                DEBUG_iMXSerial     0x10000000\n"
    "\n"
    "     -C                       - Check the given BIRDFILE\n"
    "\n";

const char kUsageSamples[] =
    " Sample usage:\n"
    "\n"
    "-D                             Discover all devices connected by either USB or TCPIP.\n"
    "                               Records the device information into the settings for that device.\n"
    "\n"
    "-D -t USB                      Discover all the devices connected by USB. Records the\n"
    "                               device information into the settings for that device.\n"
    "\n"
    "-D -t USB -d 0F5849A           Discover settings of the specific device (serial number 0x40F5849A)\n"
    "\n"
    "-G -d 40F5849A                 Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific device directory.\n"
    "\n"
    "-U -d 40F5849A                 Update the firmware on the specific device.\n"
    "                               Without other options, this command will try to locate\n"
    "                               the latest firmware version to be used for updating the device.\n"
    "\n"
    "-G -d 40F5849A -b 99528558     Get the specified build's firmware for the given device.\n"
    "                               Downloads the firmware file into the updater's specific\n"
    "                               device directory with the build number as the filename.\n"
    "\n"
    "-G -U -d 40F5849A              Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific\n"
    "                               device directory. After download, update the firmware\n"
    "                               using the latest release.\n"
    "\n"
    "-U -t RECOVER -s /dev/serial   Update the firmware as described above, but uses the serial interface\n"
    "                               in communicating with the device to install the latest firmware.\n"
    "\n"
    " Sample usage for network discovery and updates:\n"
    "\n"
    "-D -r D272031D                 Discover all devices connected to the I2C Vantorium network\n"
    "                               of the given routing device D272031D.\n"
    "\n"
    "-G -U -d 2181F0EE -r D272031D\n"
    "                               Get and Update to the latest firmware for device 2181F0EE\n"
    "                               indirectly through routing device D272031D.\n"
    "\n";

// Reads text made only of digits of the given base; 0 (and *end untouched)
// for anything else, including a value that does not fit in 32 bits.
uint32_t readDigits(const char* text, char** end, int base) {
  if (!end || !text) return 0;
  for (const char* p = text; *p; ++p)
    if (base == 16 ? !isxdigit(static_cast<unsigned char>(*p)) : !isdigit(static_cast<unsigned char>(*p))) return 0;
  errno = 0;
  char* stop = nullptr;
  unsigned long long v = strtoull(text, &stop, base);
  if (errno == ERANGE || v > UINT32_MAX) return 0;
  *end = stop;
  return static_cast<uint32_t>(v);
}

bool hasHexPrefix(const char* text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// The -d and -r value: optional 0x prefix, then hexadecimal digits. A value
// that reads as 0 is reported (without its prefix) and refused.
// what names the number in the messages ("serial number", "router serial number").
bool readSerial(CLI_Display& display, const std::string& value, uint32_t* out, const char* what) {
  const char* text = value.c_str();
  if (hasHexPrefix(text)) {
    Log::log(DEBUG_Updater, "Discarding '0x' %s prefix\n", what);
    text += 2;
  }
  char* end = nullptr;
  *out = _get_hex_arg(text, &end);
  if (*out == 0)
    display.message(UpdaterDisplayInterface::ERROR, "Invalid %s obtained from argument [%s]", what,
                    aText_EscapeCString(text).c_str());
  return *out != 0;
}

std::string baseName(const char* path) {
  if (!path) return "";
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}
}  // namespace

uint32_t _get_hex_arg(const char* text, char** end) { return readDigits(text, end, 16); }
uint32_t _get_int_arg(const char* text, char** end) { return readDigits(text, end, 10); }

std::string _server_url_from_arg(const std::string& value) {
  // Schemes are case-insensitive: HTTP://host is a URL, not a host name.
  std::string lower;
  for (char c : value.substr(0, 8)) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) return value;
  return "http://" + value + "/cgi/u";
}

int _validate_params(Parameters*) { return 0; }

void _release_params(Parameters* params) {
  if (params && params->owned) {
    free(params->owned);
    params->owned = nullptr;
  }
}

int _get_params(CLI_Display& display, int argc, char** argv, Parameters* params) {
  using L = UpdaterDisplayInterface;
  *params = Parameters{};
  params->appName = baseName(argc > 0 ? argv[0] : nullptr);
  char home[2048] = "";
  if (aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone) params->homeDir = home;

  int result = 0;
  int serverChoices = 0;
  // The rules skip what they cannot read; the user is told of each skipped
  // argument, in command-line order, up to where parsing stops.
  std::vector<IgnoredArgument> ignored;
  std::vector<ParsedOption> options = ParseOptions(kOptions, argc, argv, &ignored);
  // Known before anything is printed: in JSON mode standard output carries
  // the document alone, whatever the other options say.
  for (const ParsedOption& opt : options)
    if (opt.entry->id == kJson) {
      params->json = true;
      display.set_json_mode(true);
    }
  size_t warned = 0;
  auto warnUpTo = [&](int index) {
    for (; warned < ignored.size() && ignored[warned].index < index; ++warned) {
      display.message(L::ERROR, "Warning: ignored argument [%s] (%s)", aText_Escape(ignored[warned].text).c_str(),
                      ignored[warned].reason);
      params->ignoredArguments++;
    }
  };
  for (const ParsedOption& opt : options) {
    warnUpTo(opt.index);
    const char* text = opt.entry->text;
    const char* value = opt.value.c_str();
    switch (opt.entry->id) {
      case kHelp:
        params->commands.Set(CMD_HELP);
        params->helpGiven = true;
        return 0;
      case kVersion:
        // Like help: the version line alone, whatever else is given.
        params->versionGiven = true;
        return 0;
      case kHttps:
        params->serverUrl = UPDATE_SERVER_HTTPS_URL;
        serverChoices++;
        break;
      case kHttp:
        params->serverUrl = UPDATE_SERVER_HTTP_URL;
        serverChoices++;
        break;
      case kJson:
        break;  // taken before the loop
      case kOutdated:
        params->outdated = true;
        break;
      case kDryRun:
        params->dryRun = true;
        break;
      case kCommand:
        switch (text[1]) {
          case 'B': params->commands.Set(CMD_LIST_BUILDS); break;
          case 'C': params->commands.Set(CMD_CHECK); break;
          case 'D': params->commands.Set(CMD_DISCOVER); break;
          case 'G': params->commands.Set(CMD_GET); break;
          case 'I': params->commands.Set(CMD_INFO); break;
          case 'J': params->commands.Set(CMD_JWT); break;
          case 'L': params->commands.Set(CMD_LIST_LOCAL); break;
          case 'N': params->commands.Set(CMD_FINGERPRINT); break;
          case 'U': params->commands.Set(CMD_UPDATE); break;
          case 'O': params->override = true; break;
          default:
            display.message(L::ERROR, "Unhandled command: [%s]", text);
            result = 1;
        }
        break;
      case kParameter:
        switch (text[1]) {
          case 'd':
            if (!readSerial(display, opt.value, &params->serialNumber, "serial number"))
              result = 1;
            break;
          case 'r':
            if (!readSerial(display, opt.value, &params->routerSerialNumber, "router serial number"))
              result = 1;
            break;
          case 't':
            params->transportGiven = true;
            if (strncmp(value, "USB", 3) == 0) {
              params->transport = USB;
            } else if (strncmp(value, "TCP", 3) == 0) {
              params->transport = TCPIP;
            } else if (strncmp(value, "RECOVER", 7) == 0) {
              params->transport = kTransportRecover;
            } else {
              display.message(L::ERROR, "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                              value);
              params->transport = 0;
              result = 1;
            }
            break;
          case 'b': {
            // Build 0 stands for "the latest build": a value that is not a
            // build number must not quietly turn into it.
            char* end = nullptr;
            uint32_t build = _get_int_arg(value, &end);
            if (build == 0) {
              display.message(L::ERROR, "Invalid build number obtained from argument [%s]",
                              aText_Escape(opt.value).c_str());
              result = 1;
              break;
            }
            params->buildNumber = std::to_string(build);
            break;
          }
          case 'o': {
            // A rate that is not a number would open the port at a rate
            // nobody asked for.
            char* end = nullptr;
            params->baudRate = _get_int_arg(value, &end);
            if (params->baudRate == 0) {
              display.message(L::ERROR, "Invalid baud rate obtained from argument [%s]",
                              aText_Escape(opt.value).c_str());
              result = 1;
            }
            break;
          }
          case 's': params->serialPort = opt.value; break;
          case 'f': params->birdFile = opt.value; break;
          case 'i': params->storeDir = opt.value; break;
          case 'l': params->historyMessage = opt.value; break;
          case 'k': params->logFile = opt.value; break;
          case 'e': params->echo = true; break;
          case 'n': params->flagN = true; break;
          case 'Z': params->commands.Set(CMD_Z); break;
          case 'm': params->useUEIBytes = value[0] == '1' || strncmp(value, "true", 4) == 0; break;
          case 'u':
            params->serverUrl = _server_url_from_arg(opt.value);
            serverChoices++;
            break;
          case 'X': {
            params->logMaskGiven = true;
            bool hex = hasHexPrefix(value);
            char* end = nullptr;
            errno = 0;
            unsigned long long v = strtoull(value, &end, hex ? 16 : 10);
            if (*end || errno == ERANGE || v > UINT32_MAX || value[0] == '-' || value[0] == '+' || isspace(static_cast<unsigned char>(value[0]))) {
              display.message(L::ERROR, "Invalid format for \"%s\" parameter, unprocessed characters [%s]", text,
                              *end ? end : value);
            } else {
              params->logMask = static_cast<uint32_t>(v);
              Log::ActivatePackage(params->logMask);
            }
            break;
          }
          default:
            if (opt.hasValue)
              display.message(L::ERROR, "Unhandled option: [%s][%s]", text, value);
            else
              display.message(L::ERROR, "Unhandled option: [%s]", text);
            result = 1;
        }
        break;
      default:
        display.message(L::ERROR, "Invalid argument: %s", text);
        result = 1;
    }
  }

  warnUpTo(argc);
  if (serverChoices > 1) {
    display.message(L::ERROR,
                    "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.");
    result = 1;
  }
  Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->appName.c_str());
  for (int i = 1; i < argc; ++i) Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);
  return result ? result : _validate_params(params);
}

void _display_app_version(CLI_Display& display) {
  display.message(UpdaterDisplayInterface::INFO, "%s (%s)", kAppName, kAppVersion);
}

void _display_copyright(CLI_Display& display) {
  display.message(UpdaterDisplayInterface::INFO, "Copyright (c) 2026 Torvelin. All rights reserved.");
}

void _display_usage(bool extended, bool full) {
  fprintf(stderr, kUsageShort, kAppName);
  if (full) fputs(kUsageParameters, stderr);
  if (full && extended) fputs(kUsageExtended, stderr);
  if (full) fputs(kUsageSamples, stderr);
}

void _display_builds(CLI_Display& display, std::map<std::string, std::string>& builds, unsigned serialNumber) {
  using L = UpdaterDisplayInterface;
  if (builds.empty()) {
    display.message(L::INFO, "No builds found for device [%08X]", serialNumber);
    return;
  }
  display.message(L::INFO, "Build List for device [%08X]:\n", serialNumber);
  display.message(L::INFO, "%-15.15s\t%-15.15s", "Build", "Version");
  // Build numbers and versions come from the server or from image files.
  for (const auto& b : UpdateServerRequest::SortBuildsByVersion(builds))
    display.message(L::INFO, "%-15.15s\t%-15.15s", aText_Escape(b.first).c_str(), aText_Escape(b.second).c_str());
}

void _display_fingerprint(CLI_Display& display, Fingerprint& f) {
  display.message(UpdaterDisplayInterface::INFO, "[ %08X %08X %08X %08X ]", f.word[0], f.word[1], f.word[2],
                  f.word[3]);
}

void _display_jwt(CLI_Display& display, const std::string& jwt) {
  display.message(UpdaterDisplayInterface::INFO, "%s", aText_Escape(jwt).c_str());
}

void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& devices, linkType type) {
  using L = UpdaterDisplayInterface;
  display.message(L::INFO, "Discovered Devices: (%s)", type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown");
  if (devices.empty()) {
    display.message(L::INFO, "    No devices found.");
    return;
  }
  if (type == USB)
    display.message(L::INFO, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(L::INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name");
  for (const DeviceInfo& d : devices) {
    const linkSpec& s = d.spec;
    if (s.type == TCPIP) {
      const uint8_t* ip = reinterpret_cast<const uint8_t*>(&s.t.ip.ipAddress);
      char addr[20];
      snprintf(addr, sizeof addr, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
      display.message(L::INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s", s.serialNumber,
                      s.module, s.router, aDefs_GetModelName(s.model), d.major, d.minor, d.patch, d.build, addr,
                      aText_Escape(d.name).c_str());
    } else if (d.error != 0) {
      display.message(L::INFO,
                      "    %08X  [Error (%d): Device in use. Close all other Torvelin associated applications.]",
                      s.serialNumber, d.error);
    } else {
      display.message(L::INFO, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s", s.serialNumber, s.module,
                      s.router, aDefs_GetModelName(s.model), d.major, d.minor, d.patch, d.build, aText_Escape(d.name).c_str());
    }
  }
}

namespace {
using Json = nlohmann::json;

std::string hex8(uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%08X", value);
  return text;
}

const char* transportName(uint32_t type) { return type == USB ? "USB" : type == TCPIP ? "TCPIP" : "Unknown"; }

Json errorObject(aErr code, const std::string& message) {
  return {{"code", code}, {"name", aError_GetErrorText(code)}, {"message", message}};
}

// A build number is a number in the document when it reads as one; what a
// server or file gives that does not stays text.
Json buildValue(const std::string& build) {
  char* end = nullptr;
  uint32_t n = _get_int_arg(build.c_str(), &end);
  if (n != 0 && end && *end == '\0') return n;
  return build;
}

Json buildsArray(std::map<std::string, std::string>& builds) {
  Json list = Json::array();
  for (const auto& b : UpdateServerRequest::SortBuildsByVersion(builds))
    list.push_back({{"build", buildValue(b.first)}, {"version", b.second}});
  return list;
}

Json deviceObject(const DeviceInfo& d) {
  const linkSpec& s = d.spec;
  char version[40];
  snprintf(version, sizeof version, "%d.%d.%u", d.major, d.minor, unsigned(d.patch));
  Json dev = {{"transport", transportName(s.type)},
              {"serial", hex8(s.serialNumber)},
              {"module", s.module},
              {"router", s.router},
              {"model", s.model},
              {"model_name", aDefs_GetModelName(s.model)},
              {"version", version},
              {"build", d.build},
              {"name", d.name}};
  if (s.type == TCPIP) {
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&s.t.ip.ipAddress);
    char addr[20];
    snprintf(addr, sizeof addr, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    dev["ip"] = addr;
  }
  if (d.networkAddress) {
    dev["network_address"] = d.networkAddress;
    dev["router_serial"] = hex8(s.routerSerialNumber);
  }
  if (d.error != 0)
    dev["error"] = errorObject(static_cast<aErr>(d.error),
                               "Device in use. Close all other Torvelin associated applications.");
  return dev;
}

Json fleetObject(const FleetDevice& f, bool summary) {
  Json o = deviceObject(f.device);
  o["latest_build"] = f.latestBuild ? Json(f.latestBuild) : Json(nullptr);
  o["latest_version"] = f.latestVersion;
  o["outdated"] = f.outdated;
  if (!f.problem.empty()) o["problem"] = f.problem;
  if (summary) {
    o["old_build"] = f.device.build;
    o["new_build"] = f.newBuild;
    o["result"] = f.result;
    if (!f.reason.empty()) o["reason"] = f.reason;
    if (!f.update.is_null()) o["update"] = f.update;
  }
  return o;
}

void displayOutdated(CLI_Display& display, const std::vector<FleetDevice>& fleet) {
  using L = UpdaterDisplayInterface;
  display.message(L::INFO, "Out-of-date devices:");
  bool any = false;
  for (const FleetDevice& f : fleet) {
    if (!f.outdated) continue;
    if (!any) display.message(L::INFO, "    Device    Running (Build)        Latest (Build)");
    any = true;
    const DeviceInfo& d = f.device;
    char running[48];
    snprintf(running, sizeof running, "%d.%d.%u (%u)", d.major, d.minor, unsigned(d.patch), d.build);
    display.message(L::INFO, "    %08X  %-22s %s (%u)", d.spec.serialNumber, running,
                    f.latestVersion.empty() ? "?" : aText_Escape(f.latestVersion).c_str(), f.latestBuild);
  }
  if (!any) display.message(L::INFO, "    No out-of-date devices.");
}

void displaySummary(CLI_Display& display, const std::vector<FleetDevice>& fleet) {
  using L = UpdaterDisplayInterface;
  display.message(L::INFO, "Update summary:");
  if (fleet.empty()) display.message(L::INFO, "    No devices found.");
  for (const FleetDevice& f : fleet) {
    if (f.reason.empty())
      display.message(L::INFO, "    %08X  old build %u  new build %u  %s", f.device.spec.serialNumber, f.device.build,
                      f.newBuild, f.result.c_str());
    else
      display.message(L::INFO, "    %08X  old build %u  new build %u  %s: %s", f.device.spec.serialNumber,
                      f.device.build, f.newBuild, f.result.c_str(), aText_Escape(f.reason).c_str());
  }
}
}  // namespace

// The devices -D and --outdated look at: the modules behind a routing device,
// or those found on *type (USB when none was given, which *type then says).
static std::vector<DeviceInfo> _discover(UpdaterDisplayInterface& display, Updater& updater, unsigned router,
                                         linkType* type) {
  using L = UpdaterDisplayInterface;
  if (router) {
    display.message(L::INFO, "Searching for Vantorium Network devices connected to %08X", router);
    return updater.Discover_VTNetwork_Devices(router, *type);
  }
  display.message(L::INFO, "Searching for Vantorium devices");
  if (*type == INVALID) *type = USB;
  return updater.Discover_Devices(*type);
}

static void _print_json(CLI_Display& display, Json& document, int status, aErr failure, const char* fallback) {
  document["ok"] = status == 0;
  if (status != 0) {
    std::string message = display.first_error().empty() ? fallback : display.first_error();
    document["error"] = errorObject(failure, message);
    document["error"]["messages"] = display.errors();
  }
  // Bytes from devices, files and servers need not be UTF-8: the writer
  // replaces what is not, rather than failing the document.
  std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
  fputs(text.c_str(), stdout);
  fputc('\n', stdout);
}

int updater_main(int argc, char** argv) {
  using L = UpdaterDisplayInterface;
  Parameters params;
  CLI_Display display;
  Log::SetOutput(stderr);

  Json doc = {{"schema", kJsonSchema}};
  // What a failure is reported as in the document: a code for the kind of
  // failure, and the first error message printed as its cause.
  aErr failure = aErrUnknown;
  const char* fallback = "Command failed";
  std::string fallbackText;
  auto finish = [&](int code) {
    _release_params(&params);
    if (params.json) _print_json(display, doc, code, failure, fallback);
    return code;
  };
  auto fail = [&](aErr err, const char* what) {
    failure = err;
    fallback = what;
    return finish(1);
  };

  if (_get_params(display, argc, argv, &params) != 0) {
    _display_app_version(display);
    _display_copyright(display);
    _display_usage(false, false);
    return fail(aErrParam, "Invalid command line");
  }
  _display_app_version(display);
  if (params.versionGiven) return finish(0);
  if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(kAnyCommandMask)) {
    _display_copyright(display);
    _display_usage(params.logMaskGiven, params.helpGiven);
    return finish(0);
  }

  // A command that writes to a device runs only on a command line that was
  // read in full: a mistyped option must not quietly change what is sent.
  if (params.commands.IsSet(CMD_UPDATE) && !params.commands.IsSet(CMD_DISCOVER) && params.ignoredArguments) {
    display.message(L::ERROR, "Update refused: %u argument(s) of the command line were ignored; nothing was sent",
                    params.ignoredArguments);
    return fail(aErrParam, "Update refused");
  }

  std::string storeDir = params.storeDir;
  if (storeDir.empty()) {
    char home[2048];
    aErr err = aDirectory_GetHomeDirectory(home, sizeof home);
    if (err != aErrNone) {
      Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n", static_cast<int>(err));
      return fail(err, "No home directory");
    }
    storeDir = BuildPath(home, ".torvelin", nullptr);
  }
  storeDir = BuildPath(storeDir.c_str(), "updater", nullptr);
  params.storeDir = storeDir;
  if (aDirectory_Ensure(storeDir.c_str(), 0755) != aErrNone) {
    display.message(L::ERROR, "Could not find updater directory at %s: %s", aText_Escape(storeDir).c_str(),
                    strerror(errno));
    return fail(aErrIO, "No updater directory");
  }

  Updater updater(params.serverUrl.c_str(), storeDir.c_str(), display);
  if (params.json) updater.Set_Report(&doc);
  int status = 0;

  // Every out-of-date device: found as -D finds devices, then listed (-D) or
  // updated one after another (-G -U).
  if (params.outdated) {
    bool update = params.commands.IsSet(CMD_UPDATE) && !params.commands.IsSet(CMD_DISCOVER);
    if (!update && !params.commands.IsSet(CMD_DISCOVER)) {
      display.message(L::ERROR, "--outdated needs -D (list) or -G -U (update)");
      return fail(aErrParam, "--outdated without -D or -U");
    }
    if (params.transport == kTransportRecover) {
      display.message(L::ERROR, "--outdated cannot be used with -t RECOVER");
      return fail(aErrParam, "--outdated with -t RECOVER");
    }
    linkType type = params.transportGiven ? static_cast<linkType>(params.transport) : linkType(INVALID);
    std::vector<DeviceInfo> devices = _discover(display, updater, params.routerSerialNumber, &type);
    std::vector<FleetDevice> fleet = Fleet_Check(updater, display, devices);
    Json list = Json::array();
    if (!update) {
      displayOutdated(display, fleet);
      Json skipped = Json::array();
      for (const FleetDevice& f : fleet) {
        if (f.outdated) list.push_back(fleetObject(f, false));
        if (!f.problem.empty()) skipped.push_back(fleetObject(f, false));
      }
      doc["outdated"] = {{"transport", transportName(type)}, {"devices", list}, {"not_checked", skipped}};
      if (params.routerSerialNumber) doc["outdated"]["router_serial"] = hex8(params.routerSerialNumber);
      return finish(0);
    }
    unsigned failed = Fleet_Update(updater, display, fleet, params.routerSerialNumber, params.dryRun,
                                   params.override, params.json);
    displaySummary(display, fleet);
    for (const FleetDevice& f : fleet) list.push_back(fleetObject(f, true));
    doc["fleet"] = {{"transport", transportName(type)}, {"dry_run", params.dryRun}, {"devices", list},
                    {"failed", failed}};
    if (params.routerSerialNumber) doc["fleet"]["router_serial"] = hex8(params.routerSerialNumber);
    if (failed) {
      display.message(L::ERROR, "%u of %u device(s) failed", failed, unsigned(fleet.size()));
      // The document's message is this count, not one device's error.
      fallbackText = std::to_string(failed) + " of " + std::to_string(fleet.size()) + " device(s) failed";
      display.reset_first_error();
      return fail(aErrIO, fallbackText.c_str());
    }
    return finish(0);
  }
  if (params.dryRun) {
    display.message(L::ERROR, "--dry-run is only for -G -U --outdated");
    return fail(aErrParam, "--dry-run without --outdated");
  }

  if (params.commands.IsSet(CMD_FINGERPRINT)) {
    if (params.serialPort.empty()) {
      display.message(L::ERROR, "Must specify the serial port used for connecting");
      return fail(aErrParam, "No serial port");
    }
    std::unique_ptr<UpdaterLock> portLock = updater.Lock_Port(params.serialPort);
    if (!portLock) return fail(aErrBusy, "Serial port not available");
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, params.serialPort, 0xDEADDEAD, params.birdFile, params.baudRate, true)) {
      _display_fingerprint(display, fingerprint);
      doc["fingerprint"] = {{"port", params.serialPort},
                            {"words", {hex8(fingerprint.word[0]), hex8(fingerprint.word[1]),
                                       hex8(fingerprint.word[2]), hex8(fingerprint.word[3])}}};
    } else {
      display.message(L::ERROR, "Got no response from chip");
      failure = aErrTimeout;
      status = 1;
    }
  }

  if (params.commands.IsSet(CMD_GET)) {
    if (params.serialNumber == 0) {
      display.message(L::ERROR, "-G must specify a specific device via -d");
      display.message(L::ERROR, "--help for usage information");
      return fail(aErrParam, "No device");
    }
    display.message(L::INFO, "Retrieving firmware for device with serial number %08X", params.serialNumber);
    if (params.buildNumber.empty()) {
      display.message(L::INFO, "No build specified");
      display.message(L::INFO, "Using Latest build");
    } else {
      display.message(L::INFO, "Retrieving firmware build %s", params.buildNumber.c_str());
    }
    unsigned build = updater.Download_Firmware(params.serialNumber, params.buildNumber, params.override, false);
    Json get = {{"serial", hex8(params.serialNumber)}, {"ok", build != 0}};
    if (build) {
      get["build"] = build;
      get["file"] = BuildPath(storeDir.c_str(), StoreFolderName(params.serialNumber).c_str(),
                              (std::to_string(build) + ".bird").c_str(), nullptr);
      params.buildNumber = std::to_string(build);
      status = 0;
    } else {
      failure = aErrIO;
      fallback = "Download failed";
      status = 1;
    }
    doc["get"] = get;
  }

  if (params.commands.IsSet(CMD_DISCOVER)) {
    linkType type = (params.transportGiven && params.transport != kTransportRecover) ? static_cast<linkType>(params.transport) : linkType(INVALID);
    std::vector<DeviceInfo> devices = _discover(display, updater, params.routerSerialNumber, &type);
    _display_device_list(display, devices, type);
    Json list = Json::array();
    for (const DeviceInfo& d : devices) list.push_back(deviceObject(d));
    doc["discover"] = {{"transport", transportName(type)}, {"devices", list}};
    if (params.routerSerialNumber) doc["discover"]["router_serial"] = hex8(params.routerSerialNumber);
    return finish(0);
  }

  if (params.commands.IsSet(CMD_UPDATE)) {
    char* end = nullptr;
    unsigned build = _get_int_arg(params.buildNumber.c_str(), &end);
    updater.Set_UEIBytes_Load(params.useUEIBytes);
    bool ok;
    bool recover = params.transport == kTransportRecover;
    if (recover) {
      ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber, params.birdFile,
                                    params.override);
    } else if (params.serialNumber == 0) {
      display.message(L::ERROR, "Must specify the specific device to be updated");
      return fail(aErrParam, "No device");
    } else {
      ok = updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                   params.routerSerialNumber, params.override);
    }
    Json& u = doc["update"];
    u["transport"] = recover ? "RECOVER" : params.routerSerialNumber ? "ROUTED" : "DIRECT";
    if (params.serialNumber && !u.contains("serial")) u["serial"] = hex8(params.serialNumber);
    if (params.routerSerialNumber) u["router_serial"] = hex8(params.routerSerialNumber);
    if (recover) u["port"] = params.serialPort;
    u["result"] = ok ? "updated" : "failed";
    if (!ok) return fail(aErrIO, recover ? "Recovery failed" : "Update failed");
    return finish(0);
  }

  if (params.commands.IsSet(CMD_LIST_BUILDS) || params.commands.IsSet(CMD_LIST_LOCAL)) {
    bool local = !params.commands.IsSet(CMD_LIST_BUILDS);
    if (params.serialNumber == 0) {
      display.message(L::ERROR, local ? "Error must supply a serial number for the List Local Builds command"
                                      : "Error must supply a serial number for the List Builds command");
      _display_usage(false, false);
      return fail(aErrParam, "No device");
    }
    // A server that could not be asked is a failure; an empty list is not.
    bool listed = true;
    std::map<std::string, std::string> builds =
        local ? updater.Get_BuildListLocal(params.serialNumber) : updater.Get_BuildList(params.serialNumber, &listed);
    if (!listed) return fail(aErrConnection, "Server request failed");
    _display_builds(display, builds, params.serialNumber);
    doc["builds"] = {{"serial", hex8(params.serialNumber)},
                     {"source", local ? "store" : "server"},
                     {"builds", buildsArray(builds)}};
    return finish(0);
  }

  if (params.commands.IsSet(CMD_JWT)) {
    if (params.serialNumber == 0) {
      display.message(L::ERROR, "Error must supply a serial number for the Get JWT command");
      _display_usage(false, false);
      return fail(aErrParam, "No device");
    }
    bool fetched = true;
    std::string jwt = updater.Get_JWT(params.serialNumber, &fetched);
    if (!fetched) return fail(aErrConnection, "Server request failed");
    _display_jwt(display, jwt);
    doc["jwt"] = {{"serial", hex8(params.serialNumber)}, {"token", jwt}};
    return finish(0);
  }

  // Store inspection runs only when none of the commands above did.
  if (params.commands.IsSet(CMD_CHECK)) {
    if (params.birdFile.empty()) {
      display.message(L::ERROR, "-C must specify the BIRD file to check via -f");
      display.message(L::ERROR, "--help for usage information");
      return fail(aErrParam, "No image file");
    }
    if (!updater.Check_BirdFile(params.birdFile)) {
      failure = aErrParse;
      fallback = "Not a valid image";
      status = 1;
    }
  }
  if (params.commands.IsSet(CMD_INFO)) {
    if (!updater.Show_DeviceInfo(params.serialNumber)) {
      failure = aErrNotFound;
      fallback = "No stored information";
      status = 1;
    } else if (params.serialNumber) {
      std::map<std::string, std::string> builds = updater.Get_BuildListLocal(params.serialNumber);
      _display_builds(display, builds, params.serialNumber);
      if (params.json && doc.contains("info") && !doc["info"]["devices"].empty())
        doc["info"]["devices"][0]["builds"] = buildsArray(builds);
    }
  }

  return finish(status);
}
