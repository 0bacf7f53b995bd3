#include "SimUsbBus.h"

#if VT_HAVE_UMOCKDEV

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <link.h>
#include <termios.h>
#include <linux/hidraw.h>
#include <unistd.h>
#include <map>
#include <set>
#include <mutex>
#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include "vtusb.h"


namespace {

// An IN URB waiting for device data. Its buffer is fetched from the client
// while the client is inside the SUBMITURB ioctl: that is the only time the
// client answers memory requests on its umockdev socket. Filling it later is
// then a local copy, which any thread may do under the bus lock; umockdev
// writes it back to the client when the URB is reaped.
struct PendingIn {
  UMockdevIoctlClient* client;
  UMockdevIoctlData* urb;
  UMockdevIoctlData* buffer;  // null for a zero-length transfer
};

// What one open file of the device node owns, as usbfs keeps it per file:
// its finished URBs (no other opener may reap them) and the interfaces it
// claimed. The client is referenced until it goes away, so that its address
// cannot name a later opener meanwhile.
struct SimUsbClient {
  std::deque<UMockdevIoctlData*> reapable;
  std::set<unsigned> interfaces;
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
  bool busy = false;  // another host holds the interface
  std::map<UMockdevIoctlClient*, SimUsbClient> clients;  // the openers of the node
  std::deque<PendingIn> pendingIn;  // IN URBs of every opener waiting for data, oldest first
  std::deque<std::vector<uint8_t>> toHost;
  std::vector<std::vector<uint8_t>> fromHost;
  std::deque<SimUsbBus::Fault> inFaults, outFaults;
  SimUsbBus::OutHandler onOut;
};

struct SimHidDevice {
  SimUsbBus::Impl* bus = nullptr;
  int id = 0;
  std::string usbSyspath;
  std::string node;
  SimUsbBus::HidConfig config;
  UMockdevIoctlBase* handler = nullptr;
  int doorbell = -1;  // a second slave of the node's pty: takes back one byte per report read
  int master = -1;    // the pty master (the testbed's): one byte written per report queued
  bool unplugged = false;
  std::deque<std::vector<uint8_t>> reports;  // input reports waiting for the host
  SimUsbBus::ReportHandler onReport;
};

int sFaultStatus(SimUsbBus::Fault f) { return f == SimUsbBus::kFaultStall ? -EPIPE : -EPROTO; }

}  // namespace

struct SimUsbBus::Impl {
  UMockdevTestbed* testbed = nullptr;
  bool active = false;
  std::mutex lock;  // guards every device's state; the ioctl handler runs on umockdev's thread
  std::map<int, std::unique_ptr<SimUsbDevice>> devices;
  std::map<int, std::unique_ptr<SimHidDevice>> hids;
  int nextId = 1;
  int nextDevnum = 2;
  int nextHidraw = 0;

  SimUsbDevice* find(int id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : it->second.get();
  }
};

