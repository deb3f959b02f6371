/*
 * Drives one camera through libgphoto2 on a worker thread: the request methods queue jobs, and
 * run() takes them one at a time, so library calls on the camera do not overlap. Property changes
 * and delegate calls are posted to the event thread, while thumbnail and import completions are
 * called on the worker. run() connects before the device is announced; opening a session then
 * lists the files. Between jobs, new files are found by waiting for events or, without event
 * support, by listing again, and known_ keeps both from reporting a file twice. Downloads go into
 * a hidden part file that gets its final name only after it is complete and flushed.
 */
#include "camera_device_gphoto.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/raw_extensions.hpp"
#include "common/utf8.hpp"
#include "paths.hpp"

namespace camlink {

// One mutex for the whole process, created on first use, which the language makes thread-safe.
// connect() holds it while libgphoto2 loads its port list, as each device has a worker thread of
// its own.
std::mutex& driverLoadMutex() {
    static std::mutex m;
    return m;
}

// Vendor 0x12, product 0x345 and serial "A7" give "usb-0012-0345-A7". Even two full 8-digit
// numbers need 23 bytes with the terminator, so the buffer is large enough.
std::string persistentIdFor(std::uint32_t vendor, std::uint32_t product, const std::string& serial) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "usb-%04x-%04x-", vendor, product);
    return buf + serial;
}

namespace {

bool isRawExtension(const std::string& name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // can hold. "IMG.CR2" is looked up as "cr2".
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return common::rawExtensions().count(ext) != 0;
}

// The root folder already ends in a slash, so "/" and "a.jpg" give "/a.jpg", not "//a.jpg". The
// results are the keys of known_, so code that tests or fills that set must build its paths here.
std::string joinCameraPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// There is one target per worker, so a later start replaces the earlier target, and the same id,
// 1, serves for each operation.
unsigned progressStart(GPContext*, float target, const char*, void* data) {
    auto* w = static_cast<Worker*>(data);
    w->progressTarget = target;
    return 1;
}

void progressUpdate(GPContext*, unsigned, float current, void* data) {
    auto* w = static_cast<Worker*>(data);
    // The callback is set only while fetchInto runs a download that wants progress; progress of
    // other operations is ignored.
    if (w->progress) w->progress(current, w->progressTarget);
}

void progressStop(GPContext*, unsigned, void*) {}

void contextError(GPContext*, const char* text, void* data) {
    // The latest message replaces the one before, so callers clear lastError before an operation
    // whose error they want to describe.
    static_cast<Worker*>(data)->lastError = text ? text : "";
}

}  // namespace

void GphotoDevice::startWorker(std::function<void()> announce) {
    // The thread's function holds both the device and the worker, so neither can go away while
    // run() is working; this is why jobs may capture a plain this. The device must already be
    // owned by a shared_ptr, so this cannot be called from its constructor.
    auto self = std::static_pointer_cast<GphotoDevice>(shared_from_this());
    auto worker = worker_;
    worker->thread = std::thread([self, worker, announce] { self->run(*worker, announce); });
}

void GphotoDevice::requestOpenSession() {
    auto self = weakSelf();
    // A job has two functions: the first does the work, the second answers for a job still queued
    // when the worker stops. This one posts the failure to the event thread, where the device and
    // its delegate are looked up again, as either may be gone by then.
    worker_->enqueue({[this, self] { openSession(self); },
                      [this, self](const std::string& err) {
                          loop_.post([self, err] {
                              if (auto s = self.lock())
                                  if (auto d = s->delegate()) d->didOpenSession(s, err);
                          });
                      }});
}

void GphotoDevice::requestCloseSession() {
    auto self = weakSelf();
    // Nothing has to be answered if this job is dropped, as run() releases the camera itself when
    // it ends.
    worker_->enqueue({[this, self] { closeSession(self); }, nullptr});
}

void GphotoDevice::requestTakePicture() {
    auto self = weakSelf();
    worker_->enqueue({[this, self] { takePicture(self); }, nullptr});
}

