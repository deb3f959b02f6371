/*
 * Simulates cameras that obey lines of text: command() splits a line, finds the verb's handler,
 * and the handler changes a Camera record or calls a delegate on the spot. A SimDevice reads the
 * same record to decide how to answer a request; opening, closing and downloads that are not held
 * back run as tasks posted to the event loop. A download passes through begin, step and finish, or
 * waits in the record's pending list for a script line. The platform's map owns the records, a
 * record owns its device, and the device points back weakly, so a device whose record was replaced
 * finds no camera. This state has no lock, so commands and requests belong on one thread.
 */
#include "camera_platform_double.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include "paths.hpp"

namespace camlink {

namespace {

// Lets a script put spaces and other separators into a word or value, as "A%20B.JPG" for "A
// B.JPG". Text after "%" that does not start as a hex number makes std::stoi throw, which
// command() turns into an error text.
std::string percentDecoded(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Decodes only when two characters follow: "%41" has size 3 and i + 2 is 2, so it becomes
        // "A", while the "%" of a trailing "%4" is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One parsed script line: the plain words in order, the verb first, and the key=value options,
// whose order is lost.
struct Args {
    std::vector<std::string> words;
    std::map<std::string, std::string> options;
    bool has(const std::string& k) const { return options.count(k) != 0; }
    std::string get(const std::string& k, const std::string& d = "") const {
        auto it = options.find(k);
        return it == options.end() ? d : it->second;
    }
    // Base 0 takes the number's base from its prefix, so 0x10 is 16 and 010 is 8. Text that is no
    // number throws, and command() reports it.
    long long num(const std::string& k, long long d = 0) const {
        auto it = options.find(k);
        return it == options.end() ? d : std::stoll(it->second, nullptr, 0);
    }
};

// Splits at white space. "file cam A%20B.JPG size=1000" gives the words "file", "cam" and "A
// B.JPG" and the option size with the value "1000". A key given twice keeps its last value.
Args parseArgs(const std::string& line) {
    Args a;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        auto eq = w.find('=');
        // The first word is kept whole even with "=" in it, so a line that is not blank has a
        // verb. The split comes before decoding, and at the first "=" only: a "%3D" never
        // separates a key from its value, and a value may itself hold "=".
        if (eq != std::string::npos && !a.words.empty()) a.options[w.substr(0, eq)] = percentDecoded(w.substr(eq + 1));
        else a.words.push_back(percentDecoded(w));
    }
    return a;
}

const char* const kMissingCameraName = "missing camera name";

// The script's words for the platform's capabilities: a camera has each one
// whose word its capability text contains ("take,shutter").
struct CapabilityWord {
    const char* word;
    const char* capability;
};
constexpr CapabilityWord kCapabilityWords[] = {
    {"take", kCanTakePicture},
    {"shutter", kCanTakePictureUsingShutterReleaseOnCamera},
};

// Looks for each word anywhere in the text, so separators and order do not matter; the result
// follows the table's order. Empty text gives no capabilities.
std::vector<std::string> scriptedCapabilities(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& c : kCapabilityWords)
        if (text.find(c.word) != std::string::npos) out.push_back(c.capability);
    return out;
}

// Returns the description in a mode such as "fail:busy", here "busy", and nothing for other modes.
// A bare "fail:" still counts as a failure, with an empty description.
std::optional<std::string> failureOf(const std::string& mode) {
    if (mode.rfind("fail:", 0) == 0) return mode.substr(5);
    return std::nullopt;
}

// Writes the simulated bytes [from, to) of a camera file: into a new file
// when `create` (never replacing one), else at the end of the file.
std::optional<std::string> writeSimFile(const std::string& path, std::uint64_t from, std::uint64_t to, bool create) {
    // With O_EXCL an existing file makes the open fail, and that becomes the returned error.
    // Appending relies on the caller passing ranges in order, since `from` chooses the bytes but
    // not the position in the file.
    int fd = ::open(path.c_str(),
                    create ? (O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC) : (O_WRONLY | O_APPEND | O_CLOEXEC), 0644);
    if (fd < 0) return std::string(std::strerror(errno));
    std::string chunk;
    chunk.reserve(static_cast<std::size_t>(to - from));
    // Each byte depends on its offset in the file alone, so a file written in chunks equals one
    // written in a single call.
    for (std::uint64_t i = from; i < to; ++i) chunk += simFileByte(i);
    std::size_t done = 0;
    // write() may take fewer bytes than asked, so the loop goes on from `done`. An empty range
    // skips it, which leaves an empty file when creating.
    while (done < chunk.size()) {
        ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close() may itself change errno.
            int e = errno;
            ::close(fd);
            return std::string(std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return std::nullopt;
}

}  // namespace

// A camera's item with its scripted thumbnail answer. When neither text is set, the thumbnail
// completion gets neither data nor an error.
struct SimFile {
    std::shared_ptr<CameraItem> item;
    std::optional<std::string> thumbnail;
    std::optional<std::string> thumbnailError;
};

// A download under way or held back. The two request methods fill in either the tether delegate or
// the import completion, and finish() answers through the one that is set.
struct PendingDownload {
    CameraItemRef file;
    std::string path;
    CameraDelegate* tetherDelegate = nullptr;  // tether download when set
    ImportCompletion importCompletion;
};

// What the script has set for one camera. The device reads the modes when it needs them, so a
// script line can change how later steps behave.
struct CameraPlatformDouble::Camera {
    std::string simName;
    std::shared_ptr<SimDevice> device;
    // What usbDevices() reports, kept apart from the device's own properties so that a script can
    // make the two disagree.
    TetherUSBIdentity usb;
    bool attached = true;
    // "ok" opens the session when asked, "fail:<description>" refuses it, and "manual" leaves the
    // request unanswered until the script's open verb.
    std::string openMode = "ok";
    // With "auto" the complete catalog is reported right after a requested session opens; with
    // another value that waits for the ready verb.
    std::string readyMode = "auto";
    // "auto" (written in `chunk`s, `delayMs` apart), "manual" and "hang"
    // (held until the script finishes them), "fail:<description>", or the
    // odd answers of an import download: "nofile", "rename", "url".
    std::string downloadMode = "auto";
    std::uint64_t chunk = 65536;
    int delayMs = 0;
    int takePictures = 0;
    std::vector<SimFile> files;
    std::vector<PendingDownload> pending;
};

class SimDevice : public CameraDevice {
  public:
    SimDevice(CameraPlatformDouble& platform, std::shared_ptr<CameraPlatformDouble::Camera> cam)
        : platform_(platform), cam_(cam) {}
    DeviceProperties& mutableProperties() { return props_; }
    void markSessionOpen() {
        props_.hasOpenSession = true;
        // The media list comes into being with the session, but items the script added before are
        // kept.
        if (!props_.mediaFiles) props_.mediaFiles.emplace();
    }

    void requestOpenSession() override {
        auto self = std::static_pointer_cast<SimDevice>(shared_from_this());
        auto cam = cam_.lock();
        if (!cam || cam->openMode == "manual") return;
        // Posted so that the delegate hears nothing until the request has returned. The modes are
        // copied now, so later changes to the record do not alter this answer, and `self` keeps
        // the device alive until the task has run.
        platform_.loop().post([self, mode = cam->openMode, ready = cam->readyMode] {
            if (auto err = failureOf(mode)) {
                if (auto d = self->delegate()) d->didOpenSession(self, err);
                return;
            }
            self->markSessionOpen();
            if (auto d = self->delegate()) d->didOpenSession(self, std::nullopt);
            // The delegate is read again because the callback before may have changed or cleared
            // it.
            if (ready == "auto")
                if (auto d = self->delegate()) d->didBecomeReadyWithCompleteContentCatalog(self);
        });
    }

    void requestCloseSession() override {
        auto self = std::static_pointer_cast<SimDevice>(shared_from_this());
        // Needs no camera record, so a device whose record was replaced still reports its session
        // closed.
        platform_.loop().post([self] {
            self->props_.hasOpenSession = false;
            if (auto d = self->delegate()) d->didCloseSession(self);
        });
    }

    void requestTakePicture() override;

    void requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                             CameraDelegate* downloadDelegate) override {
        PendingDownload p{file, joinPath(options.downloadsDirectory, options.saveAsFilename), downloadDelegate,
                          nullptr};
        begin(std::move(p));
    }

    void requestThumbnailData(const CameraItemRef& file, ThumbnailCompletion completion) override {
        auto cam = cam_.lock();
        if (!cam) {
            completion(std::nullopt, std::string("The camera was disconnected."));
            return;
        }
        for (const auto& f : cam->files) {
            // Compares the objects, not the names: the caller must pass the very item that was
            // published.
            if (f.item != file) continue;
            // Answered from another thread, as a real platform may do.
            auto data = f.thumbnail;
            auto error = f.thumbnailError;
            // The thread works on copies alone, as the camera and its files may be gone before it
            // runs. The two failure answers of this method come on the caller's thread instead,
            // before the request returns.
            std::thread([completion, data, error] { completion(data, error); }).detach();
            return;
        }
        completion(std::nullopt, std::string("No such file."));
    }

    void requestImportDownload(const CameraItemRef& file, const DownloadOptions& options,
                               ImportCompletion completion) override {
        PendingDownload p{file, joinPath(options.downloadsDirectory, options.saveAsFilename), nullptr,
                          std::move(completion)};
        begin(std::move(p));
    }

    void finish(PendingDownload p, std::optional<std::string> error);
    // Import downloads have no delegate for progress, so for them this does nothing.
    void progress(const PendingDownload& p, std::uint64_t done, std::uint64_t total) {
        if (p.tetherDelegate) p.tetherDelegate->didReceiveDownloadProgress(p.file, done, total);
    }

  private:
    void begin(PendingDownload p);
    void step(std::shared_ptr<PendingDownload> p, std::uint64_t offset);

    CameraPlatformDouble& platform_;
    std::weak_ptr<CameraPlatformDouble::Camera> cam_;
};

// Starts a download or holds it back. A held one stays in `pending` until the finish verb takes it
// out, even if the mode changes meanwhile.
void SimDevice::begin(PendingDownload p) {
    auto cam = cam_.lock();
    if (!cam) {
        finish(std::move(p), std::string("The camera was disconnected."));
        return;
    }
    const std::string mode = cam->downloadMode;
    if (mode == "manual" || mode == "hang") {
        cam->pending.push_back(std::move(p));
        return;
    }
    auto self = std::static_pointer_cast<SimDevice>(shared_from_this());
    // Shared because the posted task must be copyable and each later step passes the same download
    // on.
    auto shared = std::make_shared<PendingDownload>(std::move(p));
    platform_.loop().post([self, shared] { self->step(shared, 0); });
}

// Writes one chunk and posts itself for the next, so other tasks can run in between. A file of
// 150000 bytes with chunks of 65536 is written up to 65536, 131072 and 150000, with progress
// reported each time.
void SimDevice::step(std::shared_ptr<PendingDownload> p, std::uint64_t offset) {
    auto cam = cam_.lock();
    if (!cam) {
        finish(*p, std::string("The camera was disconnected."));
        return;
    }
    // Read afresh at each step, so switching the mode to "fail:<description>" stops a download
    // that is already running.
    const std::string mode = cam->downloadMode;
    if (auto err = failureOf(mode)) {
        finish(*p, err);
        return;
    }
    // Nothing is written here: finish() produces the odd answers of an import, while a tether
    // download is reported done without a file.
    if (mode == "nofile" || mode == "rename" || mode == "url") {
        finish(*p, std::nullopt);
        return;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(p->file->fileSize);
    // A chunk of at least one byte makes sure that the offset moves on.
    std::uint64_t next = std::min(size, offset + std::max<std::uint64_t>(cam->chunk, 1));
    // The test for offset 0 lets an empty file through: it is created and reported as 0 of 0
    // before the download finishes.
    if (offset == 0 || next > offset) {
        if (auto err = writeSimFile(p->path, offset, next, offset == 0)) {
            finish(*p, err);
            return;
        }
        progress(*p, next, size);
    }
    if (next >= size) {
        finish(*p, std::nullopt);
        return;
    }
    auto self = std::static_pointer_cast<SimDevice>(shared_from_this());
    auto again = [self, p, next] { self->step(p, next); };
    if (cam->delayMs > 0) platform_.loop().postAfter(std::chrono::milliseconds(cam->delayMs), again);
    else platform_.loop().post(again);
}

// Gives the single final answer. For an import without an error the camera's mode at this moment
// picks the answer, so a script can hold a download, switch the mode to "nofile" and then finish
// it. A tether download is answered before the mode is looked at.
void SimDevice::finish(PendingDownload p, std::optional<std::string> error) {
    if (p.tetherDelegate) {
        p.tetherDelegate->didDownloadFile(p.file, error);
        return;
    }
    if (!p.importCompletion) return;
    if (error) {
        p.importCompletion(std::nullopt, error);
        return;
    }
    auto cam = cam_.lock();
    const std::string mode = cam ? cam->downloadMode : "";
    if (mode == "nofile") {
        p.importCompletion(std::string(), std::nullopt);
    } else if (mode == "rename") {
        auto slash = p.path.find_last_of('/');
        // "/tmp/in/A.JPG" becomes "/tmp/in/renamed-A.JPG". Without a slash npos + 1 wraps to 0,
        // and the prefix goes before the whole path.
        std::string other = p.path.substr(0, slash + 1) + "renamed-" + p.path.substr(slash + 1);
        auto err = writeSimFile(other, 0, static_cast<std::uint64_t>(p.file->fileSize), true);
        p.importCompletion(std::string(), err);
    } else if (mode == "url") {
        auto err = writeSimFile(p.path, 0, static_cast<std::uint64_t>(p.file->fileSize), true);
        p.importCompletion("file://" + p.path, err);
    } else {
        // Downloads of manual mode are written when they finish.
        if (mode == "manual" || mode == "hang") {
            // A held import has written nothing so far, whereas in "auto" mode step() has already
            // written the file.
            if (auto err = writeSimFile(p.path, 0, static_cast<std::uint64_t>(p.file->fileSize), true)) {
                p.importCompletion(std::nullopt, err);
                return;
            }
        }
        p.importCompletion(p.path, std::nullopt);
    }
}

// Adds the picture through the script's own file verb, so the delegate's didAddItems runs before
// this returns. The first picture is CAPT0001.JPG, with 1000 bytes.
void SimDevice::requestTakePicture() {
    auto cam = cam_.lock();
    if (!cam) return;
    cam->takePictures += 1;
    char name[32];
    std::snprintf(name, sizeof name, "CAPT%04d.JPG", cam->takePictures);
    platform_.command(std::string("file ") + cam->simName + " " + name + " size=1000");
}

CameraPlatformDouble::CameraPlatformDouble(EventLoop& loop) : loop_(loop) {}
CameraPlatformDouble::~CameraPlatformDouble() = default;

void CameraPlatformDouble::start(CameraDelegate& delegate) {
    // Set before the loop: a camera announced from within a callback then goes straight to the
    // delegate instead of growing the list being walked.
    delegate_ = &delegate;
    for (auto& d : announceOnStart_) delegate.cameraConnected(d);
    // Cleared so that a second start does not report these cameras again.
    announceOnStart_.clear();
}

void CameraPlatformDouble::stop() { delegate_ = nullptr; }

// No value means that the registry could not be read, which differs from an empty list, a bus
// without cameras.
std::optional<std::vector<TetherUSBIdentity>> CameraPlatformDouble::usbDevices() {
    if (registryFails_) return std::nullopt;
    std::vector<TetherUSBIdentity> out;
    for (const auto& [name, cam] : cameras_)
        if (cam->attached) out.push_back(cam->usb);
    return out;
}

CameraDeviceRef CameraPlatformDouble::device(const std::string& simName) const {
    auto it = cameras_.find(simName);
    return it == cameras_.end() ? nullptr : it->second->device;
}

// Returns the published object itself, as callers need its identity. Items without a name never
// match, and of several with one name the first added wins.
CameraItemRef CameraPlatformDouble::file(const std::string& simName, const std::string& fileName) const {
    auto it = cameras_.find(simName);
    if (it == cameras_.end()) return nullptr;
    for (const auto& f : it->second->files)
        if (f.item->name && *f.item->name == fileName) return f.item;
    return nullptr;
}

int CameraPlatformDouble::takePictureCount(const std::string& simName) const {
    auto it = cameras_.find(simName);
    return it == cameras_.end() ? 0 : it->second->takePictures;
}

// The script's verbs, each a handler found by name. A handler returns an
// empty text or what was wrong with the line; `a.words[1]` names the camera.
struct CameraPlatformDouble::Verbs {
    using Double = CameraPlatformDouble;
    // Verbs that need no camera announced before.
    using PlatformVerb = std::string (*)(Double& platform, const Args& a);
    // Verbs on a camera announced before.
    using CameraVerb = std::string (*)(Double& platform, const Args& a, Camera& cam);

    static const std::map<std::string, PlatformVerb> platformVerbs;
    static const std::map<std::string, CameraVerb> cameraVerbs;

    // "registry [fail]": whether the USB registry can be read.
    static std::string registry(Double& platform, const Args& a) {
        // A registry line without "fail" makes the registry readable again.
        platform.registryFails_ = a.words.size() > 1 && a.words[1] == "fail";
        return "";
    }

    // "camera NAME key=value...": a camera plugged in. A camera announced
    // again under the same name is a new object; the old one keeps its files
    // but is no longer reported on.
    static std::string camera(Double& platform, const Args& a) {
        if (a.words.size() < 2) return kMissingCameraName;
        const std::string& simName = a.words[1];
        auto cam = std::make_shared<Camera>();
        cam->simName = simName;
        auto dev = std::make_shared<SimDevice>(platform, cam);
        cam->device = dev;
        // Must come before the USB identity below, which takes its defaults from these properties.
        dev->mutableProperties() = announcedProperties(a);
        const auto& p = dev->properties();
        // The option usblocation gives the bus another location than the one the device reports;
        // without it both agree.
        cam->usb = {static_cast<std::uint32_t>(a.num("usblocation", static_cast<std::uint32_t>(p.usbLocationId))),
                    static_cast<std::uint32_t>(p.usbVendorId), static_cast<std::uint32_t>(p.usbProductId)};
        cam->attached = a.get("attached", "1") == "1";
        cam->openMode = a.get("open", "ok");
        cam->readyMode = a.get("ready", "auto");
        cam->downloadMode = a.get("download", "auto");
        cam->chunk = static_cast<std::uint64_t>(a.num("chunk", 65536));
        cam->delayMs = static_cast<int>(a.num("delay", 0));
        // The files carry over so that thumbnails of items published earlier can still be asked
        // for. The new device's own media list starts unset.
        if (auto old = platform.cameras_.find(simName); old != platform.cameras_.end()) cam->files = old->second->files;
        // Stored before the announcement, so that a callback finds the new record under this name.
        platform.cameras_[simName] = cam;
        if (platform.delegate_) platform.delegate_->cameraConnected(dev);
        else platform.announceOnStart_.push_back(dev);
        return "";
    }

    // Options left out leave the optional properties unset, while "name=" sets an empty name, so a
    // script can tell the two cases apart.
    static DeviceProperties announcedProperties(const Args& a) {
        DeviceProperties p;
        p.uuid = a.get("uuid");
        p.persistentId = a.get("persistent");
        if (a.has("name")) p.name = a.get("name");
        if (a.has("kind")) p.productKind = a.get("kind");
        std::string transport = a.get("transport", kTransportUSB);
        // The word "none" stands for a device that reports no transport.
        if (transport != "none") p.transportType = transport;
        if (a.has("serial")) p.serialNumber = a.get("serial");
        // Goes through the unsigned type so that locations with the top bit set fit: 0x80100000 is
        // stored as -2146435072, and the cast back to unsigned for the bus restores it.
        p.usbLocationId = static_cast<std::int32_t>(static_cast<std::uint32_t>(a.num("location", 0x14100000)));
        p.usbVendorId = static_cast<std::int32_t>(a.num("vendor", 1193));
        p.usbProductId = static_cast<std::int32_t>(a.num("product", 13044));
        p.capabilities = scriptedCapabilities(a.get("caps", "take,shutter"));
        return p;
    }

    // "attach NAME", "detach NAME": the camera on or off the USB bus, unknown
    // to the device browser.
    static std::string attach(Double&, const Args& a, Camera& cam) {
        // One handler serves both verbs and tells them apart by the verb itself. Only the answer
        // of usbDevices() changes.
        cam.attached = a.words[0] == "attach";
        return "";
    }

    // "unplug NAME": off the bus, and reported gone by browser and device.
    static std::string unplug(Double& platform, const Args&, Camera& cam) {
        auto dev = cam.device;
        cam.attached = false;
        if (platform.delegate_) platform.delegate_->cameraDisconnected(dev);
        // Asked for after the browser's callback, so a delegate that detached itself there is not
        // called. The record stays in the map, and later lines can still name this camera.
        if (auto d = dev->delegate()) d->didRemoveDevice(dev);
        return "";
    }

    // "remove NAME": reported gone by the browser only.
    static std::string remove(Double& platform, const Args&, Camera& cam) {
        if (platform.delegate_) platform.delegate_->cameraDisconnected(cam.device);
        return "";
    }

    // "open NAME [error=TEXT]": a session opened (or failed) by the camera.
    static std::string open(Double&, const Args& a, Camera& cam) {
        auto dev = cam.device;
        if (a.has("error")) {
            if (auto d = dev->delegate()) d->didOpenSession(dev, a.get("error"));
            return "";
        }
        dev->markSessionOpen();
        if (auto d = dev->delegate()) d->didOpenSession(dev, std::nullopt);
        return "";
    }

    static std::string close(Double&, const Args&, Camera& cam) {
        auto dev = cam.device;
        // Changed before the callback, so a delegate that reads the properties there sees the
        // session closed.
        dev->mutableProperties().hasOpenSession = false;
        if (auto d = dev->delegate()) d->didCloseSession(dev);
        return "";
    }

    static std::string ready(Double&, const Args&, Camera& cam) {
        auto dev = cam.device;
        if (auto d = dev->delegate()) d->didBecomeReadyWithCompleteContentCatalog(dev);
        return "";
    }

    // "caps NAME [take,shutter]": the capabilities change.
    static std::string caps(Double&, const Args& a, Camera& cam) {
        auto dev = cam.device;
        // Without a third word the camera loses all its capabilities.
        dev->mutableProperties().capabilities = scriptedCapabilities(a.words.size() > 2 ? a.words[2] : "");
        if (auto d = dev->delegate()) d->didChangeCapability(dev);
        return "";
    }

    // "download NAME MODE": how the camera's later downloads go.
    static std::string download(Double&, const Args& a, Camera& cam) {
        // The mode is not checked: step() treats a word it does not know like "auto". Downloads
        // already held stay held.
        cam.downloadMode = a.words.size() > 2 ? a.words[2] : "auto";
        return "";
    }

    // "file NAME FILENAME key=value...", "folder NAME ...": an item added to
    // the camera's media ("-" for an item without a name).
    static std::string addItem(Double&, const Args& a, Camera& cam) {
        auto dev = cam.device;
        SimFile f;
        // One object goes into the camera's files, the device's media list and the callback,
        // because thumbnails are looked up by the object's identity.
        f.item = std::make_shared<CameraItem>(scriptedItem(a));
        if (a.has("thumb")) f.thumbnail = a.get("thumb");
        if (a.has("thumberror")) f.thumbnailError = a.get("thumberror");
        cam.files.push_back(f);
        auto& media = dev->mutableProperties().mediaFiles;
        if (!media) media.emplace();
        media->push_back(f.item);
        // With notify=0 the item is in the media list but the delegate is not told.
        if (a.get("notify", "1") == "1")
            if (auto d = dev->delegate()) d->didAddItems(dev, {f.item});
        return "";
    }

    static CameraItem scriptedItem(const Args& a) {
        CameraItem item;
        item.isFile = a.words[0] == "file";
        if (a.words.size() > 2 && a.words[2] != "-") item.name = a.words[2];
        item.ptpObjectHandle = static_cast<std::uint32_t>(a.num("ptp", 0));
        item.isRaw = a.get("raw") == "1";
        item.fileSize = a.num("size", 1024);
        // A date left out stays unset rather than becoming 0, which would mean the start of 1970.
        auto date = [&a](const char* k) -> std::optional<double> {
            if (!a.has(k)) return std::nullopt;
            return std::stod(a.get(k));
        };
        item.exifModificationDate = date("exifmod");
        item.fileModificationDate = date("filemod");
        item.modificationDate = date("mod");
        item.exifCreationDate = date("exifcreated");
        item.fileCreationDate = date("filecreated");
        item.creationDate = date("created");
        item.width = a.num("width", 0);
        item.height = a.num("height", 0);
        if (a.has("fingerprint")) item.fingerprint = a.get("fingerprint");
        return item;
    }

    // "readd NAME FILENAME": an item reported added once more.
    static std::string readd(Double& platform, const Args& a, Camera& cam) {
        auto dev = cam.device;
        // Finds the item published before, so the delegate gets the same object again and the
        // media list does not grow.
        auto item = platform.file(cam.simName, a.words.size() > 2 ? a.words[2] : "");
        if (!item) return "unknown file";
        if (auto d = dev->delegate()) d->didAddItems(dev, {item});
        return "";
    }

    // "progress NAME FILENAME DONE TOTAL": progress of a held download.
    static std::string progress(Double&, const Args& a, Camera& cam) {
        const std::string name = a.words.size() > 2 ? a.words[2] : "";
        auto p = heldDownload(cam, name);
        if (p == cam.pending.end()) return "no pending download of " + name;
        // at() throws when DONE or TOTAL is missing, and command() turns that into an error text.
        // The numbers are passed on without a comparison with the file's size.
        auto done = static_cast<std::uint64_t>(std::stoull(a.words.at(3)));
        auto total = static_cast<std::uint64_t>(std::stoull(a.words.at(4)));
        cam.device->progress(*p, done, total);
        return "";
    }

    // "finish NAME FILENAME [error=TEXT] [write=0]": a held download ends;
    // a tether download writes its file unless told not to.
    static std::string finish(Double&, const Args& a, Camera& cam) {
        const std::string name = a.words.size() > 2 ? a.words[2] : "";
        auto p = heldDownload(cam, name);
        if (p == cam.pending.end()) return "no pending download of " + name;
        // Taken out of the list before it is finished: the answer may lead to a new request that
        // adds to `pending`, which could invalidate the iterator.
        PendingDownload taken = std::move(*p);
        cam.pending.erase(p);
        std::optional<std::string> error;
        if (a.has("error")) error = a.get("error");
        else if (taken.tetherDelegate && a.get("write", "1") == "1")
            error = writeSimFile(taken.path, 0, static_cast<std::uint64_t>(taken.file->fileSize), true);
        cam.device->finish(std::move(taken), error);
        return "";
    }

    // The first download held back (modes "manual" and "hang") of the file.
    static std::vector<PendingDownload>::iterator heldDownload(Camera& cam, const std::string& name) {
        // When the same name is held twice the older download comes first; the end of the list
        // means none is held.
        return std::find_if(cam.pending.begin(), cam.pending.end(),
                            [&name](const PendingDownload& p) { return p.file->name && *p.file->name == name; });
    }
};

const std::map<std::string, CameraPlatformDouble::Verbs::PlatformVerb> CameraPlatformDouble::Verbs::platformVerbs = {
    {"registry", &Verbs::registry},
    {"camera", &Verbs::camera},
};

const std::map<std::string, CameraPlatformDouble::Verbs::CameraVerb> CameraPlatformDouble::Verbs::cameraVerbs = {
    // On the bus and in the browser.
    {"attach", &Verbs::attach},
    {"detach", &Verbs::attach},
    {"unplug", &Verbs::unplug},
    {"remove", &Verbs::remove},
    // The session and what the camera can do.
    {"open", &Verbs::open},
    {"close", &Verbs::close},
    {"ready", &Verbs::ready},
    {"caps", &Verbs::caps},
    // Media.
    {"file", &Verbs::addItem},
    {"folder", &Verbs::addItem},
    {"readd", &Verbs::readd},
    // Downloads.
    {"download", &Verbs::download},
    {"progress", &Verbs::progress},
    {"finish", &Verbs::finish},
};

// Runs one script line at once and returns an empty text on success. A blank line does nothing.
std::string CameraPlatformDouble::command(const std::string& line) {
    try {
        const Args a = parseArgs(line);
        if (a.words.empty()) return "";
        const std::string& verb = a.words[0];
        // These come first because their second word need not be a known camera: "registry fail"
        // would otherwise be refused as an unknown camera.
        if (auto v = Verbs::platformVerbs.find(verb); v != Verbs::platformVerbs.end()) return v->second(*this, a);
        if (a.words.size() < 2) return kMissingCameraName;
        auto it = cameras_.find(a.words[1]);
        // Checked before the verb, so a line with both wrong is reported for its camera.
        if (it == cameras_.end()) return "unknown camera " + a.words[1];
        auto v = Verbs::cameraVerbs.find(verb);
        if (v == Verbs::cameraVerbs.end()) return "unknown command " + verb;
        // Held by value: a handler's callbacks may announce the camera anew.
        auto cam = it->second;
        return v->second(*this, a, *cam);
    } catch (const std::exception& e) {
        // Catches bad numbers and missing words from the handlers, and also standard exceptions
        // thrown by delegate callbacks that run inside them.
        return std::string("bad command: ") + e.what();
    }
}

}  // namespace camlink
