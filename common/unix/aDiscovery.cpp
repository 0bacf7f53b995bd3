/*
 * Finds directly attached devices and link servers and hands each one, as a linkSpec, to a
 * caller's callback; the callback returns false to stop and sets a flag to have the entry counted.
 * USB devices come from a libusb walk. Network devices answer a UDP multicast request, and
 * aDiscovery_ParseReply decodes their replies. Link servers are found by probing local multicast
 * ports or through a zbeacon actor. aDiscovery_EnumerateModules picks the method by link type,
 * while FindModule and FindFirstModule wrap it with callbacks that copy the match into a newly
 * created specifier. UDP searches in one process take turns through a mutex, and the UDP,
 * multicast and beacon searches each drop duplicates within one search.
 */
#include "aDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include <czmq.h>

#include <vector>

#include "aMulticast.h"
#include "aServerDefs.h"
#include "aTrace.h"
#include "zBeaconInterface.h"
#include "aUSBIds.h"
#include "vtusb.h"
#include "aZmqContext.h"

namespace {

// Room for the serial-number string; a longer one cannot be eight characters.
#define aDISCOVERY_SERIAL_BUFFER 32
#define aDISCOVERY_SERIAL_LENGTH 8
// Shorter replies carry no serial number and name no device.
#define aDISCOVERY_REPLY_MIN 8
// Byte index of the model in a reply; a reply must be longer than this to carry one.
#define aDISCOVERY_REPLY_MODEL 12

// Adds one device to the count, which is 8 bits wide: it stays at 255 rather
// than wrapping round to a small number.
void sCount(uint8_t* count, bool counted) {
  // Callers pass the flag their callback set. With the count already at 255, another counted
  // device leaves it at 255.
  if (counted && *count < 255) ++*count;
}

// Exactly eight hexadecimal digits (either case); anything else makes the
// device invisible.
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
  // Most significant digit first: "0000ABCD" yields 0x0000ABCD. A negative length, from a failed
  // string read, also fails this test.
  if (length != aDISCOVERY_SERIAL_LENGTH) return false;
  uint32_t value = 0;
  for (int i = 0; i < length; ++i) {
    unsigned char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return false;
    value = (value << 4) | digit;
  }
  *serial = value;
  return true;
}

uint8_t sEnumerateUSB(aDiscoveryCallback callback, void* ref) {
  // Without the shared libusb context, no USB device is reported.
  libusb_context* ctx = Vantorium_libusb_context();
  if (!ctx) return 0;
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) return 0;
  uint8_t count = 0;
  bool goOn = true;
  // goOn carries the callback's answer, so a false return stops the walk once the current device
  // is closed.
  for (ssize_t i = 0; i < n && goOn; ++i) {
    libusb_device* dev = list[i];
    if (!is_vantorium_device(dev)) continue;
    libusb_device_handle* handle = nullptr;
    // A device of the family that cannot be opened is skipped without a trace message.
    if (libusb_open(dev, &handle) != 0) continue;
    libusb_device_descriptor desc;
    unsigned char text[aDISCOVERY_SERIAL_BUFFER] = {0};
    // length stays -1 when the descriptor read fails or the device has no serial-number string
    // index, and sParseSerial then rejects it. The ASCII read is bounded by the 32-byte buffer.
    int length = -1;
    if (libusb_get_device_descriptor(dev, &desc) == 0 && desc.iSerialNumber)
      length = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text, sizeof text);
    uint32_t serial = 0;
    if (sParseSerial(text, length, &serial)) {
      linkSpec spec;
      memset(&spec, 0, sizeof spec);
      spec.type = USB;
      spec.serialNumber = serial;
      spec.model = vantorium_model_from_product_id(desc.idProduct);
      spec.t.usb.usbId = serial;
      bool counted = false;
      goOn = callback(&spec, &counted, ref);
      sCount(&count, counted);
    } else {
      aTrace(kTraceDiscovery, "USB device of the family without an 8-digit serial number skipped\n");
    }
    libusb_close(handle);
  }
  // The 1 drops the list's reference to each device as the list is freed, since no device is kept
  // past this function.
  libusb_free_device_list(list, 1);
  return count;
}

