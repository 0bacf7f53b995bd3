// Bulk devices on the emulated USB bus: their descriptors, the usbfs ioctls
// of the host's libusb (claims, control and bulk URBs, cancelling and
// reaping, per opener as usbfs keeps them), the matching of the device's
// queued data with waiting IN transfers, and injected transfer faults.
#include "SimUsbBus.h"

#if VT_HAVE_UMOCKDEV

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include "SimUsbBusInternal.h"

using namespace sim_usb_internal;

namespace {

int sFaultStatus(SimUsbBus::Fault f) { return f == SimUsbBus::kFaultStall ? -EPIPE : -EPROTO; }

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

}  // namespace

namespace sim_usb_internal {

void sFinish(SimUsbDevice* d, UMockdevIoctlClient* client, UMockdevIoctlData* urbData, int status, int length) {
  usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  urb->status = status;
  urb->actual_length = length;
  auto it = d->clients.find(client);
  if (it != d->clients.end()) it->second.reapable.push_back(urbData);
  else umockdev_ioctl_data_unref(urbData);  // its opener is gone
}

void sReleaseUrbs(SimUsbDevice* d) {
  while (!d->clients.empty()) sForgetClient(d, d->clients.begin()->first);
  for (const PendingIn& p : d->pendingIn) {
    if (p.buffer) umockdev_ioctl_data_unref(p.buffer);
    umockdev_ioctl_data_unref(p.urb);
  }
  d->pendingIn.clear();
}

}  // namespace sim_usb_internal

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

size_t SimUsbBus::waitingInTransfers(int device) {
  std::lock_guard<std::mutex> guard(impl->lock);
  SimUsbDevice* d = impl->find(device);
  return d ? d->pendingIn.size() : 0;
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

#endif  // VT_HAVE_UMOCKDEV
