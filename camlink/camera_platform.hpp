// The camera services the bridge relies on, as a small interface of ours:
// a device browser, camera devices with their properties and requests, and
// the USB registry query. Implemented on libgphoto2 with sysfs/udev
// (camera_platform_gphoto); the tests script cameras through the double
// (camera_platform_double).
//
// Threading contract: every CameraDelegate callback and every property read
// happens on the bridge's event thread. Thumbnail and import-download
// completions may be called on any thread; the bridge forwards them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace camlink {

// The host platform's texts for a USB transport and for the two capabilities
// the bridge looks for. Every platform of ours reports a device's transport
// and capabilities in these texts, so the bridge compares with them alone; the
// transport text reaches the host as it stands, in camera objects.
inline constexpr const char* kTransportUSB = "ICTransportTypeUSB";
inline constexpr const char* kCanTakePicture = "ICCameraDeviceCanTakePicture";
inline constexpr const char* kCanTakePictureUsingShutterReleaseOnCamera =
    "ICCameraDeviceCanTakePictureUsingShutterReleaseOnCamera";

// One item of a camera's media. Immutable once published; the object's
// identity is the camera file's identity.
struct CameraItem {
    bool isFile = true;
    std::optional<std::string> name;
    std::uint32_t ptpObjectHandle = 0;
    bool isRaw = false;
    std::int64_t fileSize = 0;
    // Seconds since 1970-01-01 00:00 UTC.
    std::optional<double> exifModificationDate, fileModificationDate, modificationDate;
    std::optional<double> exifCreationDate, fileCreationDate, creationDate;
    std::int64_t width = 0, height = 0;
    std::optional<std::string> fingerprint;
    // Where the platform finds the file (its own addressing).
    std::string folder;
    std::string platformName;
};
using CameraItemRef = std::shared_ptr<const CameraItem>;

struct TetherUSBIdentity {
    std::uint32_t location = 0, vendor = 0, product = 0;
    bool operator==(const TetherUSBIdentity&) const = default;
};

struct DownloadOptions {
    std::string downloadsDirectory;  // absolute folder
    std::string saveAsFilename;      // a single path component
    bool overwrite = false;
};

class CameraDevice;
using CameraDeviceRef = std::shared_ptr<CameraDevice>;

class CameraDelegate {
  public:
    virtual ~CameraDelegate() = default;
    // Browser: a camera was plugged in, or went away.
    virtual void cameraConnected(const CameraDeviceRef& device) = 0;
    virtual void cameraDisconnected(const CameraDeviceRef& device) = 0;
    // Device (only once the bridge is the device's delegate).
    virtual void didRemoveDevice(const CameraDeviceRef& device) = 0;
    virtual void didOpenSession(const CameraDeviceRef& device, const std::optional<std::string>& error) = 0;
    virtual void didCloseSession(const CameraDeviceRef& device) = 0;
    virtual void didBecomeReadyWithCompleteContentCatalog(const CameraDeviceRef& device) = 0;
    virtual void didChangeCapability(const CameraDeviceRef& device) = 0;
    virtual void didAddItems(const CameraDeviceRef& device, const std::vector<CameraItemRef>& items) = 0;
    // Tether downloads.
    virtual void didReceiveDownloadProgress(const CameraItemRef& file, std::uint64_t downloaded,
                                            std::uint64_t maxBytes) = 0;
    virtual void didDownloadFile(const CameraItemRef& file, const std::optional<std::string>& error) = 0;
};

// Properties as the platform reports them at the moment of reading.
struct DeviceProperties {
    bool isCamera = true;
    std::string uuid;
    std::string persistentId;
    std::optional<std::string> name;
    std::optional<std::string> productKind;
    std::optional<std::string> transportType;
    std::optional<std::string> serialNumber;
    std::int32_t usbLocationId = 0, usbVendorId = 0, usbProductId = 0;
    bool hasOpenSession = false;
    std::vector<std::string> capabilities;
    std::optional<std::vector<CameraItemRef>> mediaFiles;

    // Whether `capabilities` holds the text `capability`.
    bool can(std::string_view capability) const {
        return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
    }
};

using ThumbnailCompletion = std::function<void(std::optional<std::string> data, std::optional<std::string> error)>;
using ImportCompletion = std::function<void(std::optional<std::string> reportedName, std::optional<std::string> error)>;

class CameraDevice : public std::enable_shared_from_this<CameraDevice> {
  public:
    virtual ~CameraDevice() = default;
    const DeviceProperties& properties() const { return props_; }
    void setDelegate(CameraDelegate* delegate) { delegate_ = delegate; }
    CameraDelegate* delegate() const { return delegate_; }

    virtual void requestOpenSession() = 0;
    virtual void requestCloseSession() = 0;
    virtual void requestTakePicture() = 0;
    // Exactly one didDownloadFile for every request, progress in between.
    virtual void requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                                     CameraDelegate* downloadDelegate) = 0;
    virtual void requestThumbnailData(const CameraItemRef& file, ThumbnailCompletion completion) = 0;
    virtual void requestImportDownload(const CameraItemRef& file, const DownloadOptions& options,
                                       ImportCompletion completion) = 0;

  protected:
    DeviceProperties props_;
    CameraDelegate* delegate_ = nullptr;
};

class CameraPlatform {
  public:
    virtual ~CameraPlatform() = default;
    // Device browser: report cameras to `delegate` from now on.
    virtual void start(CameraDelegate& delegate) = 0;
    virtual void stop() = 0;
    // Every USB device on the bus, read afresh; none when the registry
    // cannot be read.
    virtual std::optional<std::vector<TetherUSBIdentity>> usbDevices() = 0;
};

}  // namespace camlink
