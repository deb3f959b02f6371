// Process-level protocol: dispatch, replies, events and the output writer;
// device presence and identity.
#include "bridge.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/io.hpp"
#include "common/json_writer.hpp"

namespace camlink {

// The unsigned test comes before the integer test because the JSON library also calls unsigned
// numbers integers. In the other order an id above the signed 64-bit range, such as
// 18446744073709551615, would come out as -1.
std::string requestIdText(const nlohmann::json& request) {
    auto it = request.find("id");
    if (it == request.end()) return "";
    const auto& id = *it;
    if (id.is_string()) return id.get<std::string>();
    if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
    if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
    if (id.is_number_float()) {
        double v = id.get<double>();
        // A whole float is written as an integer, so 3.0 gives "3" while 2.5 goes on to to_chars
        // and gives "2.5". The bound lies below 2^53 (about 9.007e15), where doubles still hold
        // each whole number exactly and the cast cannot overflow.
        if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15)
            return std::to_string(static_cast<std::int64_t>(v));
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, v);
        return std::string(buf, res.ptr);
    }
    return "";
}

// The sink keeps only the descriptor's number and does not close it, so the caller must keep it
// open as long as the sink is in use.
CameraBridge::LineSink fdLineSink(int fd) {
    return [fd](const std::string& line) {
        std::string bytes;
        bytes.reserve(line.size() + 1);
        bytes += line;
        bytes += '\n';
        common::writeAll(fd, bytes);
    };
}

CameraBridge::CameraBridge(EventLoop& loop, CameraPlatform& platform, LineSink sink)
    : loop_(loop), platform_(platform), sink_(std::move(sink)), self_(std::make_shared<CameraBridge*>(this)) {
    exitAction_ = [&loop] { loop.quit(0); };
}

CameraBridge::~CameraBridge() {
    // Dropping self_ first makes the weak copies held by posted work expire. The devices are
    // shared and may outlive the bridge, so each one is then told to forget it as delegate.
    self_.reset();
    for (auto& [id, device] : cameras_) device->setDelegate(nullptr);
}

void CameraBridge::start() {
    platform_.start(*this);
    emit(Json{{"type", "ready"}});
    // This only arms the timer; its first report comes about 2 s later.
    schedulePresenceTimer();
}

void CameraBridge::schedulePresenceTimer() {
    // A second call must not begin a second chain of reports.
    if (presenceTimer_) return;
    // The timer holds the bridge weakly: each firing re-arms itself only
    // while the bridge (which owns the timer) exists.
    presenceTimer_ = std::make_shared<std::function<void()>>();
    // The stored function refers to itself, so it captures a weak pointer; a strong one would form
    // a cycle that keeps it alive for good. The destructor of the bridge frees the function, and a
    // firing still queued then finds nothing to lock.
    std::weak_ptr<std::function<void()>> weak = presenceTimer_;
    *presenceTimer_ = [this, weak] {
        // The report goes out before the next firing is posted, so reports do not pile up when one
        // takes long.
        publishPresence();
        loop_.postAfter(std::chrono::milliseconds(2000), [weak] {
            if (auto t = weak.lock()) (*t)();
        });
    };
    loop_.postAfter(std::chrono::milliseconds(2000), [weak] {
        if (auto t = weak.lock()) (*t)();
    });
}

// Serialising happens before the lock is taken, and a message that is not an object or cannot be
// serialised is dropped whole. The sink therefore gets complete lines, one at a time.
void CameraBridge::emit(const Json& message) {
    if (!message.is_object()) return;
    std::string line;
    try {
        line = common::writeJson(message, common::kEscapedSlashes);
    } catch (const std::exception&) {
        return;
    }
    std::lock_guard lock(outputLock_);
    sink_(line);
}

void CameraBridge::response(const std::string& id, Json result) {
    Json reply;
    reply["type"] = "response";
    reply["id"] = id;
    reply["ok"] = true;
    // A result that is not an object, null included, is sent as an empty object, so a successful
    // reply has an object under "result".
    reply["result"] = result.is_object() ? std::move(result) : Json::object();
    emit(reply);
}

// Uses the same "response" type as a success; a reader tells the two apart by "ok" and finds
// "error" in place of "result".
void CameraBridge::failure(const std::string& id, const std::string& message) {
    Json reply;
    reply["type"] = "response";
    reply["id"] = id;
    reply["ok"] = false;
    reply["error"] = message;
    emit(reply);
}

