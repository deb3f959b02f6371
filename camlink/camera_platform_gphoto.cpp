#include "camera_platform_gphoto.hpp"

#include <fcntl.h>
#include <gphoto2/gphoto2.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/raw_extensions.hpp"
#include "common/utf8.hpp"
#include "paths.hpp"
#include "usb_presence.hpp"

namespace camlink {

namespace {

// libgphoto2 loads its drivers and port libraries through libltdl, whose
// state is global: loading is serialised across threads.
std::mutex& driverLoadMutex() {
    static std::mutex m;
    return m;
}

const char* const kDisconnected = "The camera was disconnected.";

bool isRawExtension(const std::string& name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return common::rawExtensions().count(ext) != 0;
}

std::string joinCameraPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The work one camera's thread does, and the libgphoto2 objects only it
// touches.
struct Worker {
    struct Job {
        std::function<void()> run;
        std::function<void(const std::string&)> abandon;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread thread;

    // Worker-thread only.
    GPContext* context = nullptr;
    Camera* camera = nullptr;
    std::string lastError;
    std::function<void(float current, float target)> progress;
    float progressTarget = 0;

    void enqueue(Job job) {
        {
            std::lock_guard lock(mutex);
            if (!stopping) {
                jobs.push_back(std::move(job));
                wake.notify_one();
                return;
            }
        }
        if (job.abandon) job.abandon(kDisconnected);
    }

    void stop() {
        std::lock_guard lock(mutex);
        stopping = true;
        wake.notify_one();
    }

    std::string describe(int result) const {
        if (!lastError.empty()) return lastError;
        return gp_result_as_string(result);
    }
};

unsigned progressStart(GPContext*, float target, const char*, void* data) {
    auto* w = static_cast<Worker*>(data);
    w->progressTarget = target;
    return 1;
}

void progressUpdate(GPContext*, unsigned, float current, void* data) {
    auto* w = static_cast<Worker*>(data);
    if (w->progress) w->progress(current, w->progressTarget);
}

void progressStop(GPContext*, unsigned, void*) {}

void contextError(GPContext*, const char* text, void* data) {
    static_cast<Worker*>(data)->lastError = text ? text : "";
}

}  // namespace

class GphotoDevice : public CameraDevice {
  public:
    GphotoDevice(EventLoop& loop, const CameraAbilities& abilities, std::string portPath,
                 std::chrono::milliseconds relistInterval)
        : loop_(loop), abilities_(abilities), portPath_(std::move(portPath)), relistInterval_(relistInterval),
          worker_(std::make_shared<Worker>()) {}

    DeviceProperties& mutableProperties() { return props_; }

    // The thread keeps its device alive until it ends; the platform keeps
    // the worker (and joins its thread) until the platform ends.
    void startWorker() {
        auto self = std::static_pointer_cast<GphotoDevice>(shared_from_this());
        auto worker = worker_;
        worker->thread = std::thread([self, worker] { self->run(*worker); });
    }

    std::shared_ptr<Worker> worker() const { return worker_; }

    void requestOpenSession() override {
        auto self = weakSelf();
        worker_->enqueue({[this, self] { openSession(self); },
                          [this, self](const std::string& err) {
                              loop_.post([self, err] {
                                  if (auto s = self.lock())
                                      if (auto d = s->delegate()) d->didOpenSession(s, err);
                              });
                          }});
    }

    void requestCloseSession() override {
        auto self = weakSelf();
        worker_->enqueue({[this, self] { closeSession(self); }, nullptr});
    }

    void requestTakePicture() override {
        auto self = weakSelf();
        worker_->enqueue({[this, self] { takePicture(self); }, nullptr});
    }

    void requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                             CameraDelegate* downloadDelegate) override {
        EventLoop* loop = &loop_;
        auto outcome = [loop, file, downloadDelegate](std::optional<std::string> error) {
            loop->post([file, downloadDelegate, error] { downloadDelegate->didDownloadFile(file, error); });
        };
        auto progress = [loop, file, downloadDelegate](std::uint64_t done, std::uint64_t total) {
            loop->post([file, downloadDelegate, done, total] {
                downloadDelegate->didReceiveDownloadProgress(file, done, total);
            });
        };
        worker_->enqueue({[this, file, options, outcome, progress] {
                              std::string path = joinPath(options.downloadsDirectory, options.saveAsFilename);
                              auto result = fetchInto(file, path, false, progress);
                              outcome(result.second);
                          },
                          [outcome](const std::string& err) { outcome(err); }});
    }

