// The front end's command line: the table of options, the reading of each
// option's value (serial numbers, builds, baud rates, transports, log masks,
// the update server) into Parameters, and the warnings for arguments the
// parsing rules skipped.
#include "FrontEnd.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Log.h"
#include "OptionParser.h"
#include "aDirectory.h"
#include "aErr.h"
#include "aText.h"

namespace {
enum OptionId {
  kHelp = 0, kCommand = 1, kParameter = 2, kHttps = 3, kHttp = 4, kVersion = 5, kJson = 6, kOutdated = 7, kDryRun = 8,
  kJobs = 9, kProgress = 10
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
    {kOutdated, "--outdated", 0}, {kDryRun, "--dry-run", 0},  {kJobs, "--jobs", 1},
    {kProgress, "--progress", 1}, {-1, nullptr, 0},
};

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
  // A value option given twice keeps its last value; the earlier one is an
  // ignored argument like any other, so that a command that writes to a
  // device is refused rather than sent somewhere the user did not mean.
  std::map<std::string, std::string> lastValue;
  for (const ParsedOption& opt : options) {
    // Several -X masks add up: they are not repeats.
    if (opt.entry->id != kParameter || opt.entry->argKind != 1 || strcmp(opt.entry->text, "-X") == 0) continue;
    auto seen = lastValue.find(opt.entry->text);
    if (seen != lastValue.end()) {
      display.message(L::ERROR, "Warning: ignored argument [%s %s] (%s is given again)", opt.entry->text,
                      aText_Escape(seen->second).c_str(), opt.entry->text);
      params->ignoredArguments++;
    }
    lastValue[opt.entry->text] = opt.value;
  }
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
      case kJobs: {
        // Refused here, before any device or server is asked: a count that
        // is not one would otherwise quietly become 1 or thousands.
        char* end = nullptr;
        uint32_t jobs = _get_int_arg(value, &end);
        params->jobsGiven = true;
        if (jobs == 0 || jobs > kMaxJobs) {
          display.message(L::ERROR, "Invalid number of jobs obtained from argument [%s]: must be a whole number from 1 to %u",
                          aText_Escape(opt.value).c_str(), kMaxJobs);
          result = 1;
          break;
        }
        params->jobs = jobs;
        break;
      }
      case kProgress:
        if (opt.value != "json") {
          display.message(L::ERROR, "Invalid progress format [%s]: the only one is json", aText_Escape(opt.value).c_str());
          result = 1;
          break;
        }
        params->progressJson = true;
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
  // An update sends the -f image: a build number beside it would be dropped.
  if (params->commands.IsSet(CMD_UPDATE) && !params->commands.IsSet(CMD_GET) && !params->birdFile.empty() &&
      !params->buildNumber.empty()) {
    display.message(L::ERROR, "Warning: ignored argument [-b %s] (-f names the image to send)",
                    params->buildNumber.c_str());
    params->ignoredArguments++;
  }
  return result ? result : _validate_params(params);
}