// A request that is not an object gets no reply. A missing command, or one that is not a string,
// stays empty and falls through to the failure at the end of the chain.
void CameraBridge::handle(const nlohmann::json& request) {
    if (!request.is_object()) return;
    const std::string id = requestIdText(request);
    std::string command;
    if (auto it = request.find("command"); it != request.end() && it->is_string()) command = it->get<std::string>();
    if (command == "begin") handleBegin(id, request);
    else if (command == "pause") handlePause(id);
    else if (command == "resume") handleResume(id);
    else if (command == "end") handleEnd(id);
    else if (command == "capture") handleCapture(id, request);
    else if (command == "state") handleState(id);
    else if (command == "import-catalog") handleImportCatalog(id, request);
    else if (command == "import-thumbnail") handleImportThumbnail(id, request);
    else if (command == "import-download") handleImportDownload(id, request);
    else if (command == "shutdown") handleShutdown(id);
    else failure(id, "Unknown camera command.");
}

void CameraBridge::handleShutdown(const std::string& id) {
    activeCameraId_.reset();
    activeDirectory_.reset();
    activeSessionId_.reset();
    // Stored before finishDraining is called, since runShutdownSequence takes the id of its reply
    // from here.
    shutdownRequest_ = id;
    finishDraining();
}

// Needs shutdownRequest_ to be set, because it is dereferenced without a check. Open sessions are
// asked to close before the platform is stopped, and the reply goes out after both.
void CameraBridge::runShutdownSequence() {
    for (auto& [cid, camera] : cameras_)
        if (camera->properties().hasOpenSession) camera->requestCloseSession();
    platform_.stop();
    std::string id = *shutdownRequest_;
    shutdownRequest_.reset();
    response(id, Json::object());
    // If the bridge is destroyed during the 50 ms, the weak pointer no longer locks and the exit
    // action is not run.
    std::weak_ptr<CameraBridge*> weak = self_;
    loop_.postAfter(std::chrono::milliseconds(50), [weak] {
        if (auto self = weak.lock()) (*self)->exitAction_();
    });
}

// ---- presence and identity ----

std::string CameraBridge::identifier(const CameraDevice& device) const {
    const auto& p = device.properties();
    // The first identity that is not empty wins: uuid, then persistentId, then the USB numbers, so
    // vendor 1, product 2 and location 3 give "camera-1-2-3". This text is the key in cameras_,
    // ready_ and importCatalogs_; if these properties changed while a device is stored, isStored
    // would no longer find it.
    if (!p.uuid.empty()) return p.uuid;
    if (!p.persistentId.empty()) return p.persistentId;
    return "camera-" + std::to_string(p.usbVendorId) + "-" + std::to_string(p.usbProductId) + "-" +
           std::to_string(p.usbLocationId);
}

CameraDeviceRef CameraBridge::findCamera(const std::string& id) const {
    for (const auto& [cid, camera] : cameras_)
        if (cid == id) return camera;
    return nullptr;
}

// Compares the object as well as the id, so a device object that was replaced by a newer one with
// the same id no longer counts as stored.
bool CameraBridge::isStored(const CameraDeviceRef& device) const {
    return device && findCamera(identifier(*device)) == device;
}

// Requires a stored USB camera whose location, vendor and product are all non-zero and match an
// entry in the platform's current device list. When the platform gives no list, the camera counts
// as not attached.
bool CameraBridge::isAttached(const CameraDeviceRef& camera) {
    if (!isStored(camera)) return false;
    const auto& p = camera->properties();
    if (!p.transportType || *p.transportType != kTransportUSB) return false;
    if (p.usbLocationId == 0) return false;
    auto devices = platform_.usbDevices();
    if (!devices) return false;
    const auto& q = camera->properties();
    if (q.usbLocationId == 0 || q.usbVendorId == 0 || q.usbProductId == 0) return false;
    TetherUSBIdentity want{static_cast<std::uint32_t>(q.usbLocationId), static_cast<std::uint32_t>(q.usbVendorId),
                           static_cast<std::uint32_t>(q.usbProductId)};
    for (const auto& d : *devices)
        if (d == want) return true;
    return false;
}

Json CameraBridge::cameraPayload(const CameraDeviceRef& camera) {
    const auto& p = camera->properties();
    const std::string id = identifier(*camera);
    bool connected = isAttached(camera);
    bool open = p.hasOpenSession;
    // Being in ready_ is not enough: a camera with a complete catalog is reported ready only while
    // its session is open and it is still attached.
    bool ready = ready_.count(id) != 0 && open && isAttached(camera);
    Json j;
    j["id"] = id;
    j["name"] = p.name ? *p.name : (p.productKind ? *p.productKind : std::string("Camera"));
    j["productKind"] = p.productKind.value_or("");
    j["transportType"] = p.transportType.value_or("");
    j["usbLocationId"] = p.usbLocationId;
    j["serialNumber"] = p.serialNumber.value_or("");
    j["connected"] = connected;
    j["ready"] = ready;
    j["open"] = open;
    j["canCapture"] = p.can(kCanTakePicture);
    j["physicalShutter"] = p.can(kCanTakePictureUsingShutterReleaseOnCamera);
    j["vendorId"] = p.usbVendorId;
    j["productId"] = p.usbProductId;
    return j;
}