    void requestThumbnailData(const CameraItemRef& file, ThumbnailCompletion completion) override {
        worker_->enqueue({[this, file, completion] {
                              if (!worker_->camera) {
                                  completion(std::nullopt, std::string(kDisconnected));
                                  return;
                              }
                              CameraFile* cf = nullptr;
                              gp_file_new(&cf);
                              worker_->lastError.clear();
                              int r = gp_camera_file_get(worker_->camera, file->folder.c_str(),
                                                         file->platformName.c_str(), GP_FILE_TYPE_PREVIEW, cf,
                                                         worker_->context);
                              if (r < GP_OK) {
                                  gp_file_unref(cf);
                                  completion(std::nullopt, worker_->describe(r));
                                  return;
                              }
                              const char* data = nullptr;
                              unsigned long size = 0;
                              gp_file_get_data_and_size(cf, &data, &size);
                              std::string bytes(data ? data : "", data ? size : 0);
                              gp_file_unref(cf);
                              completion(std::move(bytes), std::nullopt);
                          },
                          [completion](const std::string& err) { completion(std::nullopt, err); }});
    }

    void requestImportDownload(const CameraItemRef& file, const DownloadOptions& options,
                               ImportCompletion completion) override {
        worker_->enqueue({[this, file, options, completion] {
                              std::string path = joinPath(options.downloadsDirectory, options.saveAsFilename);
                              auto result = fetchInto(file, path, options.overwrite, nullptr);
                              if (result.second) completion(std::nullopt, result.second);
                              else completion(result.first, std::nullopt);
                          },
                          [completion](const std::string& err) { completion(std::nullopt, err); }});
    }

  private:
    std::weak_ptr<GphotoDevice> weakSelf() { return std::static_pointer_cast<GphotoDevice>(shared_from_this()); }

    template <typename F>
    void onEventThread(const std::weak_ptr<GphotoDevice>& self, F f) {
        loop_.post([self, f] {
            if (auto s = self.lock()) f(*s);
        });
    }

    void run(Worker& w) {
        w.context = gp_context_new();
        gp_context_set_progress_funcs(w.context, progressStart, progressUpdate, progressStop, &w);
        gp_context_set_error_func(w.context, contextError, &w);
        auto lastRelist = std::chrono::steady_clock::now();
        for (;;) {
            Worker::Job job;
            bool idle = false;
            {
                std::unique_lock lock(w.mutex);
                if (w.jobs.empty() && !w.stopping) {
                    if (!w.camera) w.wake.wait(lock);
                    else if (!eventsSupported_) w.wake.wait_until(lock, lastRelist + relistInterval_);
                }
                if (w.stopping) break;
                if (!w.jobs.empty()) {
                    job = std::move(w.jobs.front());
                    w.jobs.pop_front();
                } else {
                    idle = w.camera != nullptr;
                }
            }
            if (job.run) {
                job.run();
            } else if (idle) {
                if (eventsSupported_) {
                    waitForEvent();
                } else if (std::chrono::steady_clock::now() >= lastRelist + relistInterval_) {
                    relist();
                    lastRelist = std::chrono::steady_clock::now();
                }
            }
        }
        std::deque<Worker::Job> rest;
        {
            std::lock_guard lock(w.mutex);
            rest.swap(w.jobs);
        }
        for (auto& job : rest)
            if (job.abandon) job.abandon(kDisconnected);
        if (w.camera) {
            gp_camera_exit(w.camera, w.context);
            gp_camera_unref(w.camera);
            w.camera = nullptr;
        }
        gp_context_unref(w.context);
        w.context = nullptr;
    }

