// USB presence read from sysfs (or a tree laid out like it), afresh on every
// call: the stand-in for the I/O registry's list of attached USB devices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "camera_platform.hpp"

namespace camlink {

struct SysfsUsbDevice {
    std::string sysfsName;  // e.g. "1-2.3"
    int busnum = 0;
    int devnum = 0;
    std::string devpath;  // e.g. "2.3"
    std::uint32_t vendor = 0, product = 0;
    std::string serial;
    std::optional<std::uint32_t> location;  // none when not representable
};

// (bus << 24) | (port1 << 20) | (port2 << 16) | ...; none for a port above
// 15, a path deeper than six ports, a bus above 255 or a malformed path.
std::optional<std::uint32_t> usbLocationId(int bus, const std::string& devpath);

// Every device directory under `root` (normally /sys/bus/usb/devices) that
// carries busnum, devpath, idVendor and idProduct. None when `root` cannot
// be listed.
std::optional<std::vector<SysfsUsbDevice>> readSysfsUsbDevices(const std::string& root);

// The identities of the representable devices, or none as above.
std::optional<std::vector<TetherUSBIdentity>> sysfsUsbIdentities(const std::string& root);

}  // namespace camlink