namespace {

void sFinish(SimUsbDevice* d, UMockdevIoctlClient* client, UMockdevIoctlData* urbData, int status, int length) {
  usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  urb->status = status;
  urb->actual_length = length;
  auto it = d->clients.find(client);
  if (it != d->clients.end()) it->second.reapable.push_back(urbData);
  else umockdev_ioctl_data_unref(urbData);  // its opener is gone
}

// umockdev keeps a client while its process is there to talk to; when ours
// becomes the last reference, the process closed the node or died (it does
// not always say so through the client's "connected" property, for instance
// when the process died while an answer was on its way). The mark is kept on
// the client itself, which is alive whenever this is called.
const char kGone[] = "vt-sim-usb-gone";

void sToggled(gpointer, GObject* client, gboolean lastReference) {
  g_object_set_data(client, kGone, lastReference ? GINT_TO_POINTER(1) : nullptr);
}

bool sGone(UMockdevIoctlClient* client) {
  return g_object_get_data(G_OBJECT(client), kGone) || !umockdev_ioctl_client_get_connected(client);
}

// The opener's state, made when it first asks for anything.
SimUsbClient& sClient(SimUsbDevice* d, UMockdevIoctlClient* client) {
  auto it = d->clients.find(client);
  if (it == d->clients.end()) {
    g_object_add_toggle_ref(G_OBJECT(client), sToggled, nullptr);
    it = d->clients.emplace(client, SimUsbClient()).first;
  }
  return it->second;
}

// An opener closed the node or died: as usbfs does on release, its claims
// end and its URBs are given up (the device keeps what it had not yet
// sent). Called with the lock held.
void sForgetClient(SimUsbDevice* d, UMockdevIoctlClient* client) {
  auto it = d->clients.find(client);
  if (it == d->clients.end()) return;
  for (UMockdevIoctlData* u : it->second.reapable) umockdev_ioctl_data_unref(u);
  for (auto p = d->pendingIn.begin(); p != d->pendingIn.end();) {
    if (p->client != client) {
      ++p;
      continue;
    }
    if (p->buffer) umockdev_ioctl_data_unref(p->buffer);
    umockdev_ioctl_data_unref(p->urb);
    p = d->pendingIn.erase(p);
  }
  d->clients.erase(it);
  g_object_remove_toggle_ref(G_OBJECT(client), sToggled, nullptr);
}

// Forgets the openers that are gone. Only on umockdev's thread, which is
// where a client's last other reference goes.
void sSweepClients(SimUsbDevice* d) {
  for (auto it = d->clients.begin(); it != d->clients.end();) {
    UMockdevIoctlClient* client = (it++)->first;
    if (sGone(client)) sForgetClient(d, client);
  }
}

// Whose claim an interface is under: null when free.
UMockdevIoctlClient* sClaimant(SimUsbDevice* d, unsigned interface) {
  for (auto& c : d->clients)
    if (c.second.interfaces.count(interface)) return c.first;
  return nullptr;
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
      sFinish(d, p.client, p.urb, sFaultStatus(d->inFaults.front()), 0);
      d->inFaults.pop_front();
    } else {
      std::vector<uint8_t>& front = d->toHost.front();
      size_t n = p.buffer ? std::min(front.size(), size_t(p.buffer->data_len)) : 0;
      if (n) memcpy(p.buffer->data, front.data(), n);  // written back to the client when reaped
      front.erase(front.begin(), front.begin() + long(n));
      if (front.empty()) d->toHost.pop_front();
      sFinish(d, p.client, p.urb, 0, int(n));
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

// usbfs claims the interface of an endpoint for an opener that submits a
// transfer without having claimed it; false when another opener holds it.
bool sUseInterface(SimUsbDevice* d, UMockdevIoctlClient* client, SimUsbClient& self) {
  UMockdevIoctlClient* holder = sClaimant(d, 0);
  if (holder == client) return true;
  if (holder || d->busy) return false;
  self.interfaces.insert(0);
  return true;
}

// The opener's memory could not be read or written (it is going away).
gboolean sFault(UMockdevIoctlClient* client) {
  umockdev_ioctl_client_complete(client, -1, EFAULT);
  return TRUE;
}

gboolean sOnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  SimUsbDevice* d = static_cast<SimUsbDevice*>(userData);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong request = umockdev_ioctl_client_get_request(client);
  std::unique_lock<std::mutex> guard(d->bus->lock);
  // Claims and transfers of an opener that is gone end before anyone else
  // is answered.
  sSweepClients(d);
  SimUsbClient& self = sClient(d, client);
  // A device that left the bus still hands back the transfers it ended (as
  // the kernel does), then answers "no device".
  bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
  if (d->unplugged && !(reap && !self.reapable.empty())) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
      if (!data) return sFault(client);
      *reinterpret_cast<guint32*>(data->data) = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      umockdev_ioctl_data_unref(data);
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
      unsigned interface = data ? *reinterpret_cast<unsigned*>(data->data) : 0;
      if (data) umockdev_ioctl_data_unref(data);
      UMockdevIoctlClient* holder = sClaimant(d, interface);
      if (request == USBDEVFS_RELEASEINTERFACE) {
        if (holder != client) {
          umockdev_ioctl_client_complete(client, -1, EINVAL);
          return TRUE;
        }
        self.interfaces.erase(interface);
      } else if (d->busy || (holder && holder != client)) {
        // Held by another process (or another host): usbfs says busy.
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return TRUE;
      } else {
        self.interfaces.insert(interface);
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESET:
    case USBDEVFS_SETINTERFACE:
      umockdev_ioctl_client_complete(client, 0, 0);
      return TRUE;
    case USBDEVFS_SUBMITURB: {
      UMockdevIoctlData* u = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
      if (!u) return sFault(client);
      usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(u->data);
      // u (a new reference) stays in our queues until it is reaped.
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        UMockdevIoctlData* buf =
            umockdev_ioctl_data_resolve(u, G_STRUCT_OFFSET(usbdevfs_urb, buffer), gsize(urb->buffer_length), nullptr);
        if (!buf || buf->data_len < 8) {
          if (buf) umockdev_ioctl_data_unref(buf);
          umockdev_ioctl_data_unref(u);
          return sFault(client);
        }
        int n = sControl(d, reinterpret_cast<usb_ctrlrequest*>(buf->data), buf->data + 8);
        umockdev_ioctl_data_unref(buf);
        sFinish(d, client, u, n < 0 ? n : 0, n < 0 ? 0 : n);
      } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !sUseInterface(d, client, self)) {
        // Both bulk endpoints belong to interface 0, which another opener holds.
        umockdev_ioctl_data_unref(u);
        umockdev_ioctl_client_complete(client, -1, EBUSY);
        return TRUE;
      } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !(urb->endpoint & 0x80)) {
        if (!d->outFaults.empty()) {
          sFinish(d, client, u, sFaultStatus(d->outFaults.front()), 0);
          d->outFaults.pop_front();
        } else {
          UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(u, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                               gsize(urb->buffer_length), nullptr);
          if (!buf) {
            umockdev_ioctl_data_unref(u);
            return sFault(client);
          }
          std::vector<uint8_t> bytes(buf->data, buf->data + urb->buffer_length);
          umockdev_ioctl_data_unref(buf);
          d->fromHost.push_back(bytes);
          sFinish(d, client, u, 0, int(bytes.size()));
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
        if (urb->buffer_length > 0 && !buf) {
          umockdev_ioctl_data_unref(u);
          return sFault(client);
        }
        d->pendingIn.push_back({client, u, buf});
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
        if (it->client == client && it->urb->client_addr == *reinterpret_cast<gulong*>(arg->data)) {
          PendingIn p = *it;
          d->pendingIn.erase(it);
          if (p.buffer) umockdev_ioctl_data_unref(p.buffer);
          sFinish(d, client, p.urb, -ENOENT, 0);
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
      }
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      if (self.reapable.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
      }
      UMockdevIoctlData* p = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
      if (!p) return sFault(client);
      UMockdevIoctlData* u = self.reapable.front();
      self.reapable.pop_front();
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


// ---- HID devices ----

const size_t kHidQueue = 64;  // the kernel's hidraw queue: further reports are dropped

gboolean sOnHidIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  SimHidDevice* d = static_cast<SimHidDevice*>(userData);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong request = umockdev_ioctl_client_get_request(client);
  std::lock_guard<std::mutex> guard(d->bus->lock);
  if (d->unplugged) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  const std::vector<uint8_t>& rd = d->config.reportDescriptor;
  if (request == HIDIOCGRDESCSIZE) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
    *reinterpret_cast<int*>(data->data) = int(rd.size());
    umockdev_ioctl_data_unref(data);
  } else if (request == HIDIOCGRDESC) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
    hidraw_report_descriptor* out = reinterpret_cast<hidraw_report_descriptor*>(data->data);
    out->size = uint32_t(std::min(rd.size(), size_t(HID_MAX_DESCRIPTOR_SIZE)));
    memcpy(out->value, rd.data(), out->size);
    umockdev_ioctl_data_unref(data);
  } else if (request == HIDIOCGRAWINFO) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
    hidraw_devinfo* info = reinterpret_cast<hidraw_devinfo*>(data->data);
    info->bustype = 3;  // BUS_USB
    info->vendor = short(d->config.vendorId);
    info->product = short(d->config.productId);
    umockdev_ioctl_data_unref(data);
  } else {
    return FALSE;
  }
  umockdev_ioctl_client_complete(client, 0, 0);
  return TRUE;
}