int sUdpSocket() {
  // SO_REUSEADDR lets several sockets bind the fixed reply port, which the note above
  // sEnumerateUDP relies on. SOCK_CLOEXEC keeps the descriptor out of child processes.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request through the interface with this address (network order; 0
// leaves the choice to the system).
bool sSendRequest(uint32_t interfaceAddress) {
  // A fresh socket is used for each interface, since IP_MULTICAST_IF fixes the outgoing interface
  // for the whole socket.
  int fd = sUdpSocket();
  if (fd < 0) return false;
  in_addr itf{};
  itf.s_addr = interfaceAddress;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
  inet_pton(AF_INET, aDISCOVERY_GROUP, &group.sin_addr);
  // Only the first byte of the request is set; the rest of the aDISCOVERY_REQUEST_SIZE bytes are
  // zero.
  uint8_t request[aDISCOVERY_REQUEST_SIZE] = {0x01};
  // Counts as sent only when the interface could be chosen and the whole request went out in one
  // datagram.
  bool sent = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf) == 0 &&
              sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
                  ssize_t(sizeof request);
  close(fd);
  return sent;
}

// Sends the request through the selected interface (host order; 0: every
// IPv4 interface but loopback). True when at least one request went out.
bool sSendRequests(uint32_t selected) {
  ifaddrs* list = nullptr;
  // A selected interface, or a failed interface listing, leads to a single request. htonl turns
  // the host-order value into the network order that sSendRequest needs, so 0 stays 0 and lets the
  // system choose.
  if (selected != 0 || getifaddrs(&list) != 0) return sSendRequest(htonl(selected));
  bool any = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // Interfaces without an IPv4 address, with address 0, or on loopback are skipped.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32_t address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (address == 0 || address == htonl(INADDR_LOOPBACK)) continue;
    if (sSendRequest(address)) any = true;
  }
  freeifaddrs(list);
  return any;
}

// Devices answer a search on one fixed port, and the kernel hands each
// answer to one of the sockets bound there: two searches of this process at
// once (a parallel fleet update finding its devices again) would each miss
// answers meant for the other. They take turns.
std::mutex sUdpSearch;

uint8_t sEnumerateUDP(aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
  std::lock_guard<std::mutex> turn(sUdpSearch);
  // networkInterface arrives in network order and ntohl gives host order. Loopback is treated like
  // 0, which searches every interface.
  uint32_t selected = ntohl(networkInterface);
  if (selected == INADDR_LOOPBACK) selected = 0;

  // The listener is up before any request leaves, so no early reply is missed.
  int listener = sUdpSocket();
  if (listener < 0) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(aDISCOVERY_REPLY_PORT);
  // Bound to the selected address, or to every address when selected is 0. A failed bind, or no
  // request sent at all, ends the search with a count of 0.
  local.sin_addr.s_addr = htonl(selected);
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || !sSendRequests(selected)) {
    close(listener);
    return 0;
  }

  typedef std::chrono::steady_clock Clock;
  // Two limits end the wait: the total aDISCOVERY_MAX_LISTEN_MS counted from here, or a pause of
  // aDISCOVERY_SILENCE_MS with no datagram.
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(aDISCOVERY_MAX_LISTEN_MS);
  // A device that hears the request on two interfaces answers twice; it is
  // one device all the same.
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> seen;
  uint8_t count = 0;
  for (;;) {
    long left = long(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) break;
    pollfd p = {listener, POLLIN, 0};
    // Waits for the shorter of the time left and the silence window; with 30 ms left and a longer
    // window, it waits 30 ms.
    int ready = poll(&p, 1, int(left < aDISCOVERY_SILENCE_MS ? left : aDISCOVERY_SILENCE_MS));
    // A signal that interrupts poll causes a retry and does not count as silence; any other poll
    // error also ends the search.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;  // the silence that ends the search
    uint8_t reply[aDISCOVERY_REPLY_SIZE];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // recvfrom cuts a reply longer than aDISCOVERY_REPLY_SIZE to that size.
    ssize_t got = recvfrom(listener, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // Replies whose sender is not a full IPv4 address are ignored.
    if (fromLength < sizeof from || from.sin_family != AF_INET) continue;
    linkSpec spec;
    if (!aDiscovery_ParseReply(reply, size_t(got), from.sin_addr.s_addr, &spec)) continue;
    // The key is serial number, sender address and port; a repeat is dropped before it reaches the
    // callback.
    if (!seen.insert(std::make_tuple(spec.serialNumber, spec.t.ip.ipAddress, spec.t.ip.ipPort)).second) continue;
    aTrace(kTraceDiscovery, "UDP discovery: SN 0x%08X port %u model %u\n", spec.serialNumber, spec.t.ip.ipPort,
           spec.model);
    bool counted = false;
    bool goOn = callback(&spec, &counted, ref);
    sCount(&count, counted);
    if (!goOn) break;
  }
  close(listener);
  return count;
}

