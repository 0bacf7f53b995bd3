// The emulated USB bus itself: the umockdev testbed it lives in, starting a
// program again under umockdev's preload library, and pulling devices out.
// Bulk devices are in SimUsbBulk.cpp, HID devices in SimUsbHid.cpp. Built
// without umockdev, the bus only reports that it cannot run.
#include "SimUsbBus.h"

#if VT_HAVE_UMOCKDEV

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <unistd.h>

#include "SimUsbBusInternal.h"
#include "vtusb.h"

using namespace sim_usb_internal;

SimUsbBus::SimUsbBus() : impl(new Impl) {
  impl->testbed = umockdev_testbed_new();
  impl->active = impl->testbed && preloadActive();
}

SimUsbBus::~SimUsbBus() {
  Vantorium_libusb_exit();
  for (auto& entry : impl->devices) {
    SimUsbDevice* d = entry.second.get();
    if (!d->unplugged) umockdev_testbed_remove_device(impl->testbed, ("/sys" + d->syspath).c_str());
    umockdev_testbed_detach_ioctl(impl->testbed, d->node.c_str(), nullptr);
    std::lock_guard<std::mutex> guard(impl->lock);
    sReleaseUrbs(d);
    if (d->handler) g_object_unref(d->handler);
  }
  for (auto& entry : impl->hids) {
    SimHidDevice* d = entry.second.get();
    if (!d->unplugged) umockdev_testbed_remove_device(impl->testbed, ("/sys" + d->usbSyspath).c_str());
    umockdev_testbed_detach_ioctl(impl->testbed, d->node.c_str(), nullptr);
    if (d->doorbell >= 0) close(d->doorbell);
    if (d->handler) g_object_unref(d->handler);
  }
  if (impl->testbed) g_object_unref(impl->testbed);
}

bool SimUsbBus::ok() const { return impl->active; }

std::string SimUsbBus::rootDir() const {
  // The testbed hands out a copy, ours to free.
  gchar* root = impl->testbed ? umockdev_testbed_get_root_dir(impl->testbed) : nullptr;
  std::string dir = root ? root : "";
  g_free(root);
  return dir;
}

namespace {

int sFindPreload(dl_phdr_info* info, size_t, void*) {
  return info->dlpi_name && strstr(info->dlpi_name, "/libumockdev-preload.so") ? 1 : 0;
}

// Sanitizer runtimes loaded as shared libraries insist on coming first in the
// preload list.
int sFindSanitizerRuntime(dl_phdr_info* info, size_t, void* data) {
  const char* name = info->dlpi_name;
  if (name && (strstr(name, "/libasan.so") || strstr(name, "/libtsan.so"))) {
    *static_cast<std::string*>(data) = name;
    return 1;
  }
  return 0;
}

}  // namespace

// umockdev's own test looks at which library provides open(), which depends
// on how the program was linked; whether the library is loaded is what counts.
bool SimUsbBus::preloadActive() { return dl_iterate_phdr(sFindPreload, nullptr) != 0; }

void SimUsbBus::execWithPreload(char** argv, std::string* error) {
  static const char kMark[] = "VT_SIM_USB_PRELOADED";
  if (getenv(kMark)) {
    *error = "umockdev's preload library did not load (is umockdev installed?)";
    return;
  }
  std::string preload;
  dl_iterate_phdr(sFindSanitizerRuntime, &preload);
  if (!preload.empty()) preload += ":";
  preload += "libumockdev-preload.so.0";
  const char* before = getenv("LD_PRELOAD");
  if (before && *before) preload += std::string(":") + before;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv(kMark, "1", 1);
  execv("/proc/self/exe", argv);
  *error = std::string("cannot run device-sim again under umockdev: ") + strerror(errno);
}

void SimUsbBus::unplug(int device) {
  SimUsbDevice* d;
  std::string hidPath;
  {
    std::lock_guard<std::mutex> guard(impl->lock);
    auto hid = impl->hids.find(device);
    if (hid != impl->hids.end()) {
      SimHidDevice* h = hid->second.get();
      if (h->unplugged) return;
      h->unplugged = true;
      h->reports.clear();
      hidPath = "/sys" + h->usbSyspath;
    }
  }
  if (!hidPath.empty()) {
    umockdev_testbed_uevent(impl->testbed, hidPath.c_str(), "remove");
    // Removing the node closes the pty's master: a reader waiting in poll
    // sees the device hang up.
    umockdev_testbed_remove_device(impl->testbed, hidPath.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> guard(impl->lock);
    d = impl->find(device);
    if (!d || d->unplugged) return;
    d->unplugged = true;
    // Transfers waiting for the device end now, as the host's driver would
    // see them end when the device is pulled out.
    for (const PendingIn& p : d->pendingIn) {
      if (p.buffer) umockdev_ioctl_data_unref(p.buffer);
      sFinish(d, p.client, p.urb, -ESHUTDOWN, 0);
    }
    d->pendingIn.clear();
  }
  // Announce the removal first, so that a running libusb context forgets it.
  std::string sys = "/sys" + d->syspath;
  umockdev_testbed_uevent(impl->testbed, sys.c_str(), "remove");
  umockdev_testbed_remove_device(impl->testbed, sys.c_str());
  // The handler stays attached (answering "no device") for handles still open.
}

#else  // no umockdev: a bus that reports it cannot run

struct SimUsbBus::Impl {};
SimUsbBus::SimUsbBus() : impl(new Impl) {}
SimUsbBus::~SimUsbBus() = default;
bool SimUsbBus::ok() const { return false; }
std::string SimUsbBus::rootDir() const { return ""; }
bool SimUsbBus::preloadActive() { return false; }

void SimUsbBus::execWithPreload(char**, std::string* error) { *error = "built without umockdev: no emulated USB bus"; }
int SimUsbBus::plug(const DeviceConfig&) { return 0; }
int SimUsbBus::plugHid(const HidConfig&) { return 0; }
void SimUsbBus::setReportHandler(int, ReportHandler) {}
void SimUsbBus::sendReport(int, const uint8_t*, size_t) {}
void SimUsbBus::unplug(int) {}
void SimUsbBus::setOutHandler(int, OutHandler) {}
void SimUsbBus::sendToHost(int, const uint8_t*, size_t) {}
size_t SimUsbBus::waitingInTransfers(int) { return 0; }
std::vector<std::vector<uint8_t>> SimUsbBus::outTransfers(int) { return {}; }
void SimUsbBus::failTransfers(int, bool, Fault, int) {}
void SimUsbBus::setInterfaceBusy(int, bool) {}

#endif