gboolean sOnHidWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  SimHidDevice* d = static_cast<SimHidDevice*>(userData);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);  // the bytes passed to write()
  std::vector<uint8_t> report(arg->data, arg->data + arg->data_len);
  SimUsbBus::ReportHandler onReport;
  {
    std::lock_guard<std::mutex> guard(d->bus->lock);
    if (d->unplugged) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    onReport = d->onReport;
  }
  // Answers are queued before the write completes, as a device that answers
  // at once would have them ready for the host's next read.
  if (onReport) onReport(d->id, report.data(), report.size());
  umockdev_ioctl_client_complete(client, glong(report.size()), 0);
  return TRUE;
}

gboolean sOnHidRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  SimHidDevice* d = static_cast<SimHidDevice*>(userData);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);  // the reader's buffer
  std::lock_guard<std::mutex> guard(d->bus->lock);
  if (d->unplugged) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
  }
  if (d->reports.empty()) {
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
  std::vector<uint8_t> r = std::move(d->reports.front());
  d->reports.pop_front();
  char bell;
  if (read(d->doorbell, &bell, 1) != 1) {
    // Nothing to take back: the reader's poll would lie from now on.
  }
  size_t n = std::min(r.size(), size_t(arg->data_len));
  memcpy(arg->data, r.data(), n);
  umockdev_ioctl_client_complete(client, glong(n), 0);
  return TRUE;
}

