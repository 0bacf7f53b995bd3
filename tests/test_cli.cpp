// The command line through the real executable: parsing rules, messages,
// usage blocks, dispatch order and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FrontEnd.h"
#include "Subprocess.h"

namespace {
// Searched for with its trailing newline, so the whole version line must match; cases that fail
// during parsing still expect it on standard output while their usage block goes to standard
// error.
const char kVersionLine[] = "Updater (Version: 2.12.3 May 19 2026)\n";

// The usage text, written out in full so that a change anywhere in it shows.
const char kUsageShortText[] =
    "\n"
    "Application Usage:\n"
    "Updater <-B | -L | -D | -G | -U | -J | -I | -C | -N > [-Hh | --help] [--version]\n"
    "    [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "    [-u server] [-X log_mask] [--json]\n"
    "\n"
    "  Vantorium Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";
// Follows the short text in the full help; UsageTextIsByteExact joins short text, this block and
// the samples for "--help", with the extended block placed between this block and the samples when
// "-X" comes before the help option.
const char kUsageParametersText[] =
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
    "     -u <host:port or URL>    - The update server: a URL (http://..., https://...)\n"
    "                                as given, host:port as http://host:port/cgi/u\n"
    "                                Default: http://update.torvelin.example/cgi/u\n"
    "     -X <BIT_MASK>            - Diagnostic log packages, on standard error\n"
    "                                (\"-X 0 -h\" lists them)\n"
    "  Commands:\n"
    "     -B                       - list the Builds available for given device.\n"
    "\n"
    "     -L                       - list the local Builds available for given device.\n"
    "\n"
    "     -D                       - Discover devices that are currently connected:\n"
    "                                on USB, or with \"-t TCP\" those that answer\n"
    "                                UDP discovery.\n"
    "\n"
    "     -G                       - Get build file from the Torvelin server and\n"
    "                                store on local machine for download to device.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is to obtain the latest build for the\n"
    "                                given device, override with \"-b\" option.\n"
    "\n"
    "     -U                       - Update the firmware on device specified.\n"
    "                                Must specify a specific device [\"-d\" option].\n"
    "                                Default is the server's latest build when its image\n"
    "                                is already in the local store, else the last build\n"
    "                                downloaded or transferred; nothing is downloaded\n"
    "                                (\"-G -U\" downloads first). Override with \"-b\"\n"
    "                                option or specify specific BIRD file using \"-f\" option.\n"
    "     -J                       - Get a JWT containing the devices software features\n"
    "\n"
    "     -I                       - View stored device information: the settings\n"
    "                                and builds of the device given with \"-d\",\n"
    "                                or one line per device in the store.\n"
    "\n"
    "     -C                       - Check the BIRD file given with \"-f\": show its\n"
    "                                blocks and fields.\n"
    "\n"
    "     -N                       - Get fingerprint from a device, requires -s\n"
    "\n"
    "     -H or -h                 - Display this usage information (with \"-X\"\n"
    "                                before it, the extended usage too).\n"
    "     --version                - Print the version line.\n"
    "\n"
    "     --http                   - Use HTTP for the update server (http://update.torvelin.example/cgi/u).\n"
    "     --https                  - Use HTTPS for the update server (https://update.torvelin.example/cgi/u).\n"
    "                                Recommended; HTTPS will be the default in the next major version.\n"
    "     --json                   - Print one JSON document on standard output instead of\n"
    "                                the report; messages go to standard error.\n"
    "     --outdated               - With -D: list the devices whose build is older than the\n"
    "                                server's latest. With -G -U: install the latest build\n"
    "                                on each of them, --jobs at a time.\n"
    "     --dry-run                - With -G -U --outdated: say what would be done, touch nothing.\n"
    "     --jobs N                 - With --outdated: work on up to N devices at once (1 to 64;\n"
    "                                default 1, one after another).\n"
    "     --progress json          - Progress events, one JSON object per line, on standard error.\n";
// Appears only when "-X" was parsed before the help option; "-h -X 0" stops parsing at "-h" and so
// prints the plain full help.
const char kUsageExtendedText[] =
    "  Extended Parameters:\n"
    "     -m <1|0>                 - Use UEI byte transfers for faster loading when\n"
    "                                the value begins with 1 or true, else not.\n"
    "                                Default: on.\n"
    "     -e, -n                   - Accepted for compatibility; no effect.\n"
    "     -l 'log message'         - Accepted for compatibility; no effect.\n"
    "     -k <filename>            - Accepted for compatibility; no effect (the\n"
    "                                diagnostic log always goes to standard error).\n"
    "     -Z <value>               - Accepted for compatibility; no effect.\n"
    "  Extended Commands:\n"
    "     -OVERRIDE                - Override the model checks for BIRD firmware files.\n"
    "                                This option should only be used when authorized by\n"
    "                                Torvelin development engineers.\n"
    "\n"
    "     -X <BIT_MASK>            - Bitmask for Logging\n"
    "                                DEBUG_Updater       0x00000001\n"
    "                                DEBUG_History       0x00000002\n"
    "                                DEBUG_Attributes    0x00000004\n"
    "                                DEBUG_BirdFile      0x00000008\n"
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
    "\n";
// Ends every full and extended usage block, and UsageTextIsByteExact compares from "\nApplication
// Usage:" to the end of the stream, so nothing may be written after these lines.
const char kUsageSamplesText[] =
    " Sample usage:\n"
    "\n"
    "-D                             Discover all devices connected by USB.\n"
    "                               Records the device information into the settings for that device.\n"
    "\n"
    "-D -t USB                      Discover all the devices connected by USB. Records the\n"
    "                               device information into the settings for that device.\n"
    "\n"
    "-D -t USB -d 40F5849A          Discover settings of the specific device (serial number 0x40F5849A)\n"
    "\n"
    "-G -d 40F5849A                 Get the latest firmware for the given device.\n"
    "                               Downloads the firmware file into the updater specific device directory.\n"
    "\n"
    "-U -d 40F5849A                 Update the firmware on the specific device.\n"
    "                               Without other options, this command installs a build\n"
    "                               already in the local store (see -U above); it downloads nothing.\n"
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

// One row of the parameterized table: the arguments after the program path, the exact exit status,
// and substrings that are only searched for, so their order and any other output go unchecked.
struct CliCase {
  // Printed by PrintTo and turned into the test name by caseName; two names that map to the same
  // string after that mapping would collide in the instantiation.
  const char* name;
  std::vector<std::string> args;  // "{store}" is replaced by a fresh -i folder
  // Compared exactly with the status the process exits with.
  int status;
  // Each string must occur somewhere in standard output; no list checks that a string is absent
  // from standard output.
  std::vector<std::string> outHas;
  // Each string must occur somewhere in standard error.
  std::vector<std::string> errHas;
  // None of these strings may occur in standard error, which catches a run that went further than
  // the case allows (for example "Searching" or "Server request failed").
  std::vector<std::string> errLacks;
};
// A case is listed by its name, not by its bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

// An unreachable server so that commands that would go online fail fast.
const std::string kDeadServer = "127.0.0.1:1";

// Worked examples from the rows: "-d 0x40f5849a" is shown as "[40F5849A]" (prefix dropped, upper
// case), "-d 1" is shown as "[00000001]" (padded to eight hex digits), "-b 0099" is retrieved as
// "build 99" (decimal, leading zeros dropped), and "-bb 100" counts as 2 ignored arguments: the
// unknown option and the stray value after it. "-d=1" is accepted, so it never appears in a
// warning, while "-L=1" is warned about as taking no value. Cases with kDeadServer expect the
// online step to fail and set the status.
const std::vector<CliCase> kCases = {
    {"no arguments", {}, 0, {kVersionLine, "\nApplication Usage:\nUpdater <-B | -L | -D | -G | -U |"}, {},
     {"Parameters to commands", "Sample usage", "Application Usage:"}},
    {"help", {"-h"}, 0, {kVersionLine, "Parameters to commands", " Sample usage:"}, {}, {"Parameters to commands"}},
    {"help long prefix", {"--he"}, 0, {"Parameters to commands"}, {}, {"Parameters to commands"}},
    {"extended help", {"-X", "0", "-h"}, 0, {"Extended Parameters", "DEBUG_iMXSerial     0x10000000"}, {},
     {"Extended Parameters"}},
    {"help stops parsing", {"-h", "-X", "0"}, 0, {"Parameters to commands"}, {}, {"Extended Parameters"}},
    {"help ignores later errors", {"-H", "-d", "zz"}, 0, {"Sample usage"}, {}, {"Invalid serial"}},
    {"unhandled command", {"-Y"}, 1, {kVersionLine}, {"Unhandled command: [-Y]", "Application Usage:"},
     {"Parameters to commands"}},
    {"unknown option ignored", {"-q"}, 0, {kVersionLine, "Application Usage:"}, {}, {"Unhandled", "Invalid"}},
    {"ambiguous prefix ignored", {"--h"}, 0, {"Application Usage:"}, {}, {"Parameters to commands"}},
    {"clumped options ignored", {"-DG"}, 0, {"Application Usage:"}, {}, {"Searching"}},
    {"glued value ignored", {"-L", "-d40F5849A", "-i", "{store}"}, 1, {},
     {"Error must supply a serial number for the List Local Builds command"}, {"Invalid serial"}},
    {"missing value at the end ignored", {"-L", "-i", "{store}", "-d"}, 1, {},
     {"Error must supply a serial number for the List Local Builds command"}, {"Invalid serial"}},
    {"value that looks like an option", {"-d", "-L", "-i", "{store}"}, 1, {},
     {"Error must supply a serial number for the List Local Builds command"}, {}},
    {"serial with prefix", {"-L", "-d", "0x40f5849a", "-i", "{store}"}, 0, {"[40F5849A]"}, {}, {"Invalid"}},
    {"serial with equals", {"-L", "-d=40F5849A", "-i", "{store}"}, 0, {"[40F5849A]"}, {}, {"Invalid"}},
    {"flag given a value", {"-L=1", "-d", "1"}, 0, {"Application Usage:"}, {}, {"List Local"}},
    {"bad serial", {"-L", "-d", "40F5849G"}, 1, {kVersionLine},
     {"Invalid serial number obtained from argument [40F5849G]", "Application Usage:"}, {}},
    {"zero serial", {"-L", "-d", "0"}, 1, {}, {"Invalid serial number obtained from argument [0]"}, {}},
    {"prefix shown without 0x", {"-L", "-d", "0xZZ"}, 1, {}, {"Invalid serial number obtained from argument [ZZ]"},
     {}},
    {"serial too wide", {"-L", "-d", "140F5849A"}, 1, {}, {"Invalid serial number obtained from argument [140F5849A]"},
     {}},
    {"bad router serial", {"-D", "-r", "xyz"}, 1, {}, {"Invalid router serial number obtained from argument [xyz]"},
     {}},
    {"transport is case-sensitive", {"-D", "-t", "usb"}, 1, {},
     {"Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"}, {}},
    {"two server choices", {"--http", "--https", "-L", "-d", "1"}, 1, {},
     {"Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>."}, {}},
    {"same server choice twice", {"--http", "--http", "-L", "-d", "1"}, 1, {}, {"Multiple update server URLs"}, {}},
    {"http and -u", {"--http", "-u", "host:1", "-L", "-d", "1"}, 1, {}, {"Multiple update server URLs"}, {}},
    {"https alone", {"--https", "-L", "-d", "1", "-i", "{store}"}, 0, {"No builds found for device [00000001]"}, {},
     {"Multiple"}},
    {"ambiguous server prefix is no choice", {"--htt", "--https", "-L", "-d", "1", "-i", "{store}"}, 0, {}, {},
     {"Multiple"}},
    {"discovery wins over update", {"-D", "-U", "-d", "1234ABCD", "-i", "{store}"}, 0,
     {"Searching for Vantorium devices", "Discovered Devices: (USB)"}, {}, {"Must specify"}},
    {"download failure decides the status", {"-G", "-d", "1234ABCD", "-u", kDeadServer, "-i", "{store}"}, 1,
     {"Retrieving firmware for device with serial number 1234ABCD", "No build specified", "Using Latest build"}, {},
     {}},
    {"discovery after a failed download exits 0", {"-G", "-D", "-d", "1234ABCD", "-u", kDeadServer, "-i", "{store}"},
     0, {"Searching for Vantorium devices"}, {}, {}},
    {"build named for the download", {"-G", "-d", "1234ABCD", "-b", "0099", "-u", kDeadServer, "-i", "{store}"}, 1,
     {"Retrieving firmware build 99"}, {}, {}},
    {"build that is not a number", {"-U", "-b", "12a4", "-d", "1234ABCD", "-i", "{store}"}, 1, {kVersionLine},
     {"Invalid build number obtained from argument [12a4]", "Application Usage:"}, {"Updating", "Searching"}},
    {"build too large", {"-G", "-b", "99999999999", "-d", "1234ABCD", "-i", "{store}"}, 1, {},
     {"Invalid build number obtained from argument [99999999999]"}, {}},
    {"build zero", {"-G", "-b", "0", "-d", "1234ABCD", "-i", "{store}"}, 1, {},
     {"Invalid build number obtained from argument [0]"}, {}},
    {"build shown escaped", {"-G", "-b", "1\x1b[2J", "-d", "1234ABCD", "-i", "{store}"}, 1, {},
     {"Invalid build number obtained from argument [1\\x1B[2J]"}, {"\x1b"}},
    {"-G needs a device", {"-G", "-i", "{store}"}, 1, {},
     {"-G must specify a specific device via -d\n--help for usage information"}, {}},
    {"-U needs a device", {"-U", "-i", "{store}"}, 1, {}, {"Must specify the specific device to be updated"}, {}},
    {"recovery needs no device", {"-U", "-t", "RECOVER", "-s", "/nonexistent/tty", "-i", "{store}"}, 1, {}, {},
     {"Must specify the specific device to be updated"}},
    {"-B needs a device", {"-B", "-i", "{store}"}, 1, {},
     {"Error must supply a serial number for the List Builds command", "Application Usage:"}, {}},
    {"-J needs a device", {"-J", "-i", "{store}"}, 1, {},
     {"Error must supply a serial number for the Get JWT command", "Application Usage:"}, {}},
    {"-N needs a port", {"-N", "-i", "{store}"}, 1, {}, {"Must specify the serial port used for connecting"}, {}},
    // Refused before the server (nothing listens on port 1) is asked.
    {"--outdated needs -D or -U", {"--outdated", "-B", "-d", "1234ABCD", "-u", "127.0.0.1:1", "-i", "{store}"}, 1, {},
     {"--outdated needs -D (list) or -G -U (update)"}, {"Server request failed"}},
    // Alone they change no command: refused, not taken for a request for help.
    {"--outdated alone", {"--outdated", "-i", "{store}"}, 1, {},
     {"--outdated needs -D (list) or -G -U (update)"}, {"Application Usage:"}},
    {"--dry-run alone", {"--dry-run", "-i", "{store}"}, 1, {}, {"--dry-run is only for -G -U --outdated"},
     {"Application Usage:"}},
    {"--outdated is no recovery", {"-D", "--outdated", "-t", "RECOVER", "-i", "{store}"}, 1, {},
     {"--outdated cannot be used with -t RECOVER"}, {}},
    {"--dry-run needs --outdated", {"-G", "-U", "-d", "1234ABCD", "--dry-run", "-u", "127.0.0.1:1", "-i", "{store}"},
     1, {}, {"--dry-run is only for -G -U --outdated"}, {"Server request failed"}},
    // -U --outdated downloads what it installs: it needs -G like -G -U.
    {"-U --outdated needs -G", {"-U", "--outdated", "--json", "-u", "127.0.0.1:1", "-i", "{store}"}, 1, {},
     {"--outdated needs -D (list) or -G -U (update)"}, {"Searching", "Server request failed"}},
    // --jobs is refused before any device or server is asked (in JSON mode
    // the search message would be on standard error).
    {"--jobs zero", {"-G", "-U", "--outdated", "--jobs", "0", "--json", "-u", "127.0.0.1:1", "-i", "{store}"}, 1, {},
     {"Invalid number of jobs obtained from argument [0]: must be a whole number from 1 to 64"},
     {"Searching", "Server request failed"}},
    {"--jobs not a number", {"-G", "-U", "--outdated", "--jobs", "four", "--json", "-i", "{store}"}, 1, {},
     {"Invalid number of jobs obtained from argument [four]"}, {"Searching"}},
    {"--jobs fraction", {"-D", "--outdated", "--jobs", "1.5", "--json", "-i", "{store}"}, 1, {},
     {"Invalid number of jobs obtained from argument [1.5]"}, {"Searching"}},
    {"--jobs signed", {"-D", "--outdated", "--jobs", "+2", "--json", "-i", "{store}"}, 1, {},
     {"Invalid number of jobs obtained from argument [+2]"}, {"Searching"}},
    {"--jobs too many", {"-G", "-U", "--outdated", "--jobs", "65", "--json", "-i", "{store}"}, 1, {},
     {"Invalid number of jobs obtained from argument [65]"}, {"Searching"}},
    {"--jobs beyond 32 bits", {"-G", "-U", "--outdated", "--jobs", "4294967297", "--json", "-i", "{store}"}, 1, {},
     {"Invalid number of jobs obtained from argument [4294967297]"}, {"Searching"}},
    {"--jobs without its value", {"-G", "-U", "--outdated", "--json", "-i", "{store}", "--jobs"}, 1, {},
     {"Warning: ignored argument [--jobs] (option without its value)"}, {"Searching"}},
    {"--jobs needs --outdated", {"-G", "-U", "-d", "1234ABCD", "--jobs", "4", "-u", "127.0.0.1:1", "-i", "{store}"}, 1,
     {}, {"--jobs is only for -D --outdated and -G -U --outdated"}, {"Server request failed"}},
    {"--progress other than json", {"-D", "--outdated", "--progress", "text", "--json", "-i", "{store}"}, 1, {},
     {"Invalid progress format [text]: the only one is json"}, {"Searching"}},
    {"-Z runs nothing", {"-Z", "anything", "-i", "{store}"}, 0, {kVersionLine}, {}, {"Usage"}},
    {"log mask leftovers", {"-X", "12ab", "-Z", "1", "-i", "{store}"}, 0, {},
     {"Invalid format for \"-X\" parameter, unprocessed characters [ab]"}, {"Application parameters"}},
    {"log mask shows parameters", {"-X", "0x10000", "-Z", "1", "-i", "{store}"}, 0, {},
     {"\nApplication parameters:[updater]\n\t[-X]\n\t[0x10000]\n"}, {}},
    {"log masks add up", {"-X", "0x10", "-X", "65536", "-Z", "1", "-i", "{store}"}, 0, {},
     {"Application parameters:[updater]"}, {}},
    {"no log lines without -X", {"-Z", "1", "-i", "{store}"}, 0, {}, {}, {"Application parameters"}},
    // What the parsing rules skip is named on standard error, one line each.
    {"mistyped option is warned about", {"-Z", "1", "-bb", "100", "-d=1", "-L=1", "-i", "{store}", "-s"}, 0, {},
     {"Warning: ignored argument [-bb] (unknown or ambiguous option)\n",
      "Warning: ignored argument [100] (not an option, nor the value of one)\n",
      "Warning: ignored argument [-L=1] (option takes no value)\n",
      "Warning: ignored argument [-s] (option without its value)\n"},
     {"[-Z]", "[-d=1]", "[1]"}},
    {"warnings stop where help stops parsing", {"-q", "-h", "-w"}, 0, {"Parameters to commands"},
     {"Warning: ignored argument [-q] (unknown or ambiguous option)\n"}, {"[-w]"}},
    // A command that writes to a device is refused when anything was skipped.
    {"update refused after an ignored argument", {"-U", "-d", "40F5849A", "-bb", "100", "-i", "{store}"}, 1, {},
     {"Warning: ignored argument [-bb]",
      "Update refused: 2 argument(s) of the command line were ignored; nothing was sent\n"},
     {"Could not find valid build", "Failed to connect"}},
    {"recovery refused after an ignored argument",
     {"-U", "-t", "RECOVER", "-s", "/nonexistent/tty", "-q", "-i", "{store}"}, 1, {},
     {"Update refused: 1 argument(s) of the command line were ignored; nothing was sent\n"},
     {"Could not get Device Identifier"}},
    // A repeated or conflicting option: the value that would be dropped is
    // an ignored argument, and an update is refused before anything is sent.
    {"update refused for a repeated device", {"-U", "-d", "40F5849A", "-d", "0BADCAFE", "-f", "a.bird", "-i", "{store}"},
     1, {},
     {"Warning: ignored argument [-d 40F5849A] (-d is given again)\n",
      "Update refused: 1 argument(s) of the command line were ignored; nothing was sent\n"},
     {"Failed to load", "Failed to connect"}},
    {"update refused for a repeated image", {"-U", "-d", "40F5849A", "-f", "a.bird", "-f", "b.bird", "-i", "{store}"},
     1, {},
     {"Warning: ignored argument [-f a.bird] (-f is given again)\n",
      "Update refused: 1 argument(s) of the command line were ignored; nothing was sent\n"},
     {"Failed to load", "Failed to connect"}},
    {"update refused for an image and a build", {"-U", "-d", "40F5849A", "-f", "a.bird", "-b", "3001", "-i", "{store}"},
     1, {},
     {"Warning: ignored argument [-b 3001] (-f names the image to send)\n",
      "Update refused: 1 argument(s) of the command line were ignored; nothing was sent\n"},
     {"Failed to load", "Failed to connect"}},
    {"discovery is not refused", {"-D", "-U", "-q", "-d", "1234ABCD", "-i", "{store}"}, 0,
     {"Searching for Vantorium devices"}, {"Warning: ignored argument [-q]"}, {"Update refused"}},
    {"baud rate that is not a number", {"-N", "-s", "/nonexistent/tty", "-o", "abc", "-i", "{store}"}, 1, {},
     {"Invalid baud rate obtained from argument [abc]", "Application Usage:"}, {"Got no response"}},
    {"baud rate zero", {"-N", "-s", "/nonexistent/tty", "-o", "0", "-i", "{store}"}, 1, {},
     {"Invalid baud rate obtained from argument [0]"}, {"Got no response"}},
    {"unusable store", {"-Z", "1", "-i", "/proc/no-such-dir"}, 1, {},
     {"Could not find updater directory at /proc/no-such-dir/updater"}, {}},
};

// Carries no state; it exists only so TEST_P can take a CliCase through GetParam.
class CommandLine : public ::testing::TestWithParam<CliCase> {};

// Each case runs the built executable as a separate process, so parsing, dispatch order and exit
// status are checked end to end rather than in-process.
TEST_P(CommandLine, StatusAndMessages) {
  const CliCase& c = GetParam();
  // A fresh folder per case, so stored settings or builds from one case cannot change another;
  // every "{store}" token in the case gets this same path.
  TempDir store;
  // The first argument is the program path in the build tree, which RunProgram starts; the case
  // arguments follow it in order.
  std::vector<std::string> argv = {BuildTreeProgram("updater")};
  // Only an argument that is exactly "{store}" is replaced; the token inside a longer argument
  // such as "-i={store}" would be passed through unchanged.
  for (const std::string& a : c.args) argv.push_back(a == "{store}" ? store.path() : a);
  RunResult r = RunProgram(argv);
  // On a status mismatch both streams are printed, since the reason is usually in a message rather
  // than in the number.
  EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  // Uses find, so a match anywhere in the stream passes, including inside a longer line.
  for (const std::string& s : c.outHas) EXPECT_NE(r.out.find(s), std::string::npos) << "stdout lacks: " << s << "\n" << r.out;
  for (const std::string& s : c.errHas) EXPECT_NE(r.err.find(s), std::string::npos) << "stderr lacks: " << s << "\n" << r.err;
  // Uses find with EXPECT_EQ against npos: the case fails if the string shows up anywhere in
  // standard error.
  for (const std::string& s : c.errLacks) EXPECT_EQ(r.err.find(s), std::string::npos) << "stderr has: " << s << "\n" << r.err;
}

// Maps each character that is not a letter or digit to '_', because gtest test names may hold only
// those and underscores; for example "-G needs a device" becomes "_G_needs_a_device". The cast to
// unsigned char keeps isalnum defined for bytes above 127.
std::string caseName(const ::testing::TestParamInfo<CliCase>& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
}

// Creates one StatusAndMessages test per row of kCases, each named by caseName under the Table
// prefix.
INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases), caseName);

