// The device queries that discovery and the update flow share: switching a
// module's link sharing off, and reading its build number, firmware version
// and name into a DeviceInfo.
#pragma once
#include <cstdint>

#include "DeviceInfo.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "aErr.h"
#include "aLinkSpec.h"

// Sets the module's networking configuration to the defaults with sharing and
// fallback off, so the updater talks to the device directly. On failure it
// prints "Failed to SET network configuration".
aErr _disableEther(Torvelin::Vantorium::Module& module, UpdaterDisplayInterface& display);
// The build number from the module's cmdINFO query; 0 when it cannot be read.
uint32_t _get_build_number(Torvelin::Vantorium::Module& module);
// major, minor, patch, spec.module and spec.router of the device.
aErr _get_version(Torvelin::Vantorium::Module& module, DeviceInfo& info);
// The device's name (firmware 2.10.4 and later; left empty before).
aErr _get_device_name(Torvelin::Vantorium::Module& module, DeviceInfo& info);
// The transport through which the device with this serial number is found:
// USB first, TCP/IP only when USB found no device at all; 0 when neither did.
linkType _discover_link_type(unsigned serialNumber);

// Why a device that discovery found could not be read (its error set): a
// device that did not answer, or one whose interface another program holds.
Cause _device_cause(const DeviceInfo& info);
// The same in words, as the device list prints it.
const char* _device_problem(const DeviceInfo& info);
