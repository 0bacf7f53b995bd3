/*
 * Talks to one device, chosen by serial text, through one of two back ends fixed at creation:
 * libusb bulk endpoints, or a kernel driver node under a configurable folder. The dispatch
 * functions at the end route each call by useLibusb. Expected order: create, open, then get, write
 * and wait from a reading and a writing thread, then close and destroy. Both threads share the
 * atomic state and the I/O error count. Reads go through a block buffer; on libusb they come from
 * one long-lived asynchronous IN transfer that each call waits on only briefly.
 */
#include "vtusb.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "aFile.h"
#include "aTrace.h"
#include "aUSBIds.h"

// Stamp kept in check; sValid rejects any record without it, and destroy clears it.
#define VTUSB_CHECK 0x05B0
// Failed bulk transfers allowed within one libusb write, counted across the whole call, before it
// gives up.
#define VTUSB_MAX_WRITE_FAILURES 10
// Cap on write() calls in one kernel write, bounding the EAGAIN and EINTR retries.
#define VTUSB_MAX_KERNEL_WRITES 1000
// A full 512-byte transfer is never sent: such chunks go out as 511 bytes.
#define VTUSB_AVOIDED_CHUNK 512

struct vtusb {
  // 1 for the libusb back end, 0 for the kernel node; every public call that needs a back end
  // checks it.
  uint32_t useLibusb;
  char serial[256];
  // Kernel node descriptor, -1 while none is open.
  int descriptor;
  // libusb handle, null while not open.
  libusb_device_handle* handle;
  // State and the error count are shared by the reading and the writing thread.
  std::atomic<uint32_t> state;
  uint8_t interfaceNumber;
  uint8_t outEndpoint;
  uint8_t inEndpoint;
  // Reader state.
  uint8_t buffer[VTUSB_READ_BUFFER];
  // Bytes still to deliver from buffer, starting at position; both return to 0 when it empties.
  uint32_t available;
  uint32_t position;
  // The IN transfer under way (libusb), kept across calls: a call waits for
  // it at most VTUSB_READ_SLICE_MS, so the reading thread comes back often
  // (a link notices its end promptly), while the transfer itself lasts its
  // whole time-out and loses nothing by being given up and made again.
  libusb_transfer* inTransfer;
  // Set by the transfer's callback, on whichever thread handles libusb's
  // events (the writer's transfers handle them too): the atomic for this
  // code, the int for libusb's own wait.
  std::atomic<bool> inFinished;
  // libusb_handle_events_timeout_completed returns early once this turns nonzero.
  int inDone;
  // The transfer fills this; finished data is copied to buffer, so the next transfer can reuse it
  // while bytes are still delivered.
  uint8_t inData[VTUSB_READ_BUFFER];
  // Consecutive I/O errors, reset by any other result.
  std::atomic<uint8_t> ioErrors;
  uint16_t inMaxPacket;
  // outMaxPacket bounds each chunk that a libusb write sends.
  uint16_t outMaxPacket;
  uint16_t check;
};

// One libusb context for the whole process, created on first use under _libusbContextLock.
static libusb_context* _libusbContext = nullptr;
static std::mutex _libusbContextLock;

// Returns the shared context and creates it if needed; it returns null when libusb_init fails, and
// a later call tries again.
libusb_context* Vantorium_libusb_context() {
  std::lock_guard<std::mutex> guard(_libusbContextLock);
  if (!_libusbContext && libusb_init(&_libusbContext) != 0) _libusbContext = nullptr;
  return _libusbContext;
}

libusb_context* Vantorium_libusb_init() { return Vantorium_libusb_context(); }

// Ends the shared context; the next Vantorium_libusb_context call creates a fresh one.
void Vantorium_libusb_exit() {
  std::lock_guard<std::mutex> guard(_libusbContextLock);
  if (_libusbContext) libusb_exit(_libusbContext);
  _libusbContext = nullptr;
}

static std::mutex sNodeFolderLock;
static std::string sNodeFolder = "/dev";

// A null folder restores the default.
void vtusb_set_node_folder(const char* folder) {
  std::lock_guard<std::mutex> guard(sNodeFolderLock);
  sNodeFolder = folder ? folder : "/dev";
}