// The reference holds the serial number sought; a match is copied over it.
bool cbSNCallback(const linkSpec* spec, bool* counted, void* ref) {
  linkSpec* wanted = static_cast<linkSpec*>(ref);
  // Other serial numbers return true so the enumeration goes on; a match stops it.
  if (spec->serialNumber != wanted->serialNumber) return true;
  *wanted = *spec;
  *counted = true;
  return false;
}

bool cbFirstCallback(const linkSpec* spec, bool* counted, void* ref) {
  // A specifier with serial number 0 is passed over; the first other one is copied and ends the
  // search.
  if (spec->serialNumber == 0) return true;
  *static_cast<linkSpec*>(ref) = *spec;
  *counted = true;
  return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, uint32_t networkInterface, aDiscoveryCallback callback) {
  // The new specifier doubles as the callback reference: it carries the sought serial number in
  // and the match out.
  linkSpec* spec = aLinkSpec_Create(type);
  if (!spec) return nullptr;
  spec->serialNumber = serialNumber;
  // A count of 0 means no callback copied a match, so the specifier holds only the sought serial
  // number and is destroyed through its address before the return.
  if (aDiscovery_EnumerateModules(type, callback, spec, networkInterface) == 0) aLinkSpec_Destroy(&spec);
  return spec;
}

}  // namespace

bool aDiscovery_ParseReply(const uint8_t* reply, size_t length, uint32_t fromAddress, linkSpec* spec) {
  // A reply shorter than aDISCOVERY_REPLY_MIN is refused; spec is written only after this check.
  if (!reply || !spec || length < aDISCOVERY_REPLY_MIN) return false;
  memset(spec, 0, sizeof *spec);
  spec->type = TCPIP;
  // Fields are little-endian: bytes 2-3 hold the port, bytes 4-7 the serial number, and byte 1
  // fills both module and router. Bytes 4-7 of 78 56 34 12 give 0x12345678. routerSerialNumber
  // repeats the serial number.
  spec->serialNumber =
      uint32_t(reply[4]) | uint32_t(reply[5]) << 8 | uint32_t(reply[6]) << 16 | uint32_t(reply[7]) << 24;
  spec->module = reply[1];
  spec->router = reply[1];
  spec->routerSerialNumber = spec->serialNumber;
  // The model is 0xFF when the reply ends at or before byte 12.
  spec->model = length > aDISCOVERY_REPLY_MODEL ? reply[aDISCOVERY_REPLY_MODEL] : 0xFF;
  // The sender's address, in network order as recvfrom gave it.
  spec->t.ip.ipAddress = fromAddress;
  spec->t.ip.ipPort = uint32_t(reply[2]) | uint32_t(reply[3]) << 8;
  return true;
}

bool is_vantorium_device(libusb_device* device) {
  libusb_device_descriptor desc;
  if (!device || libusb_get_device_descriptor(device, &desc) != 0) return false;
  // Needs both the vendor id and a product id that the product-id overload accepts; a null device
  // or a failed descriptor read gives false.
  return desc.idVendor == VANTORIUM_USB_VENDOR_ID && is_vantorium_device(desc.idProduct);
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                    uint32_t networkInterface) {
  if (!callback) return 0;
  // Returns how many callbacks set the counted flag, capped at 255.
  switch (type) {
    case USB:
      return sEnumerateUSB(callback, ref);
    case TCPIP:
      return sEnumerateUDP(callback, ref, networkInterface);
    case AETHER:
    case AETHER_USB:
    case AETHER_TCPIP:
    case AETHER_SERIAL:
      return aDiscovery_Enumerate_aEtherModules(callback, ref, networkInterface);
    default:
      // A serial port cannot be asked who is behind it.
      return 0;
  }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  return sFind(type, serialNumber, networkInterface, cbSNCallback);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  return sFind(type, 0, networkInterface, cbFirstCallback);
}