void GphotoDevice::requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                                       CameraDelegate* downloadDelegate) {
    // The posted work carries the loop, the file and the delegate rather than the device. The
    // delegate is a plain pointer, so it must stay valid until the outcome has been delivered.
    EventLoop* loop = &loop_;
    auto outcome = [loop, file, downloadDelegate](std::optional<std::string> error) {
        loop->post([file, downloadDelegate, error] { downloadDelegate->didDownloadFile(file, error); });
    };
    auto progress = [loop, file, downloadDelegate](std::uint64_t done, std::uint64_t total) {
        loop->post(
            [file, downloadDelegate, done, total] { downloadDelegate->didReceiveDownloadProgress(file, done, total); });
    };
    worker_->enqueue({[this, file, options, outcome, progress] {
                          std::string path = joinPath(options.downloadsDirectory, options.saveAsFilename);
                          // Overwriting is off, and passing a progress function also tells
                          // fetchInto not to try numbered names, so a taken name is reported as an
                          // error.
                          auto result = fetchInto(file, path, false, progress);
                          outcome(result.second);
                      },
                      [outcome](const std::string& err) { outcome(err); }});
}

void GphotoDevice::requestThumbnailData(const CameraItemRef& file, ThumbnailCompletion completion) {
    worker_->enqueue({[this, file, completion] {
                          // Without a connection, for example after the session was closed, the
                          // request is answered at once.
                          if (!worker_->camera) {
                              completion(std::nullopt, std::string(kDisconnected));
                              return;
                          }
                          CameraFile* cf = nullptr;
                          gp_file_new(&cf);
                          worker_->lastError.clear();
                          int r = gp_camera_file_get(worker_->camera, file->folder.c_str(), file->platformName.c_str(),
                                                     GP_FILE_TYPE_PREVIEW, cf, worker_->context);
                          if (r < GP_OK) {
                              gp_file_unref(cf);
                              completion(std::nullopt, worker_->describe(r));
                              return;
                          }
                          const char* data = nullptr;
                          unsigned long size = 0;
                          gp_file_get_data_and_size(cf, &data, &size);
                          // The data belongs to the camera file object, so it is copied before
                          // that object is released. A null pointer gives an empty string.
                          std::string bytes(data ? data : "", data ? size : 0);
                          gp_file_unref(cf);
                          completion(std::move(bytes), std::nullopt);
                      },
                      [completion](const std::string& err) { completion(std::nullopt, err); }});
}

void GphotoDevice::requestImportDownload(const CameraItemRef& file, const DownloadOptions& options,
                                         ImportCompletion completion) {
    worker_->enqueue({[this, file, options, completion] {
                          std::string path = joinPath(options.downloadsDirectory, options.saveAsFilename);
                          // Without a progress function fetchInto may choose a numbered name, so
                          // the completion gets the path it returns, not the one asked for.
                          auto result = fetchInto(file, path, options.overwrite, nullptr);
                          if (result.second) completion(std::nullopt, result.second);
                          else completion(result.first, std::nullopt);
                      },
                      [completion](const std::string& err) { completion(std::nullopt, err); }});
}

// Runs the worker thread from first connection to release of the camera. Each round takes at most
// one job and looks for new files only if the queue was empty and a session is open.
void GphotoDevice::run(Worker& w, const std::function<void()>& announce) {
    w.context = gp_context_new();
    gp_context_set_progress_funcs(w.context, progressStart, progressUpdate, progressStop, &w);
    gp_context_set_error_func(w.context, contextError, &w);
    // The camera's identity comes from its own serial number where it gives
    // one, which only a connection can read: connect before the camera is
    // reported. A camera that cannot be reached is still reported, under
    // its USB identity; its session then fails to open.
    if (!connect()) {
        // connect() returns an error or nothing, so this branch is the successful one. The
        // properties can be written here directly because the device has not been announced yet.
        std::string serial = common::utf8::repairPerByte(readSerial());
        if (!serial.empty()) {
            props_.serialNumber = serial;
            props_.persistentId = persistentIdFor(static_cast<std::uint32_t>(props_.usbVendorId),
                                                  static_cast<std::uint32_t>(props_.usbProductId), serial);
        }
    }
    bool stopping;
    {
        std::lock_guard lock(w.mutex);
        stopping = w.stopping;
    }
    // A device whose worker was already told to stop is not announced at all.
    if (!stopping) announce();
    auto lastRelist = std::chrono::steady_clock::now();
    for (;;) {
        Worker::Job job;
        bool idle = false;
        {
            std::unique_lock lock(w.mutex);
            // With no session the worker sleeps until it is woken, and with one but no event
            // support until the next listing is due. With event support it does not sleep here,
            // since waitForEvent does the waiting. An early wake-up is harmless: the round finds
            // nothing to do and starts again.
            if (w.jobs.empty() && !w.stopping) {
                if (!sessionOpen_) w.wake.wait(lock);
                else if (!eventsSupported_) w.wake.wait_until(lock, lastRelist + relistInterval_);
            }
            // Stopping is tested before the queue, so jobs still waiting are abandoned below
            // instead of being run.
            if (w.stopping) break;
            if (!w.jobs.empty()) {
                job = std::move(w.jobs.front());
                w.jobs.pop_front();
            } else {
                idle = sessionOpen_;
            }
        }
        if (job.run) {
            job.run();
        } else if (idle) {
            if (eventsSupported_) {
                waitForEvent();
            } else if (std::chrono::steady_clock::now() >= lastRelist + relistInterval_) {
                relist();
                // Taken after the listing, so a slow camera still gets the full interval before
                // the next one.
                lastRelist = std::chrono::steady_clock::now();
            }
        }
    }
    std::deque<Worker::Job> rest;
    {
        std::lock_guard lock(w.mutex);
        // The queue is emptied under the mutex but the abandon functions run without it, so they
        // can take as long as they need and do not block a thread that wants to queue something.
        rest.swap(w.jobs);
    }
    for (auto& job : rest)
        if (job.abandon) job.abandon(kDisconnected);
    // The camera is released before the context that its exit call still uses.
    if (w.camera) {
        gp_camera_exit(w.camera, w.context);
        gp_camera_unref(w.camera);
        w.camera = nullptr;
    }
    gp_context_unref(w.context);
    w.context = nullptr;
}

