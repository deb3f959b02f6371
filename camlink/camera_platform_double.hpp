// The camera platform's test double: simulated cameras scripted by text
// commands. Cameras appear and go away, sessions open or fail, catalogs
// complete, capabilities change, files are added, downloads progress, fail or
// complete (writing real bytes to the named file), USB attachment flips.
// Drives the in-process tests and the scripted mode of camlink_sim. Every
// command runs on the event thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camera_platform.hpp"
#include "event_loop.hpp"

namespace camlink {

// The byte at `offset` of every simulated camera file.
inline char simFileByte(std::uint64_t offset) { return static_cast<char>((offset * 131 + 7) % 251); }

class SimDevice;

class CameraPlatformDouble : public CameraPlatform {
  public:
    explicit CameraPlatformDouble(EventLoop& loop);
    ~CameraPlatformDouble() override;

    void start(CameraDelegate& delegate) override;
    void stop() override;
    std::optional<std::vector<TetherUSBIdentity>> usbDevices() override;

    // Runs one command line; returns an empty text or a description of what
    // was wrong with the command.
    std::string command(const std::string& line);

    CameraDeviceRef device(const std::string& simName) const;
    CameraItemRef file(const std::string& simName, const std::string& fileName) const;
    int takePictureCount(const std::string& simName) const;
    bool started() const { return delegate_ != nullptr; }
    CameraDelegate* browserDelegate() const { return delegate_; }
    EventLoop& loop() { return loop_; }

    struct Camera;

  private:
    struct Verbs;

    EventLoop& loop_;
    CameraDelegate* delegate_ = nullptr;
    std::vector<CameraDeviceRef> announceOnStart_;
    bool registryFails_ = false;
    std::map<std::string, std::shared_ptr<Camera>> cameras_;
};

}  // namespace camlink
