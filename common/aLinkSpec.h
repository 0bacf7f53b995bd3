// Transport enumeration and the 128-byte link specifier that says how to
// reach one device. The record travels byte for byte inside discovery
// messages, so its layout is a wire format (checked below).
#pragma once
#include "aExport.h"
#include <stddef.h>
#include <stdint.h>
#include "aErr.h"
#ifndef __cplusplus
#include <assert.h>  // static_assert
#endif

#ifdef __cplusplus
extern "C" {
#endif
aAPI_BEGIN

typedef uint32_t linkType;
enum aENUM_TYPE(linkType) {
  INVALID = 0,
  USB = 1,
  TCPIP = 2,
  SERIAL = 3,
  AETHER = 4,
  AETHER_USB = 5,
  AETHER_TCPIP = 6,
  AETHER_SERIAL = 7,
};
#define aLINKTYPE_MAX AETHER_SERIAL

static inline bool isAETHER(linkType t) { return t >= AETHER && t <= AETHER_SERIAL; }

#define aLINKSPEC_PORTNAME_LEN 100

typedef struct linkSpec {
  uint32_t type;                // linkType
  uint32_t serialNumber;
  uint32_t module;              // module address (even, 0 when unknown)
  uint32_t router;              // module address of the routing module
  uint32_t routerSerialNumber;
  uint32_t model;               // model code (low byte)
  union {
    struct {
      uint32_t usbId;
    } usb;
    struct {
      uint32_t ipAddress;       // network byte order
      uint32_t ipPort;          // host order
    } ip;
    struct {
      uint32_t baudRate;
      char portName[aLINKSPEC_PORTNAME_LEN];
    } serial;
    uint8_t raw[104];
  } t;
} linkSpec;

static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");
static_assert(offsetof(linkSpec, type) == 0, "layout");
static_assert(offsetof(linkSpec, serialNumber) == 4, "layout");
static_assert(offsetof(linkSpec, module) == 8, "layout");
static_assert(offsetof(linkSpec, router) == 12, "layout");
static_assert(offsetof(linkSpec, routerSerialNumber) == 16, "layout");
static_assert(offsetof(linkSpec, model) == 20, "layout");
static_assert(offsetof(linkSpec, t.usb.usbId) == 24, "layout");
static_assert(offsetof(linkSpec, t.ip.ipAddress) == 24, "layout");
static_assert(offsetof(linkSpec, t.ip.ipPort) == 28, "layout");
static_assert(offsetof(linkSpec, t.serial.baudRate) == 24, "layout");
static_assert(offsetof(linkSpec, t.serial.portName) == 28, "layout");

// The integer fields are little-endian on the wire; this library only
// targets little-endian hosts, where the record is its own wire image.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "linkSpec wire layout assumes a little-endian host");

// Heap specifiers. None of these blocks; any thread may call them on
// specifiers it does not share. A specifier returned belongs to the caller,
// who releases it with aLinkSpec_Destroy.

// A zero-filled specifier of this transport; null when memory runs out.
linkSpec* aLinkSpec_Create(linkType type);
// A copy of *spec; null for a null spec or when memory runs out.
linkSpec* aLinkSpec_Copy(const linkSpec* spec);
// Frees *spec and sets it to null. aErrParam when spec or *spec is null.
aErr aLinkSpec_Destroy(linkSpec** spec);

aAPI_END
#ifdef __cplusplus
}
#endif
