/*
 * Opens the boot ROM's HID device through hidapi and moves Serial Download Protocol packets over
 * it. init must succeed before writeData or readData, which return -1 without a handle. The open
 * handle and the library's initialisation stay until the destructor undoes them. Each failure
 * leaves its text in error.
 */
#include "HID_SDPLoader.h"

#include <hidapi.h>

#include <cstring>
#include <cwchar>

#include "Log.h"
#include "aTime.h"

namespace {

const unsigned kMaxReportsPerRead = 32;
// How often a device that is not there yet is looked for.
const uint32_t kAppearPollMs = 100;
const size_t kReportBytes = 65;

// Gives the library's error text as ASCII, at most 200 characters, with anything else shown as
// '?'. It is empty when hidapi has no text.
std::string sHidError(hid_device* device) {
  const wchar_t* text = hid_error(device);
  if (!text) return "";
  std::string out;
  for (; *text && out.size() < 200; ++text) out += (*text >= 0x20 && *text < 0x7F) ? char(*text) : '?';
  return out;
}

}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendor(vendorId), product(productId) {}

// hid_exit is called only to match a hid_init that init saw succeed.
HID_SDPLoader::~HID_SDPLoader() {
  if (handle) hid_close(handle);
  if (initialised) hid_exit();
}

void HID_SDPLoader::setAppearWait(uint32_t waitMs, std::function<void()> waiting) {
  appearWaitMs = waitMs;
  onWaiting = std::move(waiting);
}

bool HID_SDPLoader::init() {
  if (handle) return true;
  if (!initialised) {
    if (hid_init() != 0) {
      error = "hidapi could not be initialised";
      return false;
    }
    initialised = true;
  }
  // Tries every 100 ms until the deadline, and the last sleep is cut to the time that is left.
  // With 250 ms the tries come at about 0, 100, 200 and 250 ms. With no wait, the first failed try
  // already meets the deadline.
  const uint64_t deadline = aTime_GetMonotonicMS() + appearWaitMs;
  bool told = false;
  for (;;) {
    handle = hid_open(vendor, product, nullptr);
    uint64_t now = aTime_GetMonotonicMS();
    if (handle || now >= deadline) break;
    if (!told && onWaiting) onWaiting();
    told = true;
    aTime_MSSleep(deadline - now < kAppearPollMs ? deadline - now : kAppearPollMs);
  }
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
  if (!handle) {
    char text[128];
    if (appearWaitMs)
      snprintf(text, sizeof text, "no USB HID device %04x:%04x could be opened within %g s", vendor, product,
               appearWaitMs / 1000.0);
    else
      snprintf(text, sizeof text, "no USB HID device %04x:%04x could be opened", vendor, product);
    error = text;
    std::string why = sHidError(nullptr);
    if (!why.empty()) error += ": " + why;
    return false;
  }
  return true;
}

long HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (!handle || packet.empty()) return -1;
  int n = hid_write(handle, packet.data(), packet.size());
  if (n < 0) error = "HID write failed: " + sHidError(handle);
  return n;
}

long HID_SDPLoader::readData(std::vector<uint8_t>& buffer, uint32_t timeoutMs) {
  if (!handle) return -1;
  long total = 0;
  for (unsigned i = 0; i < kMaxReportsPerRead; ++i) {
    unsigned char report[kReportBytes];
    memset(report, 0, sizeof report);
    int n = hid_read_timeout(handle, report, sizeof report, int(timeoutMs));
    if (n < 0) {
      error = "HID read failed: " + sHidError(handle);
      return total ? total : -1;
    }
    if (n == 0) break;
    // Report 3 carries four bytes of security state after its id, whatever
    // length the read returned.
    size_t count = report[0] == 3 ? 5 : size_t(n);
    buffer.insert(buffer.end(), report, report + count);
    total += long(count);
  }
  return total;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& buffer, uint32_t offset, uint32_t& value) {
  // The answer must be exactly the 70 bytes of reports 3 and 4. The word starts 6 bytes in, after
  // report 3 and report 4's id byte, so offset 4 reads bytes 10 to 13, least significant first.
  // Offsets up to 15 keep it inside the answer.
  if (buffer.size() != kAnswerBytes || offset > 15) return false;
  const uint8_t* w = buffer.data() + offset + 6;
  // value is ORed into, not assigned, so it must start at zero to come out as the word alone.
  value |= uint32_t(w[0]) | uint32_t(w[1]) << 8 | uint32_t(w[2]) << 16 | uint32_t(w[3]) << 24;
  return true;
}