// The descriptors of the HID device's USB side (one HID interface with an
// interrupt IN endpoint), so that libusb enumerates it like any device.
std::vector<uint8_t> sHidUsbDescriptors(const SimUsbBus::HidConfig& c) {
  uint16_t rd = uint16_t(c.reportDescriptor.size());
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(c.vendorId & 0xFF), uint8_t(c.vendorId >> 8),
          uint8_t(c.productId & 0xFF), uint8_t(c.productId >> 8), 0x01, 0x00, 1, 2, 0, 1,
          9, 2, 34, 0, 1, 1, 0, 0xC0, 50,
          9, 4, 0, 0, 1, 3, 0, 0, 0,
          9, 0x21, 0x10, 0x01, 0, 1, 0x22, uint8_t(rd & 0xFF), uint8_t(rd >> 8),
          7, 5, 0x81, 3, 64, 0, 1};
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
  while (!d->clients.empty()) sForgetClient(d, d->clients.begin()->first);
  for (const PendingIn& p : d->pendingIn) {
    if (p.buffer) umockdev_ioctl_data_unref(p.buffer);
    umockdev_ioctl_data_unref(p.urb);
  }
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

int SimUsbBus::plugHid(const HidConfig& config) {
  if (!impl->active) return 0;
  auto d = std::make_unique<SimHidDevice>();
  d->bus = impl.get();
  d->config = config;
  int devnum, index;
  {
    std::lock_guard<std::mutex> guard(impl->lock);
    d->id = impl->nextId++;
    devnum = impl->nextDevnum++;
    index = impl->nextHidraw++;
  }
  char usb[128], hid[192], node[32];
  snprintf(usb, sizeof usb, "/devices/pci0000:00/0000:00:14.0/usb1/1-%d", devnum);
  snprintf(hid, sizeof hid, "%s/1-%d:1.0/0003:%04X:%04X.%04X", usb, devnum, config.vendorId, config.productId,
           index + 1);
  snprintf(node, sizeof node, "/dev/hidraw%d", index);
  d->usbSyspath = usb;
  d->node = node;
  d->handler = umockdev_ioctl_base_new();
  g_signal_connect(d->handler, "handle-ioctl", G_CALLBACK(sOnHidIoctl), d.get());
  g_signal_connect(d->handler, "handle-read", G_CALLBACK(sOnHidRead), d.get());
  g_signal_connect(d->handler, "handle-write", G_CALLBACK(sOnHidWrite), d.get());
  if (!umockdev_testbed_attach_ioctl(impl->testbed, node, d->handler, nullptr)) {
    g_object_unref(d->handler);
    return 0;
  }
  auto hex = [](const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
      char two[3];
      snprintf(two, sizeof two, "%02x", b);
      out += two;
    }
    return out;
  };
  std::string record;
  char part[1024];
  snprintf(part, sizeof part,
           "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=%03d\n"
           "E: PRODUCT=%x/%x/1\nA: busnum=1\\n\nA: devnum=%d\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\n"
           "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: manufacturer=Simulated\\n\nA: product=%s\\n\n"
           "A: serial=\\n\nA: bcdDevice=0001\\n\nH: descriptors=",
           usb, devnum, config.vendorId, config.productId, devnum, config.vendorId, config.productId,
           config.product.c_str());
  record += part;
  record += hex(sHidUsbDescriptors(config)) + "\n\n";
  snprintf(part, sizeof part, "P: %s/1-%d:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\\n\n\n",
           usb, devnum);
  record += part;
  snprintf(part, sizeof part,
           "P: %s\nE: SUBSYSTEM=hid\nE: HID_ID=0003:%08X:%08X\nE: HID_NAME=%s\nE: HID_UNIQ=\nH: report_descriptor=", hid,
           config.vendorId, config.productId, config.product.c_str());
  record += part;
  record += hex(config.reportDescriptor) + "\n\n";
  snprintf(part, sizeof part, "P: %s/hidraw/hidraw%d\nN: hidraw%d\nE: SUBSYSTEM=hidraw\nE: DEVNAME=%s\n", hid, index,
           index, node);
  record += part;
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(impl->testbed, record.c_str(), &error)) {
    if (error) g_error_free(error);
    umockdev_testbed_detach_ioctl(impl->testbed, node, nullptr);
    g_object_unref(d->handler);
    return 0;
  }
  // hidapi finds the HID device's properties through the hidraw node's
  // "device" link, which the testbed does not make by itself.
  std::string hidraw = "/sys" + std::string(hid) + "/hidraw/hidraw" + std::to_string(index);
  umockdev_testbed_set_attribute_link(impl->testbed, hidraw.c_str(), "device", "../..");
  d->master = umockdev_testbed_get_dev_fd(impl->testbed, node);
  const char* slave = d->master >= 0 ? ptsname(d->master) : nullptr;
  if (slave) d->doorbell = open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (d->doorbell < 0) {
    umockdev_testbed_remove_device(impl->testbed, ("/sys" + std::string(usb)).c_str());
    umockdev_testbed_detach_ioctl(impl->testbed, node, nullptr);
    g_object_unref(d->handler);
    return 0;
  }
  // Raw, so that each doorbell byte is readable (and not echoed) at once.
  termios t{};
  if (tcgetattr(d->doorbell, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(d->doorbell, TCSANOW, &t);
  }
  int id = d->id;
  std::lock_guard<std::mutex> guard(impl->lock);
  impl->hids[id] = std::move(d);
  return id;
}