// Returns nothing on success, also when a connection already exists. A first attempt that failed
// in run() is therefore repeated when a session is opened, while one that succeeded is reused.
std::optional<std::string> GphotoDevice::connect() {
    Worker& w = *worker_;
    if (w.camera) return std::nullopt;
    w.lastError.clear();
    std::optional<std::string> error;
    Camera* camera = nullptr;
    {
        // The lock ends before gp_camera_init, so one slow camera does not hold up the port
        // listing for another.
        std::lock_guard lock(driverLoadMutex());
        GPPortInfoList* ports = nullptr;
        gp_port_info_list_new(&ports);
        int r = gp_port_info_list_load(ports);
        // A negative index carries the error code of whichever of the two calls failed.
        int index = r < GP_OK ? r : gp_port_info_list_lookup_path(ports, portPath_.c_str());
        if (index < GP_OK) {
            error = w.describe(index);
        } else {
            GPPortInfo info;
            gp_port_info_list_get_info(ports, index, &info);
            gp_camera_new(&camera);
            gp_camera_set_abilities(camera, abilities_);
            gp_camera_set_port_info(camera, info);
        }
        gp_port_info_list_free(ports);
    }
    if (!error) {
        int r = gp_camera_init(camera, w.context);
        if (r < GP_OK) {
            error = w.describe(r);
            // The failed camera object is released and w.camera stays null, which is how the jobs
            // recognise that there is no connection.
            gp_camera_unref(camera);
            camera = nullptr;
        }
    }
    if (error) return error;
    w.camera = camera;
    // Each new connection tries events again, even if the one before had to fall back to listing.
    eventsSupported_ = true;
    return std::nullopt;
}

void GphotoDevice::openSession(const std::weak_ptr<GphotoDevice>& self) {
    if (sessionOpen_) return;
    if (auto error = connect()) {
        onEventThread(self, [error](GphotoDevice& d) {
            if (auto del = d.delegate()) del->didOpenSession(d.shared_from_this(), error);
        });
        return;
    }
    // sessionOpen_ belongs to the worker and controls its idle polling; props_.hasOpenSession is
    // the counterpart that the event thread sets and reads.
    sessionOpen_ = true;
    // The camera's own serial number is the one it reports.
    std::string serial = common::utf8::repairPerByte(readSerial());
    // Success is reported before the files are listed, as the listing can take long on a full
    // card. Readiness follows as a second report with the complete list.
    onEventThread(self, [serial](GphotoDevice& d) {
        d.props_.hasOpenSession = true;
        if (!serial.empty()) d.props_.serialNumber = serial;
        if (auto del = d.delegate()) del->didOpenSession(d.shared_from_this(), std::nullopt);
    });
    std::vector<CameraItemRef> items;
    // A new session starts from nothing; makeItem fills the set again during the listing, so
    // events and later listings report only files that are not in it.
    known_.clear();
    listFolder("/", items);
    onEventThread(self, [items](GphotoDevice& d) {
        // The list is discarded if the session is no longer marked open when this runs.
        if (!d.props_.hasOpenSession) return;
        d.props_.mediaFiles = items;
        if (auto del = d.delegate()) del->didBecomeReadyWithCompleteContentCatalog(d.shared_from_this());
    });
}

