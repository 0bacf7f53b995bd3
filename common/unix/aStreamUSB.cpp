// USB stream: a stream over the bulk endpoints (or the kernel driver's node)
// of the device with a given serial number.
#include <cstdio>
#include <new>

#include "aStream.h"
#include "vtusb.h"

#define aUSBSTREAM_CHECK 0xDEAD

namespace {
struct UsbRecord {
  uint32_t serialNumber;
  vtusb* usb;
  uint16_t check;
};

aErr sUsbGet(uint8_t* byte, void* ref) { return vtusb_get_from_device(static_cast<UsbRecord*>(ref)->usb, byte); }
aErr sUsbWrite(const uint8_t* data, size_t length, void* ref) {
  return vtusb_write_to_device(static_cast<UsbRecord*>(ref)->usb, data, length);
}
aErr sUsbPut(const uint8_t* byte, void* ref) { return sUsbWrite(byte, 1, ref); }
aErr sUsbWait(uint32_t timeoutMs, void* ref) {
  return vtusb_wait_for_input(static_cast<UsbRecord*>(ref)->usb, timeoutMs);
}

// The close error is reported, but the stream goes away regardless: it is
// freed by its owner after this call, so keeping the record would leak it.
aErr sUsbDelete(void* ref) {
  UsbRecord* r = static_cast<UsbRecord*>(ref);
  if (!r || r->check != aUSBSTREAM_CHECK) return aErrParam;
  aErr err = vtusb_close_vantorium_device(r->usb);
  vtusb_destroy(&r->usb);
  r->check = 0;
  delete r;
  return err;
}
}  // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** out) {
  if (!out) return aErrParam;
  *out = nullptr;
  if (serialNumber == 0) return aErrParam;
  vtusb* usb = vtusb_create_usb(!vtusb_is_kernel_driver_installed(serialNumber));
  if (!usb) return aErrResource;
  char serialText[16];
  snprintf(serialText, sizeof serialText, "%08X", serialNumber);
  aErr err = vtusb_open_vantorium_device(usb, serialText);
  if (err != aErrNone) {
    vtusb_destroy(&usb);
    return err;
  }
  UsbRecord* r = new (std::nothrow) UsbRecord{serialNumber, usb, aUSBSTREAM_CHECK};
  aStream* s = r ? aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, r) : nullptr;
  if (!s) {
    if (r) sUsbDelete(r);
    else {
      vtusb_close_vantorium_device(usb);
      vtusb_destroy(&usb);
    }
    return aErrResource;
  }
  aStream_SetWaitProc(s, sUsbWait);
  *out = s;
  return aErrNone;
}