    void openSession(const std::weak_ptr<GphotoDevice>& self) {
        Worker& w = *worker_;
        if (w.camera) return;
        w.lastError.clear();
        std::optional<std::string> error;
        Camera* camera = nullptr;
        {
            std::lock_guard lock(driverLoadMutex());
            GPPortInfoList* ports = nullptr;
            gp_port_info_list_new(&ports);
            int r = gp_port_info_list_load(ports);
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
                gp_camera_unref(camera);
                camera = nullptr;
            }
        }
        if (error) {
            onEventThread(self, [error](GphotoDevice& d) {
                if (auto del = d.delegate()) del->didOpenSession(d.shared_from_this(), error);
            });
            return;
        }
        w.camera = camera;
        eventsSupported_ = true;
        std::string serial = readSerial();
        serial = common::utf8::repairPerByte(serial);
        onEventThread(self, [serial](GphotoDevice& d) {
            d.props_.hasOpenSession = true;
            if (!serial.empty() && (!d.props_.serialNumber || d.props_.serialNumber->empty()))
                d.props_.serialNumber = serial;
            if (auto del = d.delegate()) del->didOpenSession(d.shared_from_this(), std::nullopt);
        });
        std::vector<CameraItemRef> items;
        known_.clear();
        listFolder("/", items);
        onEventThread(self, [items](GphotoDevice& d) {
            if (!d.props_.hasOpenSession) return;
            d.props_.mediaFiles = items;
            if (auto del = d.delegate()) del->didBecomeReadyWithCompleteContentCatalog(d.shared_from_this());
        });
    }

