// USB access to one device of the family: find it by serial number, open it
// and move bytes over its pair of bulk endpoints. Two back ends behind one
// set of functions: libusb from user space, or the device node a kernel
// driver for the family creates per device ("/dev/vantorium.%08X").
#pragma once
#include <cstddef>
#include <cstdint>
#include "aErr.h"

struct libusb_context;
struct vtusb;

// Bulk transfer time-outs: a read waits this long for a silent device.
#define VTUSB_READ_TIMEOUT_MS 1000
#define VTUSB_WRITE_TIMEOUT_MS 50
#define VTUSB_READ_BUFFER 1024
// A read call waits this long at most for the transfer under way, which
// stays under way for the next call (see vtusb_get_from_device).
#define VTUSB_READ_SLICE_MS 100
// Consecutive I/O errors tolerated before the device counts as failed.
#define VTUSB_TOLERATED_IO_ERRORS 4

enum : uint32_t {
  kVtusbStateCreated = 1,
  kVtusbStateClosed = 2,
  kVtusbStateOpened = 3,  // opened, interface not yet claimed
  kVtusbStateReady = 4,
  kVtusbStateFailed = 5,  // too many consecutive I/O errors
};

// The process-wide libusb context, created on first use.
libusb_context* Vantorium_libusb_context();
libusb_context* Vantorium_libusb_init();
// Ends the context; the next use makes a fresh one. No device may be open.
void Vantorium_libusb_exit();

// Folder of the kernel driver's device nodes, "/dev" unless a test points it
// elsewhere (nullptr restores the default).
void vtusb_set_node_folder(const char* folder);
bool vtusb_is_kernel_driver_installed(uint32_t serialNumber);

vtusb* vtusb_create_usb(bool useLibusb);
aErr vtusb_destroy(vtusb** usb);
uint32_t vtusb_get_state(const vtusb* usb);
// Bytes already read from the device and not yet delivered.
size_t vtusb_buffered(const vtusb* usb);
// Kernel-driver back end: waits up to timeoutMs for the node to be readable
// (aErrNone, or aErrNotReady on time-out). libusb reads wait by themselves: aErrNone.
aErr vtusb_wait_for_input(vtusb* usb, uint32_t timeoutMs);

// serialText is the serial number as eight upper-case hexadecimal digits.
aErr vtusb_open_vantorium_device(vtusb* usb, const char* serialText);
aErr vtusb_write_to_device(vtusb* usb, const uint8_t* data, size_t length);
// One byte per call. With libusb, an empty buffer starts an IN transfer
// (VTUSB_READ_TIMEOUT_MS) or waits on the one under way, for at most
// VTUSB_READ_SLICE_MS: aErrNotReady then says nothing came yet.
aErr vtusb_get_from_device(vtusb* usb, uint8_t* byte);
aErr vtusb_close_vantorium_device(vtusb* usb);

aErr vtusb_open_vantorium_USBlib_device(vtusb* usb, const char* serialText);
aErr vtusb_open_vantorium_kernel_device(vtusb* usb, const char* serialText);
aErr vtusb_write_to_USBlib_device(vtusb* usb, const uint8_t* data, size_t length);
aErr vtusb_write_to_kernel_device(vtusb* usb, const uint8_t* data, size_t length);
aErr vtusb_get_from_USBlib_device(vtusb* usb, uint8_t* byte);
aErr vtusb_get_from_kernel_device(vtusb* usb, uint8_t* byte);
aErr vtusb_close_vantorium_USBlib_device(vtusb* usb);
aErr vtusb_close_vantorium_kernel_device(vtusb* usb);