// For example, folder "/dev" with serial text "0000ABCD" gives "/dev/vantorium.0000ABCD".
static std::string sNodePath(const char* serialText) {
  std::lock_guard<std::mutex> guard(sNodeFolderLock);
  return sNodeFolder + "/vantorium." + serialText;
}

// The serial number becomes eight upper-case hex digits (0xABCD gives "0000ABCD"); the driver
// counts as installed when that node exists.
bool vtusb_is_kernel_driver_installed(uint32_t serialNumber) {
  char text[16];
  snprintf(text, sizeof text, "%08X", serialNumber);
  return aFile_Exists(sNodePath(text).c_str());
}

static bool sValid(const vtusb* u) { return u && u->check == VTUSB_CHECK; }

// Returns null when libusb is asked for but no context can be made. The record is
// value-initialised, so pointers, counts and endpoints start at zero.
vtusb* vtusb_create_usb(bool useLibusb) {
  if (useLibusb && !Vantorium_libusb_context()) return nullptr;
  vtusb* u = new (std::nothrow) vtusb();
  if (!u) return nullptr;
  u->useLibusb = useLibusb ? 1 : 0;
  u->descriptor = -1;
  u->state = kVtusbStateCreated;
  u->check = VTUSB_CHECK;
  return u;
}

static void sEndInTransfer(vtusb* u);

// Can be called with or without a prior close. It ends any IN transfer, releases the interface and
// closes a handle still open, and closes a descriptor still open.
aErr vtusb_destroy(vtusb** usb) {
  if (!usb || !sValid(*usb)) return aErrParam;
  vtusb* u = *usb;
  // This must run before the record is deleted, since a pending transfer writes into it.
  sEndInTransfer(u);
  if (u->handle) {
    libusb_release_interface(u->handle, u->interfaceNumber);
    libusb_close(u->handle);
  }
  if (u->descriptor >= 0) close(u->descriptor);
  u->check = 0;
  delete u;
  *usb = nullptr;
  return aErrNone;
}

// Both accessors return 0 for an invalid record; vtusb_buffered reports bytes read but not yet
// delivered.
uint32_t vtusb_get_state(const vtusb* u) { return sValid(u) ? u->state.load() : 0; }
size_t vtusb_buffered(const vtusb* u) { return sValid(u) ? u->available : 0; }

// Counts consecutive I/O errors. The first few are tolerated so that one bad
// transfer does not tear the link down: a read reports that nothing came, a
// write that its data was lost (aErrWrite). Then the device counts as failed.
static aErr _handleErrorTolerance(vtusb* u, aErr err, bool reading) {
  // Any result other than aErrIO, success included, resets the count.
  if (err != aErrIO) {
    u->ioErrors = 0;
    return err;
  }
  // Once the device has failed, every further I/O error stays aErrIO.
  if (u->state == kVtusbStateFailed) return aErrIO;
  uint8_t before = u->ioErrors.load();
  // Below the limit, the count rises and the error is softened. So VTUSB_TOLERATED_IO_ERRORS
  // consecutive errors are tolerated, and the next one fails the device.
  if (before < VTUSB_TOLERATED_IO_ERRORS) {
    u->ioErrors = uint8_t(before + 1);
    return reading ? aErrNotReady : aErrWrite;
  }
  u->state = kVtusbStateFailed;
  return aErrIO;
}

// ---- libusb back end ------------------------------------------------------