    std::string readSerial() {
        Worker& w = *worker_;
        CameraText text;
        if (gp_camera_get_summary(w.camera, &text, w.context) < GP_OK) return "";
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

    void closeSession(const std::weak_ptr<GphotoDevice>& self) {
        Worker& w = *worker_;
        if (!w.camera) return;
        gp_camera_exit(w.camera, w.context);
        gp_camera_unref(w.camera);
        w.camera = nullptr;
        onEventThread(self, [](GphotoDevice& d) {
            d.props_.hasOpenSession = false;
            if (auto del = d.delegate()) del->didCloseSession(d.shared_from_this());
        });
    }

    void takePicture(const std::weak_ptr<GphotoDevice>& self) {
        Worker& w = *worker_;
        if (!w.camera) return;
        int r = gp_camera_trigger_capture(w.camera, w.context);
        if (r != GP_ERROR_NOT_SUPPORTED) return;  // the file arrives as an event
        CameraFilePath path;
        if (gp_camera_capture(w.camera, GP_CAPTURE_IMAGE, &path, w.context) < GP_OK) return;
        if (auto item = makeItem(path.folder, path.name)) publishAdded(self, {item});
    }

    CameraItemRef makeItem(const std::string& folder, const std::string& name) {
        Worker& w = *worker_;
        known_.insert(joinCameraPath(folder, name));
        auto item = std::make_shared<CameraItem>();
        item->name = common::utf8::repairPerByte(name);
        item->folder = folder;
        item->platformName = name;
        item->isRaw = isRawExtension(name);
        CameraFileInfo info;
        std::memset(&info, 0, sizeof info);
        if (gp_camera_file_get_info(w.camera, folder.c_str(), name.c_str(), &info, w.context) >= GP_OK) {
            if (info.file.fields & GP_FILE_INFO_SIZE) item->fileSize = static_cast<std::int64_t>(info.file.size);
            if (info.file.fields & GP_FILE_INFO_WIDTH) item->width = info.file.width;
            if (info.file.fields & GP_FILE_INFO_HEIGHT) item->height = info.file.height;
            if ((info.file.fields & GP_FILE_INFO_MTIME) && info.file.mtime != 0)
                item->fileModificationDate = static_cast<double>(info.file.mtime);
            if (info.file.fields & GP_FILE_INFO_TYPE) {
                std::string type = info.file.type;
                if (type.find("raw") != std::string::npos || type.find("x-nikon") != std::string::npos ||
                    type.find("x-canon") != std::string::npos)
                    item->isRaw = true;
            }
        }
        return item;
    }

    void listFolder(const std::string& folder, std::vector<CameraItemRef>& out) {
        std::vector<std::pair<std::string, std::string>> found;
        collectNames(folder, found, 0);
        for (const auto& [f, name] : found)
            if (auto item = makeItem(f, name)) out.push_back(item);
    }

    // Drivers without events (such as a folder camera) are listed again now
    // and then; files not seen before count as added.
    void relist() {
        Worker& w = *worker_;
        gp_filesystem_reset(w.camera->fs);
        std::vector<std::pair<std::string, std::string>> found;
        collectNames("/", found, 0);
        std::vector<CameraItemRef> added;
        for (const auto& [folder, name] : found)
            if (!known_.count(joinCameraPath(folder, name)))
                if (auto item = makeItem(folder, name)) added.push_back(item);
        if (!added.empty()) publishAdded(weakSelf(), added);
    }

    void collectNames(const std::string& folder, std::vector<std::pair<std::string, std::string>>& out, int depth) {
        Worker& w = *worker_;
        if (depth > 32) return;
        CameraList* list = nullptr;
        gp_list_new(&list);
        if (gp_camera_folder_list_files(w.camera, folder.c_str(), list, w.context) >= GP_OK) {
            for (int i = 0; i < gp_list_count(list); ++i) {
                const char* n = nullptr;
                gp_list_get_name(list, i, &n);
                if (n) out.emplace_back(folder, n);
            }
        }
        gp_list_reset(list);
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

    void waitForEvent() {
        Worker& w = *worker_;
        CameraEventType type = GP_EVENT_UNKNOWN;
        void* data = nullptr;
        int r = gp_camera_wait_for_event(w.camera, 100, &type, &data, w.context);
        if (r == GP_ERROR_NOT_SUPPORTED) {
            eventsSupported_ = false;
            return;
        }
        if (r >= GP_OK && type == GP_EVENT_FILE_ADDED && data) {
            auto* path = static_cast<CameraFilePath*>(data);
            if (!known_.count(joinCameraPath(path->folder, path->name)))
                if (auto item = makeItem(path->folder, path->name)) publishAdded(weakSelf(), {item});
        }
        std::free(data);
    }

    void publishAdded(const std::weak_ptr<GphotoDevice>& self, std::vector<CameraItemRef> items) {
        onEventThread(self, [items](GphotoDevice& d) {
            if (!d.props_.mediaFiles) d.props_.mediaFiles.emplace();
            for (const auto& i : items) d.props_.mediaFiles->push_back(i);
            if (auto del = d.delegate()) del->didAddItems(d.shared_from_this(), items);
        });
    }

    // Writes the camera file straight into `path` (never replacing a file:
    // when `path` exists and overwrite is off, a numbered name is used).
    // Returns the path written, or the failure's description.
    std::pair<std::string, std::optional<std::string>> fetchInto(
        const CameraItemRef& file, const std::string& path, bool overwrite,
        const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
        Worker& w = *worker_;
        if (!w.camera) return {"", std::string(kDisconnected)};
        std::string target = path;
        int fd = -1;
        for (int n = 1; n < 10000; ++n) {
            fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL), 0644);
            if (fd >= 0 || errno != EEXIST || progress) break;
            auto slash = path.find_last_of('/');
            auto dot = path.find_last_of('.');
            if (dot == std::string::npos || dot < slash + 2) dot = path.size();
            target = path.substr(0, dot) + "-" + std::to_string(n) + path.substr(dot);
        }
        if (fd < 0) return {"", std::string(std::strerror(errno))};
        CameraFile* cf = nullptr;
        if (gp_file_new_from_fd(&cf, fd) < GP_OK) {
            ::close(fd);
            return {"", std::string("Could not create the camera file buffer.")};
        }
        const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(file->fileSize, 0));
        if (progress) {
            w.progress = [&progress, size](float current, float target) {
                if (target <= 0) return;
                double fraction = std::min(1.0, static_cast<double>(current) / static_cast<double>(target));
                progress(static_cast<std::uint64_t>(std::llround(fraction * static_cast<double>(size))), size);
            };
        }
        w.lastError.clear();
        int r = gp_camera_file_get(w.camera, file->folder.c_str(), file->platformName.c_str(), GP_FILE_TYPE_NORMAL,
                                   cf, w.context);
        w.progress = nullptr;
        gp_file_unref(cf);  // closes the descriptor
        if (r < GP_OK) return {"", w.describe(r)};
        return {target, std::nullopt};
    }

    EventLoop& loop_;
    CameraAbilities abilities_;
    std::string portPath_;
    std::chrono::milliseconds relistInterval_;
    std::shared_ptr<Worker> worker_;
    // Worker-thread only.
    bool eventsSupported_ = true;
    std::set<std::string> known_;
};