void SimUsbBus::setReportHandler(int device, ReportHandler handler) {
  std::lock_guard<std::mutex> guard(impl->lock);
  auto it = impl->hids.find(device);
  if (it != impl->hids.end()) it->second->onReport = std::move(handler);
}

void SimUsbBus::sendReport(int device, const uint8_t* report, size_t length) {
  std::lock_guard<std::mutex> guard(impl->lock);
  auto it = impl->hids.find(device);
  if (it == impl->hids.end() || !report || !length) return;
  SimHidDevice* d = it->second.get();
  if (d->unplugged || d->reports.size() >= kHidQueue) return;
  d->reports.emplace_back(report, report + length);
  // One byte per report makes the reader's poll tell the truth.
  if (write(d->master, "r", 1) != 1) d->reports.pop_back();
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

void SimUsbBus::execWithPreload(char**, std::string* error) { *error = "built without umockdev: no emulated USB bus"; }
int SimUsbBus::plug(const DeviceConfig&) { return 0; }
int SimUsbBus::plugHid(const HidConfig&) { return 0; }
void SimUsbBus::setReportHandler(int, ReportHandler) {}
void SimUsbBus::sendReport(int, const uint8_t*, size_t) {}
void SimUsbBus::unplug(int) {}
void SimUsbBus::setOutHandler(int, OutHandler) {}
void SimUsbBus::sendToHost(int, const uint8_t*, size_t) {}
std::vector<std::vector<uint8_t>> SimUsbBus::outTransfers(int) { return {}; }
void SimUsbBus::failTransfers(int, bool, Fault, int) {}
void SimUsbBus::setInterfaceBusy(int, bool) {}

#endif
