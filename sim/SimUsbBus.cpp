#include "SimUsbBus.h"

#if VT_HAVE_UMOCKDEV

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <link.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include "vtusb.h"

#if defined(__SANITIZE_THREAD__)
// umockdev and GLib are not built for ThreadSanitizer: their internal
// hand-offs between the test thread and the testbed worker look like races.
// Neither are libusb and libudev: with synchronous transfers on two threads, one thread's
// event handling completes the other's transfer under libusb's own locks,
// which the sanitizer only partly sees.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libumockdev.so\nrace:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libusb-1.0.so\nrace:libudev.so\n";
}
#endif

namespace {

// An IN URB waiting for device data. Its buffer is fetched from the client
// while the client is inside the SUBMITURB ioctl: that is the only time the
// client answers memory requests on its umockdev socket. Filling it later is
// then a local copy, which any thread may do under the bus lock; umockdev
// writes it back to the client when the URB is reaped.
struct PendingIn {
  UMockdevIoctlData* urb;
  UMockdevIoctlData* buffer;  // null for a zero-length transfer
};

struct SimUsbDevice {
  SimUsbBus::Impl* bus = nullptr;
  int id = 0;
  int devnum = 0;
  std::string syspath;
  std::string node;
  SimUsbBus::DeviceConfig config;
  std::vector<uint8_t> descriptors;
  UMockdevIoctlBase* handler = nullptr;
  bool unplugged = false;
  bool busy = false;
  std::deque<UMockdevIoctlData*> reapable;  // finished URBs
  std::deque<PendingIn> pendingIn;  // IN URBs waiting for data, oldest first
  std::deque<std::vector<uint8_t>> toHost;
  std::vector<std::vector<uint8_t>> fromHost;
  std::deque<SimUsbBus::Fault> inFaults, outFaults;
  SimUsbBus::OutHandler onOut;
};

int sFaultStatus(SimUsbBus::Fault f) { return f == SimUsbBus::kFaultStall ? -EPIPE : -EPROTO; }

}  // namespace

struct SimUsbBus::Impl {
  UMockdevTestbed* testbed = nullptr;
  bool active = false;
  std::mutex lock;  // guards every device's state; the ioctl handler runs on umockdev's thread
  std::map<int, std::unique_ptr<SimUsbDevice>> devices;
  int nextId = 1;
  int nextDevnum = 2;

  SimUsbDevice* find(int id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
  }
};

