// What the front end says about itself: the version and copyright lines and
// the usage text (short, full, and with the extended options and commands).
#include "FrontEnd.h"

#include <cstdio>

#include "aVersion.h"

namespace {

// Serves two purposes: it is the program name put into the short usage's %s, and the first word of
// the version line. So renaming it changes both outputs.
const char kAppName[] = "Updater";
const char kAppVersion[] = "Version: " VT_VERSION " " VT_RELEASE_DATE;

// Passed to fprintf as the format string, so it must hold exactly one %s, which receives kAppName.
// Any literal percent sign added here must be written %%. The other usage blocks go through fputs
// and have no such rule.
const char kUsageShort[] =
    "\n"
    "Application Usage:\n"
    "%s <-B | -L | -D | -G | -U | -J | -I | -C | -N > [-Hh | --help] [--version]\n"
    "    [-b build_num]\n"
    "    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n"
    "    [-s serial_port] [-o baud_rate]\n"
    "    [-u server] [-X log_mask] [--json]\n"
    "\n"
    "  Vantorium Update and Maintenance Application\n"
    "    -H -h or --help for full usage information.\n"
    "\n";

// Printed with fputs whenever full usage is asked for, so percent signs appear as written. The
// UPDATE_SERVER_HTTP_URL and UPDATE_SERVER_HTTPS_URL macros are spliced in by literal
// concatenation and must expand to string literals.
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
    "     -u <host:port or URL>    - The update server: a URL (http://..., https://...)\n"
    "                                as given, host:port as http://host:port/cgi/u\n"
    "                                Default: " UPDATE_SERVER_HTTP_URL "\n"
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
    "     --http                   - Use HTTP for the update server (" UPDATE_SERVER_HTTP_URL ").\n"
    "     --https                  - Use HTTPS for the update server (" UPDATE_SERVER_HTTPS_URL ").\n"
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

// Printed only when both full and extended are set, after the parameters and before the samples.
// The -X bit values here are plain text, so they must be edited whenever the DEBUG_ masks given to
// Log::log change, such as DEBUG_ServerComm in HTTPRequest.cpp.
const char kUsageExtended[] =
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

// Always the last block of full usage. The serial and build numbers in the samples are written in
// hex without a 0x prefix, as -d and -r take them.
const char kUsageSamples[] =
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

}  // namespace

// Goes through the display at INFO level rather than straight to a FILE as the usage does, so it
// follows wherever the display sends its messages. The result reads as the application name
// followed by the version text in parentheses.
void _display_app_version(CLI_Display& display) {
  // The two %s take kAppName and kAppVersion in that order, so it prints "Updater (Version: ...)".
  display.message(UpdaterDisplayInterface::INFO, "%s (%s)", kAppName, kAppVersion);
}

// Also sent at INFO through the display, so it appears alongside the version line rather than in
// the usage output.
void _display_copyright(CLI_Display& display) {
  display.message(UpdaterDisplayInterface::INFO, "Copyright (c) 2026 Torvelin. All rights reserved.");
}

// The caller chooses out, such as stdout or stderr. extended matters only when full is set. For
// example, full=false prints just the short block. full=true with extended=false prints short,
// parameters and samples. full=true with extended=true inserts the extended block between
// parameters and samples.
void _display_usage(FILE* out, bool extended, bool full) {
  // kUsageShort is the format here, and kAppName fills its single %s. Passing a block with a stray
  // % as the format would read arguments that were never given.
  fprintf(out, kUsageShort, kAppName);
  if (full) fputs(kUsageParameters, out);
  // Must stay between the parameters and samples lines so the extended options print after the
  // standard commands and before the samples.
  if (full && extended) fputs(kUsageExtended, out);
  // The samples close the full usage in both the plain and extended forms.
  if (full) fputs(kUsageSamples, out);
}