// "-Z 1" runs no command and exits 0, so the run only sets up the storage folder; the parent "a/b"
// does not exist beforehand, which checks that the missing directories along the path are created.
TEST(CommandLineStore, StorageFolderIsCreatedUnderTheGivenDirectory) {
  TempDir dir;
  std::string root = dir.path() + "/a/b";
  // The root is passed with "-i"; the program creates its "updater" folder inside it.
  RunResult r = RunProgram({BuildTreeProgram("updater"), "-Z", "1", "-i", root});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  // stat returns 0 only if the path exists, and ASSERT stops the test so st is never read
  // uninitialised.
  ASSERT_EQ(stat((root + "/updater").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission bits are compared, and they must be exactly 0755.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Compares whole usage blocks instead of substrings, so an added, dropped or changed character
// anywhere in the usage text fails this test.
TEST(CommandLineUsage, UsageTextIsByteExact) {
  const std::string shortText = kUsageShortText;
  // Full help: short text, parameters and samples, with no extended block.
  const std::string full = shortText + kUsageParametersText + kUsageSamplesText;
  // Extended help: the extended block sits between the parameters and the samples.
  const std::string extended = shortText + kUsageParametersText + kUsageExtendedText + kUsageSamplesText;
  // Asked for (help, or no command at all): standard output, and nothing on
  // standard error. After a usage error: standard error.
  struct {
    // Arguments after the program path.
    std::vector<std::string> args;
    // The exact bytes expected from "\nApplication Usage:" to the end of the chosen stream.
    std::string usage;
    // True when the usage is asked for and must go to standard output; false for a usage error,
    // where it must go to standard error.
    bool onStdout;
  } cases[] = {
      {{}, shortText, true},
      {{"--help"}, full, true},
      {{"-h", "-X", "0"}, full, true},
      {{"-X", "0", "--help"}, extended, true},
      {{"-Y"}, shortText, false},
  };
  // Each row runs the executable once, with no "-i" folder, so only runs that stop at help or at a
  // parse error belong here.
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BuildTreeProgram("updater")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    const std::string& stream = c.onStdout ? r.out : r.err;
    // Cuts the stream at the first "\nApplication Usage:", dropping the version line before it;
    // the leading "\n" of kUsageShortText is that newline. If the marker is missing, find returns
    // npos and min clamps it to the size, so substr yields an empty string and the comparison
    // fails instead of throwing out_of_range.
    std::string usage = stream.substr(std::min(stream.find("\nApplication Usage:"), stream.size()));
    // A label for failure messages, since the rows have no names of their own.
    const char* name = c.args.empty() ? "no arguments" : c.args[0].c_str();
    EXPECT_EQ(usage, c.usage) << name;
    // Asked-for usage must leave standard error empty; after a usage error the usage must not also
    // appear on standard output.
    if (c.onStdout) EXPECT_EQ(r.err, "") << name;
    else EXPECT_EQ(r.out.find("Application Usage:"), std::string::npos) << name;
  }
}

// Each reader reports acceptance by setting end to a non-null pointer and leaves it null on
// rejection. From the table: the empty string is accepted as 0 by both readers; "0099" reads as
// 0x99 in hex and 99 in decimal; "100000000" is rejected as hex but accepted as decimal;
// 4294967295 is the largest decimal accepted and 4294967296 is rejected by both; a trailing space
// or a minus sign is rejected by both.
TEST(CommandLineArgs, NumberReaders) {
  struct {
    const char* text;
    // Expected results of the hex and decimal readers; 0 wherever that reader rejects the text.
    uint32_t hex, dec;
    // Whether each reader should set end to non-null for this text.
    bool hexAccepted, decAccepted;
  } cases[] = {
      {"", 0, 0, true, true},
      {"40F5849A", 0x40F5849A, 0, true, false},
      {"0099", 0x99, 99, true, true},
      {"FFFFFFFF", 0xFFFFFFFF, 0, true, false},
      {"100000000", 0, 100000000, false, true},  // nine hex digits do not fit in 32 bits
      {"4294967296", 0, 0, false, false},
      {"4294967295", 0, 4294967295u, false, true},
      {"12 ", 0, 0, false, false},
      {"-1", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    // Reset before each call, so a non-null value can only have been written by the reader under
    // test.
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex) << c.text;
    EXPECT_EQ(end != nullptr, c.hexAccepted) << c.text;
    end = nullptr;
    EXPECT_EQ(_get_int_arg(c.text, &end), c.dec) << c.text;
    EXPECT_EQ(end != nullptr, c.decAccepted) << c.text;
    // With a null end pointer the decimal reader returns 0 for every row, even for texts it
    // accepts, such as "0099".
    EXPECT_EQ(_get_int_arg(c.text, nullptr), 0u);
  }
}

TEST(CommandLineArgs, ServerArgumentBecomesAUrl) {
  EXPECT_EQ(_server_url_from_arg("host:8080"), "http://host:8080/cgi/u");
  // A host without a port is wrapped the same way; no port is added.
  EXPECT_EQ(_server_url_from_arg("127.0.0.1"), "http://127.0.0.1/cgi/u");
  EXPECT_EQ(_server_url_from_arg("https://mirror.example:8443/cgi/u"), "https://mirror.example:8443/cgi/u");
  EXPECT_EQ(_server_url_from_arg("http://h/x"), "http://h/x");
  // Schemes are case-insensitive.
  EXPECT_EQ(_server_url_from_arg("HTTP://h:1/cgi/u"), "HTTP://h:1/cgi/u");
  // Mixed case counts as the https scheme and is returned unchanged, not lowered.
  EXPECT_EQ(_server_url_from_arg("Https://h/cgi/u"), "Https://h/cgi/u");
  EXPECT_EQ(_server_url_from_arg("httpx://h"), "http://httpx://h/cgi/u");
}
}  // namespace