namespace {

void sFinish(SimUsbDevice* d, UMockdevIoctlData* urbData, int status, int length) {
  usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  urb->status = status;
  urb->actual_length = length;
  d->reapable.push_back(urbData);
}

// Matches queued device data with waiting IN URBs. Called with the lock held,
// from any thread: it talks to no client, it only fills buffers fetched at
// submission and moves URBs to the reap queue, which the host's event loop
// polls.
void sFeedIn(SimUsbDevice* d) {
  while (!d->pendingIn.empty() && (!d->toHost.empty() || !d->inFaults.empty())) {
    PendingIn p = d->pendingIn.front();
    d->pendingIn.pop_front();
    if (!d->inFaults.empty()) {
      sFinish(d, p.urb, sFaultStatus(d->inFaults.front()), 0);
      d->inFaults.pop_front();
    } else {
      std::vector<uint8_t>& front = d->toHost.front();
      size_t n = p.buffer ? std::min(front.size(), size_t(p.buffer->data_len)) : 0;
      if (n) memcpy(p.buffer->data, front.data(), n);  // written back to the client when reaped
      front.erase(front.begin(), front.begin() + long(n));
      if (front.empty()) d->toHost.pop_front();
      sFinish(d, p.urb, 0, int(n));
    }
    if (p.buffer) umockdev_ioctl_data_unref(p.buffer);
  }
}

int sControl(SimUsbDevice* d, const usb_ctrlrequest* s, uint8_t* out) {
  if (s->bRequestType != 0x80 || s->bRequest != USB_REQ_GET_DESCRIPTOR) return -EPIPE;
  uint8_t type = uint8_t(s->wValue >> 8), index = uint8_t(s->wValue & 0xFF);
  uint8_t buf[256];
  int n = 0;
  if (type == USB_DT_DEVICE) {
    n = 18;
    memcpy(buf, d->descriptors.data(), 18);
  } else if (type == USB_DT_CONFIG) {
    n = int(d->descriptors.size() - 18);
    memcpy(buf, d->descriptors.data() + 18, size_t(n));
  } else if (type == USB_DT_STRING && index == 0) {
    buf[2] = 0x09;
    buf[3] = 0x04;
    n = 4;
  } else if (type == USB_DT_STRING && index >= 1 && index <= 3) {
    const std::string text = index == 1 ? "Vantorium" : index == 2 ? "Simulated device" : d->config.serial;
    n = 2;
    for (char c : text) {
      if (n > 252) break;
      buf[n++] = uint8_t(c);
      buf[n++] = 0;
    }
  } else {
    return -EPIPE;
  }
  if (type == USB_DT_STRING) {
    buf[0] = uint8_t(n);
    buf[1] = USB_DT_STRING;
  }
  n = std::min(n, int(s->wLength));
  memcpy(out, buf, size_t(n));
  return n;
}

gboolean sOnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  SimUsbDevice* d = static_cast<SimUsbDevice*>(userData);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong request = umockdev_ioctl_client_get_request(client);
  std::unique_lock<std::mutex> guard(d->bus->lock);
  // A device that left the bus still hands back the transfers it ended (as
  // the kernel does), then answers "no device".
  bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
  if (d->unplugged && !(reap && !d->reapable.empty())) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      *reinterpret_cast<guint32*>(data->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_data_unref(data);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
      if (d->busy) {
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return TRUE;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_SETINTERFACE:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* u = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
      usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(u->data);
      // u (a new reference) stays in our queues until it is reaped.
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        UMockdevIoctlData* buf =
            umockdev_ioctl_data_resolve(u, G_STRUCT_OFFSET(usbdevfs_urb, buffer), gsize(urb->buffer_length), nullptr);
        int n = sControl(d, reinterpret_cast<usb_ctrlrequest*>(buf->data), buf->data + 8);
        umockdev_ioctl_data_unref(buf);
        sFinish(d, u, n < 0 ? n : 0, n < 0 ? 0 : n);
      } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80)) {
        if (!d->outFaults.empty()) {
          sFinish(d, u, sFaultStatus(d->outFaults.front()), 0);
          d->outFaults.pop_front();
        } else {
          UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(u, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                               gsize(urb->buffer_length), nullptr);
          std::vector<uint8_t> bytes(buf->data, buf->data + urb->buffer_length);
          umockdev_ioctl_data_unref(buf);
          d->fromHost.push_back(bytes);
          sFinish(d, u, 0, int(bytes.size()));
          SimUsbBus::OutHandler onOut = d->onOut;
          if (onOut) {
            // The handler may queue an answer (which takes the lock).
            guard.unlock();
            onOut(d->id, bytes.data(), bytes.size());
            guard.lock();
          }
        }
        sFeedIn(d);
      } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        // Null for a zero-length buffer; the URB then completes empty.
        UMockdevIoctlData* buf =
            urb->buffer_length > 0 ? umockdev_ioctl_data_resolve(u, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                                 gsize(urb->buffer_length), nullptr)
                                   : nullptr;
        d->pendingIn.push_back({u, buf});
        sFeedIn(d);
      } else {
        umockdev_ioctl_data_unref(u);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
      // How libusb times a transfer out: the URB comes back as cancelled.
      for (auto it = d->pendingIn.begin(); it != d->pendingIn.end(); ++it) {
        if (it->urb->client_addr == *reinterpret_cast<gulong*>(arg->data)) {
          PendingIn p = *it;
          d->pendingIn.erase(it);
          if (p.buffer) umockdev_ioctl_data_unref(p.buffer);
          sFinish(d, p.urb, -ENOENT, 0);
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
      }
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      if (d->reapable.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
      }
      UMockdevIoctlData* u = d->reapable.front();
      d->reapable.pop_front();
      UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
      umockdev_ioctl_data_set_ptr(p, 0, u);  // writes the URB (and buffer) back to the client
      umockdev_ioctl_data_unref(p);
      umockdev_ioctl_data_unref(u);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    default:
      return FALSE;  // unknown ioctl: ENOTTY
  }
}

std::vector<uint8_t> sDescriptors(const SimUsbBus::DeviceConfig& c) {
  uint8_t mpLow = uint8_t(c.maxPacket & 0xFF), mpHigh = uint8_t(c.maxPacket >> 8);
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(c.vendorId & 0xFF), uint8_t(c.vendorId >> 8),
          uint8_t(c.productId & 0xFF), uint8_t(c.productId >> 8), 0x00, 0x01, 1, 2, 3, 1,
          // configuration: one interface, 32 bytes in all
          9, 2, 32, 0, 1, 1, 0, 0x80, 50,
          // the link interface and its bulk endpoints
          9, 4, 0, 0, 2, c.interfaceClass, c.interfaceSubClass, c.interfaceProtocol, 0,
          7, 5, 0x01, 2, mpLow, mpHigh, 0,
          7, 5, 0x81, 2, mpLow, mpHigh, 0};
}

void sReleaseUrbs(SimUsbDevice* d) {
  for (UMockdevIoctlData* u : d->reapable) umockdev_ioctl_data_unref(u);
  for (const PendingIn& p : d->pendingIn) {
    if (p.buffer) umockdev_ioctl_data_unref(p.buffer);
    umockdev_ioctl_data_unref(p.urb);
  }
  d->reapable.clear();
  d->pendingIn.clear();
}

}  // namespace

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
    sReleaseUrbs(d);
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