// ---- link servers ------------------------------------------------------------------------------

namespace {

const uint32_t kLoopbackAddress = 0x0100007Fu;
// With the 100 ms receive timeout set below, 22 attempts listen for about 2.2 s at most. The
// search ends sooner when frames keep arriving, since each frame uses up an attempt.
const int kBeaconAttempts = 22;

struct SeenSpecs {
  std::vector<linkSpec> seen;
  // True (and remembered) when no specifier with the same serial number,
  // address, port and type came before in this search.
  bool isNew(const linkSpec& spec) {
    // Linear search; each search starts with an empty list.
    for (const linkSpec& s : seen)
      if (s.serialNumber == spec.serialNumber && s.t.ip.ipAddress == spec.t.ip.ipAddress &&
          s.t.ip.ipPort == spec.t.ip.ipPort && s.type == spec.type)
        return false;
    seen.push_back(spec);
    return true;
  }
};

uint8_t sEnumerateMulticast(aDiscoveryCallback callback, void* ref, bool localMode) {
  uint8_t count = 0;
  SeenSpecs seen;
  bool goOn = true;
  // Servers sit on aSERVER_DISCOVERY_PORTS consecutive request ports, and request port k pairs
  // with reply port aSERVER_DISCOVERY_REPLY_PORT + k.
  for (int k = 0; k < aSERVER_DISCOVERY_PORTS && goOn; ++k) {
    uint16_t requestPort = uint16_t(aSERVER_DISCOVERY_REQUEST_PORT + k);
    aMulticast* probe = aMulticast_Create(kLoopbackAddress, aSERVER_DISCOVERY_GROUP, requestPort, false);
    if (probe) {  // nobody holds the port: no server here
      aMulticast_Destroy(&probe);
      continue;
    }
    aMulticast* replies =
        aMulticast_Create(kLoopbackAddress, aSERVER_DISCOVERY_GROUP, uint16_t(aSERVER_DISCOVERY_REPLY_PORT + k), false);
    aMulticast* sender = aMulticast_Create(kLoopbackAddress, aSERVER_DISCOVERY_GROUP, requestPort, true);
    uint32_t magic = aSERVER_DISCOVERY_MAGIC;
    linkSpec spec;
    if (replies && sender && aMulticast_Send(sender, &magic, sizeof magic) == int(sizeof magic) &&
        aMulticast_Receive(replies, &spec, sizeof spec) == int(sizeof spec)) {
      aTrace(kTraceDiscovery, "Got NEW linkSpec(multicast: SN: 0x%08X - Port: %d - Address: %d - Type: %d\n",
             spec.serialNumber, int(spec.t.ip.ipPort), int(spec.t.ip.ipAddress), int(spec.type));
      if (seen.isNew(spec)) {
        // In local mode, a specifier whose address differs from kLoopbackAddress is dropped after
        // it has been recorded as seen.
        if (localMode && spec.t.ip.ipAddress != kLoopbackAddress) {
          aTrace(kTraceDiscovery, "We are in local mode, ignoring(2)\n");
        } else {
          bool counted = false;
          goOn = callback(&spec, &counted, ref);
          sCount(&count, counted);
        }
      }
    }
    // Each port's sockets are released before the next port is probed.
    aMulticast_Destroy(&replies);
    aMulticast_Destroy(&sender);
  }
  return count;
}

uint8_t sEnumerateBeacons(aDiscoveryCallback callback, void* ref, uint32_t networkInterface, bool localMode) {
  // The shared ZeroMQ context must exist before the beacon actor is created.
  aZmqContext_Init();
  char dotted[16];
  aDiscovery_ConvertIPv4Interface(networkInterface, dotted, sizeof dotted);
  // When locking succeeds, restoreAndUnlock follows right after CONFIGURE, so the interface
  // setting is held only while the beacon is created and configured.
  bool locked = zBeaconInterface_backupSetAndLock(dotted);
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  char* host = nullptr;
  if (beacon) {
    zsock_send(beacon, "si", "CONFIGURE", aSERVER_BEACON_PORT);
    // zbeacon answers CONFIGURE with its hostname, which is empty when no usable interface was
    // found; an empty or missing answer skips the search.
    host = zstr_recv(beacon);
  }
  if (locked) zBeaconInterface_restoreAndUnlock();
  uint8_t count = 0;
  if (host && *host) {
    aTrace(kTraceDiscovery, "Beacon hostname(_findLinkSpecs_beacon): %s - Port: %d\n", host, aSERVER_BEACON_PORT);
    in_addr own{};
    // own is the local address; it stays 0 if host is not dotted IPv4 text.
    inet_pton(AF_INET, host, &own);
    // Publishes the request every 100 ms and subscribes with an empty filter, so beacons of any
    // content arrive; the size check below keeps only whole linkSpec frames.
    zsock_send(beacon, "sbi", "PUBLISH", aSERVER_BEACON_REQUEST, strlen(aSERVER_BEACON_REQUEST), 100);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", size_t(0));
    zsock_set_rcvtimeo(beacon, 100);
    SeenSpecs seen;
    bool goOn = true;
    for (int attempt = 0; attempt < kBeaconAttempts && goOn; ++attempt) {
      // Each beacon arrives as the sender's address followed by a content frame; a receive timeout
      // uses up an attempt.
      char* sender = zstr_recv(beacon);
      if (!sender) continue;
      zframe_t* content = zframe_recv(beacon);
      zstr_free(&sender);
      if (!content) continue;
      linkSpec spec;
      bool isSpec = zframe_size(content) == sizeof spec;
      if (isSpec) memcpy(&spec, zframe_data(content), sizeof spec);
      zframe_destroy(&content);
      if (!isSpec || !seen.isNew(spec)) continue;
      aTrace(kTraceDiscovery, "Got NEW linkSpec(beacon): SN: 0x%08X - Port: %d - Address: %d - Type: %d - Model: %d\n",
             spec.serialNumber, int(spec.t.ip.ipPort), int(spec.t.ip.ipAddress), int(spec.type), int(spec.model));
      // In local mode, the beacon's own address is accepted alongside loopback; the only caller
      // here passes false.
      if (localMode && spec.t.ip.ipAddress != kLoopbackAddress && spec.t.ip.ipAddress != own.s_addr) {
        aTrace(kTraceDiscovery, "We are in local mode, ignoring(1)\n");
        continue;
      }
      bool counted = false;
      goOn = callback(&spec, &counted, ref);
      sCount(&count, counted);
    }
    // Stops publishing and listening before the actor is destroyed.
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zstr_free(&host);
  zactor_destroy(&beacon);
  return count;
}

}  // namespace

int aDiscovery_GetIPv4Interfaces(uint32_t* addresses, int max) {
  if (!addresses || max <= 0) return 0;
  aZmqContext_Init();
  ziflist_t* list = ziflist_new();
  int count = 0;
  // Stops after max addresses; any further interfaces are not reported.
  for (const char* name = list ? ziflist_first(list) : nullptr; name && count < max; name = ziflist_next(list)) {
    in_addr address{};
    // Addresses are stored in network order, as inet_pton writes them; an interface whose address
    // text does not parse is skipped.
    if (inet_pton(AF_INET, ziflist_address(list), &address) == 1) addresses[count++] = address.s_addr;
  }
  ziflist_destroy(&list);
  return count;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, int size) {
  if (!text || size < 16) return 0;
  memset(text, 0, size_t(size));
  in_addr in{};
  in.s_addr = address;
  if (!inet_ntop(AF_INET, &in, text, socklen_t(size))) return 0;
  return int(strlen(text));
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
  if (!callback) return 0;
  // 0 or the loopback address means local mode.
  bool localMode = networkInterface == 0 || networkInterface == kLoopbackAddress;
  uint32_t interfaces[50];
  int found = aDiscovery_GetIPv4Interfaces(interfaces, 50);
  aTrace(kTraceDiscovery, "aDiscovery_Enumerate_aEtherModules found count: %d\n", found);
  // Local mode, or no interface found, searches only local link servers through multicast.
  // Otherwise beacons are used on the given interface with no local filter.
  if (localMode || found == 0) return sEnumerateMulticast(callback, ref, true);
  return sEnumerateBeacons(callback, ref, networkInterface, false);
}
