// Tether sessions: the session commands, the crash-recoverable transfer of
// every new capture, and the draining that "end" and "shutdown" wait for.
#include <chrono>
#include <cstdio>

#include "bridge.hpp"
#include "common/time_uuid.hpp"
#include "paths.hpp"

namespace camlink {

namespace {

// A missing key and a value of another type both come back as none, so a numeric sessionId is
// refused like an absent one instead of making get() throw.
std::optional<std::string> stringKey(const nlohmann::json& request, const char* key) {
    auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Keys a transfer by the item object's address, so the progress and completion callbacks find the
// entry that download() added, and two items with the same name stay apart.
std::string CameraBridge::transferKey(const CameraItemRef& file) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(file.get()));
    return buf;
}

void CameraBridge::handleBegin(const std::string& id, const nlohmann::json& request) {
    // handleEnd() clears activeCameraId_ at once while downloads may still be running, so both
    // conditions are needed. The empty transfer table also means that clearing seenFiles_ below
    // cannot affect a running download.
    if (activeCameraId_ || !transfers_.empty()) {
        failure(id, "Wait for the previous session's transfers to finish.");
        return;
    }
    auto sessionId = stringKey(request, "sessionId");
    if (!sessionId || sessionId->empty()) {
        failure(id, "A session identity was not supplied.");
        return;
    }
    CameraDeviceRef camera;
    auto cameraId = stringKey(request, "cameraId");
    // A named camera is used or refused, with no fallback to another. A missing, non-string or
    // empty id picks the first ready camera in the order cameras_ iterates.
    if (cameraId && !cameraId->empty()) {
        camera = findCamera(*cameraId);
    } else {
        for (const auto& [cid, device] : cameras_) {
            if (ready_.count(cid)) {
                camera = device;
                break;
            }
        }
    }
    if (!camera) {
        failure(id, "No ready camera is connected.");
        return;
    }
    const std::string cid = identifier(*camera);
    // The search above looks only at ready_, and a camera found by name has not been checked even
    // for that, so all three conditions are tested here for both routes.
    if (!isAttached(camera) || !camera->properties().hasOpenSession || !ready_.count(cid)) {
        failure(id, "The camera is still preparing its media catalog.");
        return;
    }
    auto directory = stringKey(request, "directory");
    if (!directory || directory->empty()) {
        failure(id, "A tether session folder was not supplied.");
        return;
    }
    // The folder is made before any session member changes, so a failure leaves no half-started
    // session behind.
    if (auto err = createDirectories(*directory)) {
        failure(id, "Could not create the tether session folder: " + *err);
        return;
    }
    paused_ = false;
    activeCameraId_ = cid;
    activeSessionId_ = *sessionId;
    auto startedAt = stringKey(request, "startedAt");
    activeStartedAt_ = startedAt ? *startedAt : common::iso8601UTC(std::chrono::system_clock::now());
    seenFiles_.clear();
    activeDirectory_ = standardizedPath(*directory);
    response(id, Json{{"camera", cameraPayload(camera)}});
}

void CameraBridge::handlePause(const std::string& id) {
    if (!activeCameraId_) {
        failure(id, "No tether session is active.");
        return;
    }
    paused_ = true;
    response(id, Json::object());
}

// Resuming needs the same attached, open and ready camera as beginning did. A refused resume
// leaves paused_ as it was, so the client can reconnect and try again.
void CameraBridge::handleResume(const std::string& id) {
    if (activeCameraId_ && ready_.count(*activeCameraId_)) {
        auto camera = findCamera(*activeCameraId_);
        if (camera && isAttached(camera) && camera->properties().hasOpenSession) {
            paused_ = false;
            response(id, Json::object());
            return;
        }
    }
    failure(id, "Reconnect the camera before resuming.");
}

void CameraBridge::handleCapture(const std::string& id, const nlohmann::json& request) {
    const char* lost = "That camera is no longer connected.";
    if (!activeCameraId_) {
        failure(id, lost);
        return;
    }
    // An absent or non-string cameraId means the session's own camera; any other value must equal
    // the active id.
    std::string target = stringKey(request, "cameraId").value_or(*activeCameraId_);
    if (target != *activeCameraId_) {
        failure(id, lost);
        return;
    }
    auto camera = findCamera(target);
    if (!ready_.count(target) || !camera || !isAttached(camera) || !camera->properties().hasOpenSession) {
        failure(id, lost);
        return;
    }
    if (!camera->properties().can(kCanTakePicture)) {
        failure(id, "This camera does not expose remote shutter release through macOS.");
        return;
    }
    // The reply confirms only that the request was issued. The resulting picture arrives
    // separately, through didAddItems().
    camera->requestTakePicture();
    response(id, Json::object());
}

// Clearing the session members first stops didAddItems() from starting downloads, while running
// transfers carry their own session data and can finish. The reply waits in endingRequests_: with
// two transfers running it is sent after the second one ends, and with none running it is sent at
// once.
void CameraBridge::handleEnd(const std::string& id) {
    activeCameraId_.reset();
    activeDirectory_.reset();
    activeSessionId_.reset();
    endingRequests_.push_back(id);
    finishDraining();
}

// Runs after each end request and each finished download, and does nothing until the transfer
// table is empty.
void CameraBridge::finishDraining() {
    if (!transfers_.empty()) return;
    // The ids are moved out before replying, so a later call finds an empty list and no request is
    // answered twice. Shutdown comes after these replies.
    auto waiting = std::move(endingRequests_);
    endingRequests_.clear();
    for (const auto& id : waiting) response(id, Json::object());
    if (shutdownRequest_) runShutdownSequence();
}

void CameraBridge::didAddItems(const CameraDeviceRef& device, const std::vector<CameraItemRef>& items) {
    // Items announced during a pause are neither queued nor entered in seenFiles_, so a later
    // announcement of the same item can still be downloaded.
    if (paused_) return;
    if (!isStored(device)) return;
    if (!activeCameraId_ || *activeCameraId_ != identifier(*device)) return;
    if (!activeDirectory_) return;
    const std::string folder = *activeDirectory_;
    for (const auto& item : items)
        if (item && item->isFile) download(item, device, folder);
}

// Starts one recoverable download. The order matters: the record is persisted, then the transfer
// is registered, then the camera is asked for the file.
void CameraBridge::download(const CameraItemRef& file, const CameraDeviceRef& camera, const std::string& folder) {
    const std::string key = transferKey(file);
    // An item is taken once per session, even if it is announced again after its download has
    // finished or failed; handleBegin() resets this memory.
    if (seenFiles_.count(key)) return;
    if (!activeSessionId_) return;
    if (transfers_.contains(key)) return;
    const auto& props = camera->properties();
    TetherTransfer transfer =
        TetherTransfer::make(*activeSessionId_, identifier(*camera), props.name ? *props.name : "Camera",
                             activeStartedAt_, standardizedPath(folder), tetherOriginalName(file->name));
    // Persisting comes before the request so that a recovery record exists before file data
    // arrives. On failure the item is not marked as seen, so another announcement can try again.
    if (auto err = transfer.persist()) {
        emit(Json{{"type", "error"}, {"message", "Could not prepare a recoverable transfer: " + err->description}});
        return;
    }
    DownloadOptions options;
    options.downloadsDirectory = transfer.directory;
    options.saveAsFilename = transfer.temporaryName;
    // Registered before the request, because the callbacks look the transfer up by this key;
    // without the entry, progress would be dropped.
    transfers_.add(key, transfer);
    seenFiles_[key] = file;
    camera->requestDownloadFile(file, options, this);
}

void CameraBridge::didReceiveDownloadProgress(const CameraItemRef& file, std::uint64_t downloaded,
                                              std::uint64_t maxBytes) {
    auto transfer = transfers_.transfer(transferKey(file));
    if (!transfer) return;
    // A total of zero reports 0.0 instead of dividing by zero; 5 of 20 bytes gives 0.25.
    double progress = maxBytes > 0 ? static_cast<double>(downloaded) / static_cast<double>(maxBytes) : 0.0;
    emit(Json{{"type", "download-progress"},
              {"sessionId", transfer->sessionId},
              {"cameraId", transfer->cameraId},
              {"name", transfer->originalName},
              {"progress", progress}});
}

// Ends a transfer in one of two ways: a camera error marks it failed, and otherwise complete()
// finalizes it. A failure to finalize is also recorded through fail(), whose result supplies the
// folder named in the message. An unknown key falls back to a general wording.
void CameraBridge::didDownloadFile(const CameraItemRef& file, const std::optional<std::string>& error) {
    const std::string key = transferKey(file);
    if (error) {
        auto transfer = transfers_.fail(key);
        emit(Json{{"type", "error"},
                  {"message", "Tether transfer interrupted: " + *error + ". Recovery files remain in " +
                                  (transfer ? transfer->directory : std::string("the session folder")) +
                                  ". The camera original is retained."}});
    } else {
        auto done = transfers_.complete(key);
        if (done.error) {
            auto transfer = transfers_.fail(key);
            emit(Json{{"type", "error"},
                      {"message", "Could not finalize the transfer. Files remain in " +
                                      (transfer ? transfer->directory : std::string("the session folder")) +
                                      " for recovery: " + done.error->description}});
        } else if (done.transfer) {
            emit(Json{{"type", "downloaded"},
                      {"sessionId", done.transfer->sessionId},
                      {"cameraId", done.transfer->cameraId},
                      {"path", done.transfer->temporaryPath()},
                      {"receiptPath", done.transfer->receiptPath()},
                      {"originalName", done.transfer->originalName}});
        }
    }
    // Called last, so the client sees the outcome of the final file before the reply to its end
    // request.
    finishDraining();
}

}  // namespace camlink