struct GphotoPlatform::Impl {
    EventLoop& loop;
    GphotoOptions options;
    CameraDelegate* delegate = nullptr;
    std::thread browser;
    std::atomic<bool> stopping{false};
    int wakePipe[2] = {-1, -1};
    std::mutex devicesMutex;
    std::map<std::string, std::shared_ptr<GphotoDevice>> devices;  // browser thread
    std::vector<std::shared_ptr<Worker>> workers;
    CameraAbilitiesList* abilities = nullptr;
    GPContext* context = nullptr;
    std::set<std::string> lastSysfs;
    std::map<std::string, std::pair<std::string, std::string>> usbCameras;  // key -> (model, port)

    Impl(EventLoop& l, GphotoOptions o) : loop(l), options(std::move(o)) {}

    void browse() {
        context = gp_context_new();
        {
            std::lock_guard lock(driverLoadMutex());
            gp_abilities_list_new(&abilities);
            gp_abilities_list_load(abilities, context);
        }
        udev* u = udev_new();
        udev_monitor* monitor = nullptr;
        if (u) {
            // Without a udev daemon, the kernel's own notices are all there is.
            monitor = udev_monitor_new_from_netlink(u, ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel");
            if (monitor) {
                udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device");
                if (udev_monitor_enable_receiving(monitor) < 0) {
                    udev_monitor_unref(monitor);
                    monitor = nullptr;
                }
            }
        }
        scan();
        while (!stopping) {
            pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {monitor ? udev_monitor_get_fd(monitor) : -1, POLLIN, 0}};
            int n = ::poll(fds, 2, static_cast<int>(options.rescanInterval.count()));
            if (stopping) break;
            if (n > 0 && (fds[1].revents & POLLIN))
                if (udev_device* dev = udev_monitor_receive_device(monitor)) udev_device_unref(dev);
            scan();
        }
        if (monitor) udev_monitor_unref(monitor);
        if (u) udev_unref(u);
        gp_abilities_list_free(abilities);
        gp_context_unref(context);
    }

    std::optional<CameraAbilities> abilitiesFor(const char* model) {
        int i = gp_abilities_list_lookup_model(abilities, model);
        if (i < GP_OK) return std::nullopt;
        CameraAbilities a;
        if (gp_abilities_list_get_abilities(abilities, i, &a) < GP_OK) return std::nullopt;
        return a;
    }

    void detectUsb(const std::vector<SysfsUsbDevice>& sysfs) {
        usbCameras.clear();
        std::lock_guard lock(driverLoadMutex());
        GPPortInfoList* ports = nullptr;
        gp_port_info_list_new(&ports);
        if (gp_port_info_list_load(ports) >= GP_OK) {
            CameraList* list = nullptr;
            gp_list_new(&list);
            if (gp_abilities_list_detect(abilities, ports, list, context) >= GP_OK) {
                for (int i = 0; i < gp_list_count(list); ++i) {
                    const char *model = nullptr, *port = nullptr;
                    gp_list_get_name(list, i, &model);
                    gp_list_get_value(list, i, &port);
                    int bus = 0, dev = 0;
                    if (!model || !port || std::sscanf(port, "usb:%d,%d", &bus, &dev) != 2) continue;
                    for (const auto& d : sysfs)
                        if (d.busnum == bus && d.devnum == dev)
                            usbCameras[d.sysfsName] = {model, port};
                }
            }
            gp_list_free(list);
        }
        gp_port_info_list_free(ports);
    }

