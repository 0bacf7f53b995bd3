// USB identity of the device family, kept in one place.
#pragma once
#include <cstdint>

// The family's USB vendor id (VANTORIUM_USB_VENDOR_ID): a build setting.
#include "aUSBConfig.h"
// The family's link interface: vendor-specific class, subclass and protocol.
#define VANTORIUM_USB_INTERFACE_CLASS 0xFF
#define VANTORIUM_USB_INTERFACE_SUBCLASS 0x88
#define VANTORIUM_USB_INTERFACE_PROTOCOL 0x10

// A product id of the family has bit 15 clear; its low byte is the model code.
inline bool is_vantorium_device(uint16_t productId) { return (productId & 0x8000) == 0; }
inline uint8_t vantorium_model_from_product_id(uint16_t productId) { return uint8_t(productId & 0xFF); }