// The family's link interface and its bulk endpoints, from configuration 0.
static aErr find_usb_endpoints(vtusb* u, libusb_device* dev) {
  libusb_config_descriptor* config = nullptr;
  // Index 0 asks for the first configuration.
  if (libusb_get_config_descriptor(dev, 0, &config) != 0 || !config) return aErrConfiguration;
  bool haveIn = false, haveOut = false;
  // Stops scanning interfaces once both directions are found. Within one interface, every matching
  // setting is read, so its last matching endpoints win.
  for (int i = 0; i < config->bNumInterfaces && !(haveIn && haveOut); i++) {
    const libusb_interface& itf = config->interface[i];
    for (int a = 0; a < itf.num_altsetting; a++) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      if (alt.bInterfaceClass != VANTORIUM_USB_INTERFACE_CLASS ||
          alt.bInterfaceSubClass != VANTORIUM_USB_INTERFACE_SUBCLASS ||
          alt.bInterfaceProtocol != VANTORIUM_USB_INTERFACE_PROTOCOL)
        continue;
      // The interface that gets claimed is the last matching setting's.
      u->interfaceNumber = alt.bInterfaceNumber;
      for (int e = 0; e < alt.bNumEndpoints; e++) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        int maxPacket = libusb_get_max_packet_size(dev, ep.bEndpointAddress);
        // A device that reports no sensible size still gets full-speed packets.
        uint16_t size = uint16_t(maxPacket > 0 ? maxPacket : 64);
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          u->inEndpoint = ep.bEndpointAddress;
          u->inMaxPacket = size;
          haveIn = true;
        } else {
          u->outEndpoint = ep.bEndpointAddress;
          u->outMaxPacket = size;
          haveOut = true;
        }
      }
    }
  }
  libusb_free_config_descriptor(config);
  return haveIn && haveOut ? aErrNone : aErrConfiguration;
}

// A device that disappears during the open counts as busy, the same as one claimed elsewhere.
static aErr sClaimError(int r) {
  switch (r) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE: return aErrBusy;
    case LIBUSB_ERROR_ACCESS: return aErrPermission;
    default: return aErrUnknown;
  }
}

// Walks the device list and opens each device with the family's vendor and a known product, then
// compares its serial string with serialText. The first match ends the search, whether or not
// finding endpoints and claiming succeed. The result is aErrNotFound when no device matches.
aErr vtusb_open_vantorium_USBlib_device(vtusb* u, const char* serialText) {
  if (!sValid(u) || !serialText) return aErrParam;
  if (!u->useLibusb) return aErrMode;
  if (u->state == 0) return aErrResource;
  if (u->handle) return aErrBusy;  // already open
  libusb_context* ctx = Vantorium_libusb_context();
  if (!ctx) return aErrResource;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(ctx, &list);
  if (count < 0) return aErrIO;
  aErr result = aErrNotFound;
  for (ssize_t i = 0; i < count; i++) {
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
    if (desc.idVendor != VANTORIUM_USB_VENDOR_ID || !is_vantorium_device(desc.idProduct)) continue;
    libusb_device_handle* h = nullptr;
    if (libusb_open(list[i], &h) != 0) continue;
    unsigned char text[256];
    // Reads at most 255 bytes, and n is -1 when the device has no serial string. The length must
    // match too, so "1234" never matches "12345".
    int n = desc.iSerialNumber ? libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text - 1) : -1;
    if (n < 0 || size_t(n) != strlen(serialText) || memcmp(text, serialText, size_t(n)) != 0) {
      libusb_close(h);
      continue;
    }
    snprintf(u->serial, sizeof u->serial, "%s", serialText);
    u->handle = h;
    // The state is Opened while endpoints and the claim are pending and Ready only once the
    // interface is claimed; any failure leaves it Closed with no handle.
    u->state = kVtusbStateOpened;
    result = find_usb_endpoints(u, list[i]);
    if (result == aErrNone) {
      int r = libusb_claim_interface(h, u->interfaceNumber);
      if (r == 0) {
        u->state = kVtusbStateReady;
        // Each successful open starts with an empty read buffer and no counted errors.
        u->available = u->position = 0;
        u->ioErrors = 0;
      } else {
        result = sClaimError(r);
      }
    }
    if (result != aErrNone) {
      libusb_close(h);
      u->handle = nullptr;
      u->state = kVtusbStateClosed;
    }
    break;
  }
  // Unreferences the listed devices; the handle kept open holds its own reference.
  libusb_free_device_list(list, 1);
  return result;
}

// A closed device gives aErrConnection, and one not yet ready gives aErrNotReady. Any other state
// is traced and gives aErrIO, which then goes through the error tolerance.
static aErr sStateError(uint32_t state, const char* what) {
  if (state == kVtusbStateClosed) return aErrConnection;
  if (state == kVtusbStateCreated || state == kVtusbStateOpened) return aErrNotReady;
  aTrace(kTraceUSB, "libusb %s error dev state: %d\n", what, int(state));
  return aErrIO;
}