int SimUsbBus::plug(const DeviceConfig& config) {
  if (!impl->active) return 0;
  auto d = std::make_unique<SimUsbDevice>();
  d->bus = impl.get();
  d->config = config;
  d->descriptors = sDescriptors(config);
  {
    std::lock_guard<std::mutex> guard(impl->lock);
    d->id = impl->nextId++;
    d->devnum = impl->nextDevnum++;
  }
  char node[64], syspath[128];
  snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", d->devnum);
  snprintf(syspath, sizeof syspath, "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", d->devnum);
  d->node = node;
  d->syspath = syspath;
  d->handler = umockdev_ioctl_base_new();
  g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(sOnIoctl), d.get());
  if (!umockdev_testbed_attach_ioctl(impl->testbed, node, d->handler, nullptr)) {
    g_object_unref(d->handler);
    return 0;
  }
  std::string hex;
  for (uint8_t b : d->descriptors) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  char record[2048];
  snprintf(record, sizeof record,
           "P: %s\nN: bus/usb/001/%03d\n"
           "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=%03d\n"
           "E: DEVNAME=%s\nE: PRODUCT=%x/%x/100\n"
           "A: busnum=1\\n\nA: devnum=%d\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
           "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: serial=%s\\n\nH: descriptors=%s\n",
           syspath, d->devnum, d->devnum, node, config.vendorId, config.productId, d->devnum, config.vendorId,
           config.productId, config.serial.c_str(), hex.c_str());
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(impl->testbed, record, &error)) {
    if (error) g_error_free(error);
    umockdev_testbed_detach_ioctl(impl->testbed, node, nullptr);
    g_object_unref(d->handler);
    return 0;
  }
  int id = d->id;
  std::lock_guard<std::mutex> guard(impl->lock);
  impl->devices[id] = std::move(d);
  return id;
}

void SimUsbBus::unplug(int device) {
  SimUsbDevice* d;
  {
    std::lock_guard<std::mutex> guard(impl->lock);
    d = impl->find(device);
    if (!d || d->unplugged) return;
    d->unplugged = true;
    // Transfers waiting for the device end now, as the host's driver would
    // see them end when the device is pulled out.
    for (const PendingIn& p : d->pendingIn) {
      if (p.buffer) umockdev_ioctl_data_unref(p.buffer);
      sFinish(d, p.urb, -ESHUTDOWN, 0);
    }
    d->pendingIn.clear();
  }
  // Announce the removal first, so that a running libusb context forgets it.
  std::string sys = "/sys" + d->syspath;
  umockdev_testbed_uevent(impl->testbed, sys.c_str(), "remove");
  umockdev_testbed_remove_device(impl->testbed, sys.c_str());
  // The handler stays attached (answering "no device") for handles still open.
}

void SimUsbBus::setOutHandler(int device, OutHandler handler) {
  std::lock_guard<std::mutex> guard(impl->lock);
  if (SimUsbDevice* d = impl->find(device)) d->onOut = std::move(handler);
}

void SimUsbBus::sendToHost(int device, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> guard(impl->lock);
  SimUsbDevice* d = impl->find(device);
  if (!d || !data || !length) return;
  d->toHost.emplace_back(data, data + length);
  sFeedIn(d);
}

std::vector<std::vector<uint8_t>> SimUsbBus::outTransfers(int device) {
  std::lock_guard<std::mutex> guard(impl->lock);
  SimUsbDevice* d = impl->find(device);
  return d ? d->fromHost : std::vector<std::vector<uint8_t>>();
}

void SimUsbBus::failTransfers(int device, bool in, Fault fault, int count) {
  std::lock_guard<std::mutex> guard(impl->lock);
  SimUsbDevice* d = impl->find(device);
  if (!d) return;
  for (int i = 0; i < count; i++) (in ? d->inFaults : d->outFaults).push_back(fault);
  sFeedIn(d);
}

void SimUsbBus::setInterfaceBusy(int device, bool busy) {
  std::lock_guard<std::mutex> guard(impl->lock);
  if (SimUsbDevice* d = impl->find(device)) d->busy = busy;
}

#else  // no umockdev: a bus that reports it cannot run

struct SimUsbBus::Impl {};
SimUsbBus::SimUsbBus() : impl(new Impl) {}
SimUsbBus::~SimUsbBus() = default;
bool SimUsbBus::ok() const { return false; }
std::string SimUsbBus::rootDir() const { return ""; }
bool SimUsbBus::preloadActive() { return false; }
// umockdev's own test looks at which library provides open(), which depends
// on how the program was linked; whether the library is loaded is what counts.
bool SimUsbBus::preloadActive() { return dl_iterate_phdr(sFindPreload, nullptr) != 0; }

void SimUsbBus::execWithPreload(char**, std::string* error) { *error = "built without umockdev: no emulated USB bus"; }
int SimUsbBus::plug(const DeviceConfig&) { return 0; }
void SimUsbBus::unplug(int) {}
void SimUsbBus::setOutHandler(int, OutHandler) {}
void SimUsbBus::sendToHost(int, const uint8_t*, size_t) {}
std::vector<std::vector<uint8_t>> SimUsbBus::outTransfers(int) { return {}; }
void SimUsbBus::failTransfers(int, bool, Fault, int) {}
void SimUsbBus::setInterfaceBusy(int, bool) {}

#endif
