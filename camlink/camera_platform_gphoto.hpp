// The camera platform on libgphoto2: USB cameras found by libgphoto2's
// autodetection, presence and identity from sysfs, hot-plug from a libudev
// monitor. Each camera is driven by a worker thread of its own that alone
// touches its libgphoto2 Camera; results reach the bridge as tasks on the
// event thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "camera_platform.hpp"
#include "event_loop.hpp"

namespace camlink {

// A folder served by libgphoto2's "Directory Browse" driver on a disk: port,
// shown as the USB device that sysfs lists under `sysfsName`: it appears and
// goes away with that device. This is no stand-in: the folder is a camera of
// libgphoto2's own, driven by the same worker, catalog, preview and download
// code as a USB camera, which is why camlink_sim offers it to the tests, the
// benchmarks and the demo. camlink itself never configures one.
struct FolderCamera {
    std::string folder;
    std::string sysfsName;
};

struct GphotoOptions {
    std::string sysfsRoot = "/sys/bus/usb/devices";
    bool detectUsbCameras = true;
    std::vector<FolderCamera> folderCameras;
    // How often a camera without events is listed again to find new files.
    std::chrono::milliseconds relistInterval{500};
    // How often presence is re-read when no hot-plug notice arrives.
    std::chrono::milliseconds rescanInterval{1000};
};

class GphotoPlatform : public CameraPlatform {
  public:
    GphotoPlatform(EventLoop& loop, GphotoOptions options);
    ~GphotoPlatform() override;
    void start(CameraDelegate& delegate) override;
    void stop() override;
    std::optional<std::vector<TetherUSBIdentity>> usbDevices() override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace camlink