    void scan() {
        auto sysfs = readSysfsUsbDevices(options.sysfsRoot).value_or(std::vector<SysfsUsbDevice>{});
        std::set<std::string> names;
        for (const auto& d : sysfs)
            names.insert(d.sysfsName + "|" + std::to_string(d.busnum) + "," + std::to_string(d.devnum));
        if (options.detectUsbCameras && names != lastSysfs) detectUsb(sysfs);
        lastSysfs = names;

        std::map<std::string, std::pair<CameraAbilities, std::string>> wanted;  // key -> abilities, port
        std::map<std::string, const SysfsUsbDevice*> where;
        auto find = [&sysfs](const std::string& name) -> const SysfsUsbDevice* {
            for (const auto& d : sysfs)
                if (d.sysfsName == name) return &d;
            return nullptr;
        };
        for (const auto& fc : options.folderCameras) {
            const SysfsUsbDevice* d = find(fc.sysfsName);
            if (!d) continue;
            auto a = abilitiesFor("Directory Browse");
            if (!a) continue;
            std::string key = "folder|" + fc.folder + "|" + d->sysfsName + "|" + std::to_string(d->devnum);
            wanted[key] = {*a, "disk:" + fc.folder};
            where[key] = d;
        }
        for (const auto& [sysfsName, mp] : usbCameras) {
            const SysfsUsbDevice* d = find(sysfsName);
            if (!d) continue;
            auto a = abilitiesFor(mp.first.c_str());
            if (!a) continue;
            std::string key = "usb|" + sysfsName + "|" + std::to_string(d->devnum);
            wanted[key] = {*a, mp.second};
            where[key] = d;
        }
        // Gone first, then new, so a replug at the same place is a new device.
        std::vector<std::string> gone;
        for (const auto& [key, dev] : devices)
            if (!wanted.count(key)) gone.push_back(key);
        for (const auto& key : gone) {
            auto dev = devices[key];
            devices.erase(key);
            dev->worker()->stop();
            CameraDelegate* del = delegate;
            loop.post([dev, del] { del->deviceBrowserDidRemoveDevice(dev); });
        }
        for (const auto& [key, ap] : wanted) {
            if (devices.count(key)) continue;
            const SysfsUsbDevice* d = where[key];
            auto dev = std::make_shared<GphotoDevice>(loop, ap.first, ap.second, options.relistInterval);
            auto& p = dev->mutableProperties();
            p.name = common::utf8::repairPerByte(ap.first.model);
            p.productKind = std::string("Camera");
            p.transportType = std::string(kTransportUSB);
            p.usbLocationId = static_cast<std::int32_t>(d->location.value_or(0));
            p.usbVendorId = static_cast<std::int32_t>(d->vendor);
            p.usbProductId = static_cast<std::int32_t>(d->product);
            const std::string serial = common::utf8::repairPerByte(d->serial);
            p.serialNumber = serial;
            if (!serial.empty()) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "usb-%04x-%04x-", d->vendor, d->product);
                p.persistentId = buf + serial;
            }
            if (ap.first.operations & (GP_OPERATION_CAPTURE_IMAGE | GP_OPERATION_TRIGGER_CAPTURE))
                p.capabilities.push_back(kCanTakePicture);
            if (ap.first.operations & GP_OPERATION_TRIGGER_CAPTURE)
                p.capabilities.push_back(kCanTakePictureUsingShutterReleaseOnCamera);
            dev->startWorker();
            {
                std::lock_guard lock(devicesMutex);
                workers.push_back(dev->worker());
            }
            devices[key] = dev;
            CameraDelegate* del = delegate;
            loop.post([dev, del] { del->deviceBrowserDidAddDevice(dev); });
        }
    }
};

GphotoPlatform::GphotoPlatform(EventLoop& loop, GphotoOptions options)
    : impl_(std::make_unique<Impl>(loop, std::move(options))) {}

GphotoPlatform::~GphotoPlatform() {
    stop();
    std::vector<std::shared_ptr<Worker>> workers;
    {
        std::lock_guard lock(impl_->devicesMutex);
        workers = impl_->workers;
    }
    for (auto& w : workers) {
        w->stop();
        if (w->thread.joinable()) w->thread.join();
    }
}

void GphotoPlatform::start(CameraDelegate& delegate) {
    if (impl_->browser.joinable()) return;
    impl_->delegate = &delegate;
    if (::pipe2(impl_->wakePipe, O_CLOEXEC) != 0) impl_->wakePipe[0] = impl_->wakePipe[1] = -1;
    impl_->stopping = false;
    impl_->browser = std::thread([this] { impl_->browse(); });
}

void GphotoPlatform::stop() {
    if (!impl_->browser.joinable()) return;
    impl_->stopping = true;
    if (impl_->wakePipe[1] >= 0) {
        char c = 1;
        (void)!::write(impl_->wakePipe[1], &c, 1);
    }
    impl_->browser.join();
    for (int& fd : impl_->wakePipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

std::optional<std::vector<TetherUSBIdentity>> GphotoPlatform::usbDevices() {
    return sysfsUsbIdentities(impl_->options.sysfsRoot);
}

}  // namespace camlink