// Sends chunks of at most outMaxPacket. For example, 1200 bytes with a 512-byte maximum go as 511,
// 511 and 178. Bytes moved by a failed transfer still count as sent.
static aErr sWriteChunks(vtusb* u, const uint8_t* data, size_t length) {
  int failures = 0;
  size_t sent = 0;
  while (sent < length) {
    size_t chunk = length - sent;
    if (chunk > u->outMaxPacket) chunk = u->outMaxPacket;
    if (chunk == VTUSB_AVOIDED_CHUNK) chunk = VTUSB_AVOIDED_CHUNK - 1;
    int moved = 0;
    int r = libusb_bulk_transfer(u->handle, u->outEndpoint, const_cast<uint8_t*>(data + sent), int(chunk), &moved,
                                 VTUSB_WRITE_TIMEOUT_MS);
    if (moved > 0) sent += size_t(moved);
    if (r == 0) continue;
    // A stalled endpoint is cleared and retried; if clearing fails, the write ends with aErrIO at
    // once.
    if (r == LIBUSB_ERROR_PIPE && libusb_clear_halt(u->handle, u->outEndpoint) != 0) return aErrIO;
    // At the limit, aErrWrite is returned if bytes are left unsent, and success if everything got
    // through despite the errors.
    if (++failures >= VTUSB_MAX_WRITE_FAILURES) return sent < length ? aErrWrite : aErrNone;
  }
  return aErrNone;
}

aErr vtusb_write_to_USBlib_device(vtusb* u, const uint8_t* data, size_t length) {
  if (!sValid(u) || (!data && length)) return aErrParam;
  if (!u->useLibusb) return aErrMode;
  uint32_t state = u->state;
  // A write attempted in the wrong state also goes through the tolerance.
  aErr err = state == kVtusbStateReady ? sWriteChunks(u, data, length) : sStateError(state, "WRITE");
  return _handleErrorTolerance(u, err, false);
}

// Runs inside libusb event handling on whichever thread is handling events, so it only sets the
// two flags.
static void LIBUSB_CALL sInTransferDone(libusb_transfer* t) {
  vtusb* u = static_cast<vtusb*>(t->user_data);
  u->inFinished = true;
  u->inDone = 1;
}

// Waits up to timeoutMs for the IN transfer under way to finish.
static void sAwaitInTransfer(vtusb* u, uint32_t timeoutMs) {
  libusb_context* ctx = Vantorium_libusb_context();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!u->inFinished) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    timeval tv{time_t(left.count() / 1000000), suseconds_t(left.count() % 1000000)};
    if (libusb_handle_events_timeout_completed(ctx, &tv, &u->inDone) != 0) break;
  }
}

// Gives up the IN transfer under way (at close): cancelled, and waited for
// until libusb hands it back, since it writes into this record.
static void sEndInTransfer(vtusb* u) {
  if (!u->inTransfer) return;
  // Cancels only a transfer that has not finished, and waits up to a full read time-out for libusb
  // to return it.
  if (!u->inFinished && libusb_cancel_transfer(u->inTransfer) == 0) {
    sAwaitInTransfer(u, VTUSB_READ_TIMEOUT_MS);
  }
  if (!u->inFinished) return;  // never handed back: leaked rather than freed under libusb
  libusb_free_transfer(u->inTransfer);
  u->inTransfer = nullptr;
}

