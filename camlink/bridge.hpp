// CameraBridge: the one long-lived object of the camera bridge. It owns all
// state, runs every request and platform callback on the event thread, and
// is the only writer of standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "camera_platform.hpp"
#include "event_loop.hpp"
#include "ledger.hpp"

namespace camlink {

using Json = nlohmann::ordered_json;

class CameraBridge : public CameraDelegate {
  public:
    // Receives one serialised message (without its line feed) under the
    // output lock.
    using LineSink = std::function<void(const std::string& line)>;

    CameraBridge(EventLoop& loop, CameraPlatform& platform, LineSink sink);
    ~CameraBridge() override;
    CameraBridge(const CameraBridge&) = delete;
    CameraBridge& operator=(const CameraBridge&) = delete;

    // What the shutdown sequence does last, 0.05 s after its reply; by
    // default it ends the event loop with status 0.
    void setExitAction(std::function<void()> action) { exitAction_ = std::move(action); }

    void start();
    void handle(const nlohmann::json& request);
    void emit(const Json& message);
    void response(const std::string& id, Json result);
    void failure(const std::string& id, const std::string& message);

    // Presence and identity.
    std::string identifier(const CameraDevice& device) const;
    bool isAttached(const CameraDeviceRef& camera);
    Json cameraPayload(const CameraDeviceRef& camera);
    void removeCamera(const CameraDeviceRef& device);
    void publishPresence();

    // Tether sessions.
    void download(const CameraItemRef& file, const CameraDeviceRef& camera, const std::string& folder);
    void finishDraining();
    static std::string transferKey(const CameraItemRef& file);

    // Import.
    CameraDeviceRef importCamera(const std::string& cameraId, const std::string& requestId);
    Json rebuildImportCatalog(const CameraDeviceRef& camera);
    static std::optional<std::string> resolvedImportDownloadPath(const std::string& reportedName,
                                                                 const std::string& fileName,
                                                                 const std::string& stagingFolder);

    // CameraDelegate.
    void cameraConnected(const CameraDeviceRef& device) override;
    void cameraDisconnected(const CameraDeviceRef& device) override;
    void didRemoveDevice(const CameraDeviceRef& device) override;
    void didOpenSession(const CameraDeviceRef& device, const std::optional<std::string>& error) override;
    void didCloseSession(const CameraDeviceRef& device) override;
    void didBecomeReadyWithCompleteContentCatalog(const CameraDeviceRef& device) override;
    void didChangeCapability(const CameraDeviceRef& device) override;
    void didAddItems(const CameraDeviceRef& device, const std::vector<CameraItemRef>& items) override;
    void didReceiveDownloadProgress(const CameraItemRef& file, std::uint64_t downloaded,
                                    std::uint64_t maxBytes) override;
    void didDownloadFile(const CameraItemRef& file, const std::optional<std::string>& error) override;

    // Read-only views of the state.
    bool paused() const { return paused_; }
    const std::optional<std::string>& activeCameraId() const { return activeCameraId_; }
    const std::optional<std::string>& activeSessionId() const { return activeSessionId_; }
    const TetherTransferLedger& transfers() const { return transfers_; }
    bool isReady(const std::string& id) const { return ready_.count(id) != 0; }
    std::size_t cameraCount() const { return cameras_.size(); }
    bool hasImportCatalog(const std::string& id) const { return importCatalogs_.count(id) != 0; }

  private:
    struct ImportJob;

    CameraDeviceRef findCamera(const std::string& id) const;
    bool isStored(const CameraDeviceRef& device) const;
    void endActiveSession();

    void handleState(const std::string& id);
    void handleShutdown(const std::string& id);
    void handleBegin(const std::string& id, const nlohmann::json& request);
    void handlePause(const std::string& id);
    void handleResume(const std::string& id);
    void handleEnd(const std::string& id);
    void handleCapture(const std::string& id, const nlohmann::json& request);
    void handleImportCatalog(const std::string& id, const nlohmann::json& request);
    void handleImportThumbnail(const std::string& id, const nlohmann::json& request);
    void handleImportDownload(const std::string& id, const nlohmann::json& request);
    void downloadImportFiles(const std::shared_ptr<ImportJob>& job);
    void runShutdownSequence();
    void schedulePresenceTimer();

    EventLoop& loop_;
    CameraPlatform& platform_;
    LineSink sink_;
    std::function<void()> exitAction_;
    // Work forwarded to the event thread holds the bridge weakly through this.
    std::shared_ptr<CameraBridge*> self_;

    // Cameras in the order they were first reported.
    std::vector<std::pair<std::string, CameraDeviceRef>> cameras_;
    std::set<std::string> ready_;
    std::optional<std::string> activeCameraId_;
    std::optional<std::string> activeDirectory_;
    std::optional<std::string> activeSessionId_;
    std::string activeStartedAt_;
    bool paused_ = false;
    TetherTransferLedger transfers_;
    std::map<std::string, CameraItemRef> seenFiles_;
    std::map<std::string, std::map<std::string, CameraItemRef>> importCatalogs_;
    std::vector<std::string> endingRequests_;
    std::optional<std::string> shutdownRequest_;
    std::mutex outputLock_;
    std::shared_ptr<std::function<void()>> presenceTimer_;
};

// The request id as reply text: a string as it is, a number as its decimal
// text, anything else as the empty text.
std::string requestIdText(const nlohmann::json& request);

// The absolute, standardised form of a path (no "." or ".." components, no
// repeated separators); a relative path is taken from the working directory.
std::string standardizedPath(const std::string& path);

// A line sink writing each message and its line feed to a file descriptor
// in one write.
CameraBridge::LineSink fdLineSink(int fd);

}  // namespace camlink