// Needs a connected camera. It tries the setting first and then searches the driver's summary
// text, and it returns an empty string when neither gives a serial number.
std::string GphotoDevice::readSerial() {
    Worker& w = *worker_;
    // PTP cameras give the serial number of their device information as a
    // setting, read from what the session already holds.
    CameraWidget* widget = nullptr;
    if (gp_camera_get_single_config(w.camera, "serialnumber", &widget, w.context) >= GP_OK) {
        const char* value = nullptr;
        std::string serial;
        // The value points into the widget, so it is copied before the widget is freed.
        if (gp_widget_get_value(widget, &value) >= GP_OK && value) serial = value;
        gp_widget_free(widget);
        while (!serial.empty() && serial.back() == ' ') serial.pop_back();
        if (!serial.empty()) return serial;
    }
    CameraText text;
    if (gp_camera_get_summary(w.camera, &text, w.context) < GP_OK) return "";
    // The rest of the line after this label is taken without surrounding spaces: "Serial Number:
    // 123 " gives "123".
    const char* key = "Serial Number:";
    const char* at = std::strstr(text.text, key);
    if (!at) return "";
    at += std::strlen(key);
    while (*at == ' ' || *at == '\t') ++at;
    std::string serial;
    while (*at && *at != '\n' && *at != '\r') serial += *at++;
    while (!serial.empty() && serial.back() == ' ') serial.pop_back();
    return serial;
}

void GphotoDevice::closeSession(const std::weak_ptr<GphotoDevice>& self) {
    Worker& w = *worker_;
    if (!w.camera) return;
    // Cleared on the worker at once, so run() stops looking for new files and sleeps until the
    // next job.
    sessionOpen_ = false;
    gp_camera_exit(w.camera, w.context);
    gp_camera_unref(w.camera);
    w.camera = nullptr;
    onEventThread(self, [](GphotoDevice& d) {
        d.props_.hasOpenSession = false;
        if (auto del = d.delegate()) del->didCloseSession(d.shared_from_this());
    });
}

void GphotoDevice::takePicture(const std::weak_ptr<GphotoDevice>& self) {
    Worker& w = *worker_;
    if (!w.camera) return;
    int r = gp_camera_trigger_capture(w.camera, w.context);
    // Only a driver without trigger support goes on to the blocking capture, which names the new
    // file itself and so needs no event.
    if (r != GP_ERROR_NOT_SUPPORTED) return;  // the file arrives as an event
    CameraFilePath path;
    if (gp_camera_capture(w.camera, GP_CAPTURE_IMAGE, &path, w.context) < GP_OK) return;
    if (auto item = makeItem(path.folder, path.name)) publishAdded(self, {item});
}

CameraItemRef GphotoDevice::makeItem(const std::string& folder, const std::string& name) {
    Worker& w = *worker_;
    // Recorded before the camera is asked for details, so the file counts as reported even if that
    // query fails, and a later event for the same path is skipped.
    known_.insert(joinCameraPath(folder, name));
    auto item = std::make_shared<CameraItem>();
    item->name = common::utf8::repairPerByte(name);
    item->folder = folder;
    // The camera's own bytes are kept for calls into the library; the name above is the repaired
    // UTF-8 form and may no longer match the file on the camera.
    item->platformName = name;
    item->isRaw = isRawExtension(name);
    CameraFileInfo info;
    // Starts with no field marked as valid. Each value below is used only if the driver set its
    // bit; otherwise the item keeps its default.
    std::memset(&info, 0, sizeof info);
    if (gp_camera_file_get_info(w.camera, folder.c_str(), name.c_str(), &info, w.context) >= GP_OK) {
        if (info.file.fields & GP_FILE_INFO_SIZE) item->fileSize = static_cast<std::int64_t>(info.file.size);
        if (info.file.fields & GP_FILE_INFO_WIDTH) item->width = info.file.width;
        if (info.file.fields & GP_FILE_INFO_HEIGHT) item->height = info.file.height;
        if ((info.file.fields & GP_FILE_INFO_MTIME) && info.file.mtime != 0)
            item->fileModificationDate = static_cast<double>(info.file.mtime);
        // The type can only add to the result of the extension test: it marks a file as raw but
        // does not clear a mark already set.
        if (info.file.fields & GP_FILE_INFO_TYPE) {
            std::string type = info.file.type;
            if (type.find("raw") != std::string::npos || type.find("x-nikon") != std::string::npos ||
                type.find("x-canon") != std::string::npos)
                item->isRaw = true;
        }
    }
    return item;
}