// Submits an IN transfer when none is pending, then waits on it for one slice. An unfinished
// transfer stays pending, so the next call resumes the wait instead of losing data.
static aErr sFillFromDevice(vtusb* u) {
  uint32_t state = u->state;
  if (state != kVtusbStateReady) return sStateError(state, "READ");
  if (!u->inTransfer) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    if (!t) return aErrIO;
    // The flags are cleared before submitting, since the callback may run during any later event
    // handling, including a writer's.
    u->inFinished = false;
    u->inDone = 0;
    libusb_fill_bulk_transfer(t, u->handle, u->inEndpoint, u->inData, sizeof u->inData, sInTransferDone, u,
                              VTUSB_READ_TIMEOUT_MS);
    int r = libusb_submit_transfer(t);
    if (r != 0) {
      libusb_free_transfer(t);
      aTrace(kTraceUSB, "libusb READ error submitting: %d\n", r);
      // A stall on submission clears the halt and reports nothing ready, which also resets the
      // error count; any other submission failure is an I/O error.
      return r == LIBUSB_ERROR_PIPE ? (libusb_clear_halt(u->handle, u->inEndpoint), aErrNotReady) : aErrIO;
    }
    u->inTransfer = t;
  }
  sAwaitInTransfer(u, VTUSB_READ_SLICE_MS);
  if (!u->inFinished) return aErrNotReady;  // still under way: the next call waits on
  libusb_transfer* t = u->inTransfer;
  u->inTransfer = nullptr;
  // Status and length are read before the transfer is freed.
  libusb_transfer_status status = t->status;
  int moved = t->actual_length;
  libusb_free_transfer(t);
  // Whatever ended the transfer (its time-out, or a cancellation that came
  // too late to stop it), the bytes it moved are the device's and are kept.
  if (moved > 0) {
    // moved never exceeds inData, and buffer has the same size.
    memcpy(u->buffer, u->inData, size_t(moved));
    u->available = uint32_t(moved);
    u->position = 0;
    return aErrNone;
  }
  // A transfer that moved nothing is not an error when it timed out, was cancelled or completed
  // empty. A stall clears the halt and is also reported as nothing ready.
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED:
      return aErrNotReady;
    case LIBUSB_TRANSFER_STALL:
      libusb_clear_halt(u->handle, u->inEndpoint);
      return aErrNotReady;
    default:
      aTrace(kTraceUSB, "libusb READ error bulk transfer: %d\n", int(status));
      return aErrIO;
  }
}

// Refills only when the buffer is empty. Every result goes through the tolerance, so a delivered
// byte resets the error count.
aErr vtusb_get_from_USBlib_device(vtusb* u, uint8_t* byte) {
  if (!sValid(u) || !byte) return aErrParam;
  if (!u->useLibusb) return aErrMode;
  aErr err = u->available ? aErrNone : sFillFromDevice(u);
  if (err == aErrNone) {
    *byte = u->buffer[u->position++];
    if (--u->available == 0) u->position = 0;
  }
  return _handleErrorTolerance(u, err, true);
}

// Gives aErrMode when no handle is open. Afterwards the state is Closed, so later reads and writes
// give aErrConnection.
aErr vtusb_close_vantorium_USBlib_device(vtusb* u) {
  if (!sValid(u)) return aErrParam;
  if (!u->useLibusb || !u->handle) return aErrMode;
  sEndInTransfer(u);
  libusb_release_interface(u->handle, u->interfaceNumber);
  libusb_close(u->handle);
  u->handle = nullptr;
  u->state = kVtusbStateClosed;
  u->interfaceNumber = u->inEndpoint = u->outEndpoint = 0;
  u->available = u->position = 0;
  return aErrNone;
}

// ---- kernel-driver back end -----------------------------------------------

aErr vtusb_open_vantorium_kernel_device(vtusb* u, const char* serialText) {
  if (!sValid(u) || !serialText) return aErrParam;
  if (u->useLibusb) return aErrMode;
  if (u->descriptor >= 0) return aErrBusy;
  // Non-blocking: a read with nothing waiting answers at once; readers that
  // want to sleep until bytes arrive use vtusb_wait_for_input.
  int fd = open(sNodePath(serialText).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // EBUSY means the node is held by another opener. Any other failure, a missing node included, is
  // aErrIO.
  if (fd < 0) return errno == EBUSY ? aErrBusy : aErrIO;
  snprintf(u->serial, sizeof u->serial, "%s", serialText);
  u->descriptor = fd;
  // This back end goes straight to Ready, with no Opened stage.
  u->state = kVtusbStateReady;
  u->available = u->position = 0;
  return aErrNone;
}

// Each loop pass counts against VTUSB_MAX_KERNEL_WRITES, retries included. On EAGAIN it waits up
// to VTUSB_WRITE_TIMEOUT_MS for the node to take more. Data still unsent after the cap gives
// aErrIO.
aErr vtusb_write_to_kernel_device(vtusb* u, const uint8_t* data, size_t length) {
  if (!sValid(u) || (!data && length)) return aErrParam;
  if (u->useLibusb || u->descriptor < 0) return aErrMode;
  size_t done = 0;
  for (int calls = 0; done < length && calls < VTUSB_MAX_KERNEL_WRITES; calls++) {
    ssize_t n = write(u->descriptor, data + done, length - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN) {
        pollfd p{u->descriptor, POLLOUT, 0};
        poll(&p, 1, VTUSB_WRITE_TIMEOUT_MS);
      }
      continue;
    }
    if (n < 0) return aErrIO;
    done += size_t(n);
  }
  return done == length ? aErrNone : aErrIO;
}

