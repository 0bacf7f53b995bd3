// HID devices on the emulated USB bus: a hidraw node under a USB device, as
// hidapi's hidraw back end finds them. The host's output reports go to the
// report handler; input reports wait in a queue as the kernel's does, with
// one byte on the node's pseudo-terminal per report so that the host's poll
// tells the truth.
#include "SimUsbBus.h"

#if VT_HAVE_UMOCKDEV

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <linux/hidraw.h>
#include <unistd.h>
#include <sys/ioctl.h>

#include "SimUsbBusInternal.h"

using namespace sim_usb_internal;

namespace {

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

}  // namespace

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

#endif  // VT_HAVE_UMOCKDEV