void GphotoDevice::listFolder(const std::string& folder, std::vector<CameraItemRef>& out) {
    std::vector<std::pair<std::string, std::string>> found;
    // The names of the whole tree are gathered before makeItem asks for the details of each file.
    collectNames(folder, found, 0);
    for (const auto& [f, name] : found)
        if (auto item = makeItem(f, name)) out.push_back(item);
}

void GphotoDevice::relist() {
    Worker& w = *worker_;
    // libgphoto2 keeps folder listings in memory; without this reset it could return the old names
    // and new files would be missed.
    gp_filesystem_reset(w.camera->fs);
    std::vector<std::pair<std::string, std::string>> found;
    collectNames("/", found, 0);
    std::vector<CameraItemRef> added;
    for (const auto& [folder, name] : found)
        if (!known_.count(joinCameraPath(folder, name)))
            if (auto item = makeItem(folder, name)) added.push_back(item);
    if (!added.empty()) publishAdded(weakSelf(), added);
}

void GphotoDevice::collectNames(const std::string& folder, std::vector<std::pair<std::string, std::string>>& out,
                                int depth) {
    Worker& w = *worker_;
    // Stops the recursion on a folder tree that is extremely deep or leads back into itself. The
    // starting folder is depth 0, so folders up to 32 levels below it are read.
    if (depth > 32) return;
    CameraList* list = nullptr;
    gp_list_new(&list);
    // A folder whose files cannot be listed adds none, but its subfolders are still tried.
    if (gp_camera_folder_list_files(w.camera, folder.c_str(), list, w.context) >= GP_OK) {
        for (int i = 0; i < gp_list_count(list); ++i) {
            const char* n = nullptr;
            gp_list_get_name(list, i, &n);
            if (n) out.emplace_back(folder, n);
        }
    }
    // The same list is used for the folders next, so the file names must be removed from it first.
    gp_list_reset(list);
    // The names are copied out so that the list can be freed before the recursion, rather than one
    // list staying allocated for each level.
    std::vector<std::string> folders;
    if (gp_camera_folder_list_folders(w.camera, folder.c_str(), list, w.context) >= GP_OK) {
        for (int i = 0; i < gp_list_count(list); ++i) {
            const char* n = nullptr;
            gp_list_get_name(list, i, &n);
            if (n) folders.emplace_back(n);
        }
    }
    gp_list_free(list);
    for (const auto& f : folders) collectNames(joinCameraPath(folder, f), out, depth + 1);
}

constexpr int kEventWaitMs = 20;

void GphotoDevice::waitForEvent() {
    Worker& w = *worker_;
    CameraEventType type = GP_EVENT_UNKNOWN;
    // The library allocates the event's data and the caller owns it, so it is freed for unused
    // event types too; freeing null is allowed.
    void* data = nullptr;
    // libgphoto2 cannot be woken out of this wait, so a queued request (a
    // download, a capture) waits for it to end: keep it short. The driver
    // polls the camera at its own pace inside the wait, so a short wait does
    // not poll more often (an idle bridge costs the same processor time).
    int r = gp_camera_wait_for_event(w.camera, kEventWaitMs, &type, &data, w.context);
    if (r == GP_ERROR_NOT_SUPPORTED) {
        // From here on run() lists the camera at intervals instead, until connect() makes a new
        // connection.
        eventsSupported_ = false;
        return;
    }
    if (r < GP_OK) {
        // A camera that fails at once (unplugged, until the platform
        // notices) is asked again after a pause, not in a busy loop; a
        // request wakes the worker earlier.
        std::free(data);
        std::unique_lock lock(w.mutex);
        w.wake.wait_for(lock, std::chrono::milliseconds(100), [&w] { return w.stopping || !w.jobs.empty(); });
        return;
    }
    if (r >= GP_OK && type == GP_EVENT_FILE_ADDED && data) {
        auto* path = static_cast<CameraFilePath*>(data);
        // A file that a listing or a blocking capture has already reported can also arrive as an
        // event, and is skipped here.
        if (!known_.count(joinCameraPath(path->folder, path->name)))
            if (auto item = makeItem(path->folder, path->name)) publishAdded(weakSelf(), {item});
    }
    std::free(data);
}

