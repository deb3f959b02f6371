/*
 * Turns a sysfs-like tree of USB devices into the identities used to recognize attached cameras.
 * Each directory is read attribute by attribute, and its bus and port path are packed into one
 * location number. Entries with missing or malformed identity attributes are skipped, and
 * sysfsUsbIdentities() further drops those without a location. Nothing is cached between calls.
 */
#include "usb_presence.hpp"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <memory>

namespace camlink {

namespace {

// None means the attribute could not be opened; an empty file gives an empty string, which
// parseNumber() then rejects.
std::optional<std::string> readAttribute(const std::string& dir, const char* name) {
    std::ifstream in(dir + "/" + name);
    if (!in) return std::nullopt;
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
}

std::optional<long> parseNumber(const std::string& text, int base) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, base);
    // The whole text must be a number, so "12x" is refused, as are negative values.
    if (*end != '\0' || v < 0) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint32_t> usbLocationId(int bus, const std::string& devpath) {
    if (bus <= 0 || bus > 255 || devpath.empty()) return std::nullopt;
    std::uint32_t location = static_cast<std::uint32_t>(bus) << 24;
    int depth = 0;
    std::size_t pos = 0;
    // The bound includes the end of the string so that a trailing dot, as in "2.", yields an empty
    // part and rejects the path.
    while (pos <= devpath.size()) {
        auto dot = devpath.find('.', pos);
        std::string part = devpath.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        auto port = parseNumber(part, 10);
        if (!port || *port < 1 || *port > 15) return std::nullopt;
        if (++depth > 6) return std::nullopt;
        // Each port fills four bits below the bus byte, which is why ports stop at 15 and depth at
        // six. Bus 1 with "2.3" gives 0x01000000 | 0x00200000 | 0x00030000 = 0x01230000.
        location |= static_cast<std::uint32_t>(*port) << (24 - 4 * depth);
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return location;
}

std::optional<std::vector<SysfsUsbDevice>> readSysfsUsbDevices(const std::string& root) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    std::vector<SysfsUsbDevice> devices;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.') continue;
        // Interfaces ("1-2:1.0") carry no device identity.
        if (name.find(':') != std::string::npos) continue;
        std::string path = root + "/" + name;
        auto busnum = readAttribute(path, "busnum");
        auto devpath = readAttribute(path, "devpath");
        auto vendor = readAttribute(path, "idVendor");
        auto product = readAttribute(path, "idProduct");
        if (!busnum || !devpath || !vendor || !product) continue;
        auto bus = parseNumber(*busnum, 10);
        auto v = parseNumber(*vendor, 16);
        auto p = parseNumber(*product, 16);
        if (!bus || !v || !p) continue;
        SysfsUsbDevice d;
        d.sysfsName = name;
        d.busnum = static_cast<int>(*bus);
        if (auto devnum = readAttribute(path, "devnum"))
            d.devnum = static_cast<int>(parseNumber(*devnum, 10).value_or(0));
        d.devpath = *devpath;
        d.vendor = static_cast<std::uint32_t>(*v);
        d.product = static_cast<std::uint32_t>(*p);
        d.serial = readAttribute(path, "serial").value_or("");
        // A device without a representable location is still listed here, such as a root hub,
        // whose devpath "0" fails the port check.
        d.location = usbLocationId(d.busnum, d.devpath);
        devices.push_back(std::move(d));
    }
    return devices;
}

std::optional<std::vector<TetherUSBIdentity>> sysfsUsbIdentities(const std::string& root) {
    auto devices = readSysfsUsbDevices(root);
    if (!devices) return std::nullopt;
    std::vector<TetherUSBIdentity> out;
    for (const auto& d : *devices) {
        if (!d.location) continue;
        out.push_back({*d.location, d.vendor, d.product});
    }
    return out;
}

}  // namespace camlink