// Errors here go straight back without the tolerance that the libusb back end applies.
aErr vtusb_get_from_kernel_device(vtusb* u, uint8_t* byte) {
  if (!sValid(u) || !byte) return aErrParam;
  if (u->useLibusb || u->descriptor < 0) return aErrMode;
  if (!u->available) {
    ssize_t n = read(u->descriptor, u->buffer, sizeof u->buffer);
    if (n == 0) return aErrNotReady;
    // EFAULT, EAGAIN and EINTR all count as nothing to read yet.
    if (n < 0) return (errno == EFAULT || errno == EAGAIN || errno == EINTR) ? aErrNotReady : aErrIO;
    u->available = uint32_t(n);
    u->position = 0;
  }
  *byte = u->buffer[u->position++];
  if (--u->available == 0) u->position = 0;
  return aErrNone;
}

// The descriptor is cleared before the close, so the record never reuses it. A failed close
// returns aErrCancel and leaves the state unchanged.
aErr vtusb_close_vantorium_kernel_device(vtusb* u) {
  if (!sValid(u)) return aErrParam;
  if (u->useLibusb || u->descriptor < 0) return aErrMode;
  int fd = u->descriptor;
  u->descriptor = -1;
  u->available = u->position = 0;
  if (close(fd) != 0) return aErrCancel;
  u->state = kVtusbStateClosed;
  return aErrNone;
}

aErr vtusb_wait_for_input(vtusb* u, uint32_t timeoutMs) {
  if (!sValid(u)) return aErrParam;
  // Buffered bytes, the libusb back end (whose reads wait by themselves) or no open node return at
  // once, and the next get reports the outcome.
  if (u->available || u->useLibusb || u->descriptor < 0) return aErrNone;
  pollfd p{u->descriptor, POLLIN, 0};
  // Time-outs above INT32_MAX are clamped to fit poll's int argument.
  int n = poll(&p, 1, int(timeoutMs > INT32_MAX ? INT32_MAX : timeoutMs));
  if (n > 0) return aErrNone;
  return n == 0 || errno == EINTR ? aErrNotReady : aErrIO;
}

// ---- dispatch --------------------------------------------------------------

aErr vtusb_open_vantorium_device(vtusb* u, const char* serialText) {
  // Each of these checks the record, then forwards by back end.
  if (!sValid(u)) return aErrParam;
  return u->useLibusb ? vtusb_open_vantorium_USBlib_device(u, serialText)
                      : vtusb_open_vantorium_kernel_device(u, serialText);
}

aErr vtusb_write_to_device(vtusb* u, const uint8_t* data, size_t length) {
  if (!sValid(u)) return aErrParam;
  return u->useLibusb ? vtusb_write_to_USBlib_device(u, data, length) : vtusb_write_to_kernel_device(u, data, length);
}

aErr vtusb_get_from_device(vtusb* u, uint8_t* byte) {
  if (!sValid(u)) return aErrParam;
  return u->useLibusb ? vtusb_get_from_USBlib_device(u, byte) : vtusb_get_from_kernel_device(u, byte);
}

aErr vtusb_close_vantorium_device(vtusb* u) {
  if (!sValid(u)) return aErrParam;
  return u->useLibusb ? vtusb_close_vantorium_USBlib_device(u) : vtusb_close_vantorium_kernel_device(u);
}