void GphotoDevice::publishAdded(const std::weak_ptr<GphotoDevice>& self, std::vector<CameraItemRef> items) {
    onEventThread(self, [items](GphotoDevice& d) {
        // The list may not exist yet when a file arrives. The items are appended before the
        // delegate is called, so it finds them in the device's properties.
        if (!d.props_.mediaFiles) d.props_.mediaFiles.emplace();
        for (const auto& i : items) d.props_.mediaFiles->push_back(i);
        if (auto del = d.delegate()) del->didAddItems(d.shared_from_this(), items);
    });
}

namespace {

// Where the camera's bytes go while they arrive: a file of ours, so that a
// failed write is seen with the system's reason. Drivers may ignore the
// result of a write (the Directory Browse driver does, so a full disk would
// leave a short copy reported as received); the first failure is kept, and
// nothing more is written after it.
struct DownloadSink {
    // Stays -1 until a part file is open, and is set back to -1 before fetchInto closes it.
    int fd = -1;
    // Counts the bytes that really reached the file; fetchInto compares it with the size the
    // camera reported.
    std::uint64_t written = 0;
    // The errno of the first failed write, or 0 while all is well.
    int error = 0;
};

// Writes the whole block even if the system takes it in pieces: of 10,000 bytes with 4,096
// accepted, the next round offers the remaining 5,904. An interrupted call is repeated.
int writeToSink(void* priv, unsigned char* data, uint64_t* len) {
    auto* sink = static_cast<DownloadSink*>(priv);
    if (sink->error != 0) return GP_ERROR_IO_WRITE;
    uint64_t done = 0;
    while (done < *len) {
        ssize_t n = ::write(sink->fd, data + done, static_cast<std::size_t>(*len - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so it is recorded as EIO; treating it as a
            // failure also keeps the loop from running forever.
            sink->error = n < 0 ? errno : EIO;
            *len = done;
            sink->written += done;
            return GP_ERROR_IO_WRITE;
        }
        done += static_cast<uint64_t>(n);
    }
    sink->written += done;
    return GP_OK;
}

int sinkSize(void* priv, uint64_t* size) {
    *size = static_cast<DownloadSink*>(priv)->written;
    return GP_OK;
}

// The part file is opened for writing only, so the library cannot read the data back.
int readFromSink(void*, unsigned char*, uint64_t*) { return GP_ERROR_NOT_SUPPORTED; }

// A hidden name beside `path`, created empty: hidden entries are never taken
// for a received file, so a download cut off (the process killed) leaves no
// file that looks whole.
int createPartFile(const std::string& path, std::string& part) {
    // The folder keeps its slash, so the part file lies in the same folder as the target and can
    // later be renamed or linked without crossing file systems. "/in/a.jpg" gives a name like
    // "/in/.a.jpg.part-123-0".
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Atomic because the workers of several cameras can create files at once; the process id in
    // the name separates it from other processes.
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        part = folder + "." + name + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // O_EXCL makes the call fail on an existing name instead of reusing that file. Only then
        // is the next number tried; on another error the caller gets -1 and finds the reason in
        // errno.
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Gives the finished file its name without replacing another file (unless
// `overwrite`): EEXIST when the name is taken.
int placeFile(const std::string& part, const std::string& target, bool overwrite) {
    // Returns 0 or the errno. A rename within a file system swaps the name in one step, so readers
    // see either the old file or the finished one.
    if (overwrite) return ::rename(part.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // These two codes mean that the flag or the call is not supported; other errors, EEXIST among
    // them, are final and go to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that flag: a hard link fails as well on a taken name.
    if (::link(part.c_str(), target.c_str()) != 0) return errno;
    ::unlink(part.c_str());
    return 0;
}

// Flushes the folder entry, because syncing a file does not by itself guarantee that its new name
// survives a power loss. A path without a slash means the current folder, and "/a.jpg" means the
// root.
void syncFolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    try {
        common::syncDirectory(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
    } catch (const std::system_error&) {
        // The name is in place either way; the file's own bytes were flushed.
    }
}

}  // namespace

// Returns the path the file ended up at, or an empty path and a description. The order is fixed:
// receive, flush, close, check the length, and only then give the name, so a failure up to that
// point leaves nothing under the target name.
std::pair<std::string, std::optional<std::string>> GphotoDevice::fetchInto(
    const CameraItemRef& file, const std::string& path, bool overwrite,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    Worker& w = *worker_;
    if (!w.camera) return {"", std::string(kDisconnected)};
    std::string part;
    DownloadSink sink;
    sink.fd = createPartFile(path, part);
    if (sink.fd < 0) return {"", std::string(std::strerror(errno))};
    // Closes the part file if it is still open and removes it. The description is built from errno
    // before this runs, so the close and unlink here cannot change the reason reported.
    auto fail = [&](const std::string& description) -> std::pair<std::string, std::optional<std::string>> {
        if (sink.fd >= 0) ::close(sink.fd);
        ::unlink(part.c_str());
        return {"", description};
    };

    CameraFileHandler handler{sinkSize, readFromSink, writeToSink};
    CameraFile* cf = nullptr;
    if (gp_file_new_from_handler(&cf, &handler, &sink) < GP_OK) return fail("Could not create the camera file buffer.");
    // A negative size is treated as 0, which stands for an unknown size in the length check below.
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(file->fileSize, 0));
    if (progress) {
        // Turns the driver's own units into bytes: with size 1000, a current value of 25 out of 50
        // reports 500. A target of zero or less is skipped because it would be the divisor, and
        // values past the target are held at the full size.
        w.progress = [&progress, size](float current, float target) {
            if (target <= 0) return;
            double fraction = std::min(1.0, static_cast<double>(current) / static_cast<double>(target));
            progress(static_cast<std::uint64_t>(std::llround(fraction * static_cast<double>(size))), size);
        };
    }
    w.lastError.clear();
    int r = gp_camera_file_get(w.camera, file->folder.c_str(), file->platformName.c_str(), GP_FILE_TYPE_NORMAL, cf,
                               w.context);
    // The function refers to the caller's progress object, so it must not stay behind after this
    // download.
    w.progress = nullptr;
    gp_file_unref(cf);

    // The system's reason wins over the driver's own account of it.
    if (sink.error != 0) return fail(std::strerror(sink.error));
    if (r < GP_OK) return fail(w.describe(r));
    // Only bytes on storage count as received: a delayed write error shows here.
    if (::fsync(sink.fd) != 0) return fail(std::strerror(errno));
    const int fd = sink.fd;
    // Cleared before the close, so that fail does not close the same number a second time; by then
    // it could belong to a file opened by another thread.
    sink.fd = -1;
    if (::close(fd) != 0) return fail(std::strerror(errno));
    // Catches a transfer that the driver calls complete although bytes are missing or surplus.
    // Without a known size there is nothing to compare.
    if (file->fileSize > 0 && sink.written != size)
        return fail("The camera sent " + std::to_string(sink.written) + " of the file's " + std::to_string(size) +
                    " bytes.");

    // An existing file is never replaced: an import takes a numbered name,
    // a tether download (which names a file of its own) fails.
    std::string target = path;
    int placed = placeFile(part, target, overwrite);
    // A missing progress function marks an import. "/in/a.jpg" is tried as "/in/a-1.jpg", then
    // "/in/a-2.jpg", up to 9999; each attempt claims the name itself, so another program cannot
    // take it between a test and the rename.
    for (int n = 1; placed == EEXIST && !progress && n < 10000; ++n) {
        auto slash = path.find_last_of('/');
        auto dot = path.find_last_of('.');
        // A dot in a folder name or at the start of the file name does not begin an extension, so
        // the number goes at the end: "/in.x/a" gives "/in.x/a-1" and "/in/.cfg" gives
        // "/in/.cfg-1". Without a slash, npos + 2 wraps to 1, so only a leading dot is excluded.
        if (dot == std::string::npos || dot < slash + 2) dot = path.size();
        target = path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
        placed = placeFile(part, target, overwrite);
    }
    if (placed != 0) return fail(std::strerror(placed));
    syncFolderOf(target);
    return {target, std::nullopt};
}

}  // namespace camlink