// Leaves the bridge paused as well as without an active camera, folder and session.
void CameraBridge::endActiveSession() {
    paused_ = true;
    activeCameraId_.reset();
    activeDirectory_.reset();
    activeSessionId_.reset();
}

void CameraBridge::removeCamera(const CameraDeviceRef& device) {
    if (!device) return;
    const std::string id = identifier(*device);
    auto it = cameras_.begin();
    for (; it != cameras_.end(); ++it)
        if (it->first == id) break;
    // A late removal for an object that was already replaced must not drop its successor, so the
    // stored object has to be the same one.
    if (it == cameras_.end() || it->second != device) return;
    cameras_.erase(it);
    ready_.erase(id);
    importCatalogs_.erase(id);
    if (activeCameraId_ && *activeCameraId_ == id) endActiveSession();
    emit(Json{{"type", "camera-removed"}, {"cameraId", id}});
}

void CameraBridge::publishPresence() {
    // removeCamera erases from cameras_, so the loop walks a copy. The copy also keeps each device
    // alive while it is being removed.
    auto snapshot = cameras_;
    for (const auto& [id, camera] : snapshot)
        if (!isAttached(camera)) removeCamera(camera);
    Json list = Json::array();
    auto current = cameras_;
    for (const auto& [id, camera] : current) list.push_back(cameraPayload(camera));
    emit(Json{{"type", "camera-state"}, {"cameras", list}});
}

void CameraBridge::handleState(const std::string& id) {
    // Publishing first drops cameras that are gone, so the reply lists what is left. The client
    // sees the camera-state event before the reply.
    publishPresence();
    Json list = Json::array();
    auto current = cameras_;
    for (const auto& [cid, camera] : current) list.push_back(cameraPayload(camera));
    response(id, Json{{"cameras", list}});
}

void CameraBridge::cameraConnected(const CameraDeviceRef& device) {
    if (!device || !device->properties().isCamera) return;
    const std::string id = identifier(*device);
    bool replaced = false;
    // A camera known under the same id keeps its place in the list and only its object is
    // exchanged. The old object loses its delegate, so it stops reporting here.
    for (auto& entry : cameras_) {
        if (entry.first == id) {
            if (entry.second != device) entry.second->setDelegate(nullptr);
            entry.second = device;
            replaced = true;
        }
    }
    if (!replaced) cameras_.emplace_back(id, device);
    // The device has to be in cameras_ before this test, because isAttached rejects a device that
    // is not stored. One that fails the test is taken out again.
    if (isAttached(device)) {
        // Set before the session is requested, so that the answer finds its receiver.
        device->setDelegate(this);
        emit(Json{{"type", "camera-added"}, {"camera", cameraPayload(device)}});
        if (!device->properties().hasOpenSession) device->requestOpenSession();
    } else {
        removeCamera(device);
    }
}

void CameraBridge::cameraDisconnected(const CameraDeviceRef& device) { removeCamera(device); }

// A device may be reported gone through both this and cameraDisconnected; the second call finds no
// entry and does nothing.
void CameraBridge::didRemoveDevice(const CameraDeviceRef& device) { removeCamera(device); }

void CameraBridge::didOpenSession(const CameraDeviceRef& device, const std::optional<std::string>& error) {
    if (!device || !device->properties().isCamera || !isStored(device)) return;
    if (error) {
        const auto& name = device->properties().name;
        emit(Json{{"type", "error"},
                  {"message", "Could not open " + (name ? *name : std::string("camera")) + ": " + *error}});
        return;
    }
    emit(Json{{"type", "camera-updated"}, {"camera", cameraPayload(device)}});
}

void CameraBridge::didCloseSession(const CameraDeviceRef& device) {
    if (!device || !device->properties().isCamera || !isStored(device)) return;
    const std::string id = identifier(*device);
    // Readiness belongs to the session, so a camera that is opened again must deliver its complete
    // catalog before it counts as ready.
    ready_.erase(id);
    if (activeCameraId_ && *activeCameraId_ == id) endActiveSession();
    emit(Json{{"type", "camera-updated"}, {"camera", cameraPayload(device)}});
}

void CameraBridge::didBecomeReadyWithCompleteContentCatalog(const CameraDeviceRef& device) {
    if (!isStored(device) || !isAttached(device)) return;
    ready_.insert(identifier(*device));
    emit(Json{{"type", "camera-updated"}, {"camera", cameraPayload(device)}});
}

void CameraBridge::didChangeCapability(const CameraDeviceRef& device) {
    if (!isStored(device)) return;
    emit(Json{{"type", "camera-updated"}, {"camera", cameraPayload(device)}});
}

}  // namespace camlink
