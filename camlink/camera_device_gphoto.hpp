// One camera driven through libgphoto2: a worker thread of its own alone
// touches the camera's libgphoto2 Camera and context, runs the bridge's
// requests one after another, waits for the camera's events in between (or
// lists a camera without events again now and then), and hands every result
// to the bridge as a task on the event thread.
#pragma once

#include <gphoto2/gphoto2.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera_platform.hpp"
#include "event_loop.hpp"

namespace camlink {

inline constexpr const char* kDisconnected = "The camera was disconnected.";

// libgphoto2 loads its drivers and port libraries through libltdl, whose
// state is global: loading is serialised across threads.
std::mutex& driverLoadMutex();

// The persistent identity of a USB camera with a serial number: hex vendor
// and product ids and the serial, as in usb-04b0-0437-3012345.
std::string persistentIdFor(std::uint32_t vendor, std::uint32_t product, const std::string& serial);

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

class GphotoDevice : public CameraDevice {
  public:
    GphotoDevice(EventLoop& loop, const CameraAbilities& abilities, std::string portPath,
                 std::chrono::milliseconds relistInterval)
        : loop_(loop), abilities_(abilities), portPath_(std::move(portPath)), relistInterval_(relistInterval),
          worker_(std::make_shared<Worker>()) {}

    DeviceProperties& mutableProperties() { return props_; }

    // The thread keeps its device alive until it ends; the platform keeps
    // the worker (and joins its thread) until the platform ends. The thread
    // first connects to the camera to learn its identity, then calls
    // `announce` unless the camera was stopped meanwhile.
    void startWorker(std::function<void()> announce);

    std::shared_ptr<Worker> worker() const { return worker_; }

    void requestOpenSession() override;

    void requestCloseSession() override;

    void requestTakePicture() override;

    void requestDownloadFile(const CameraItemRef& file, const DownloadOptions& options,
                             CameraDelegate* downloadDelegate) override;

    void requestThumbnailData(const CameraItemRef& file, ThumbnailCompletion completion) override;

    void requestImportDownload(const CameraItemRef& file, const DownloadOptions& options,
                               ImportCompletion completion) override;

  private:
    std::weak_ptr<GphotoDevice> weakSelf() { return std::static_pointer_cast<GphotoDevice>(shared_from_this()); }

    template <typename F>
    void onEventThread(const std::weak_ptr<GphotoDevice>& self, F f) {
        loop_.post([self, f] {
            if (auto s = self.lock()) f(*s);
        });
    }

    void run(Worker& w, const std::function<void()>& announce);

    // Connects libgphoto2 to the camera unless it is connected; the
    // failure's description otherwise.
    std::optional<std::string> connect();

    void openSession(const std::weak_ptr<GphotoDevice>& self);

    std::string readSerial();

    void closeSession(const std::weak_ptr<GphotoDevice>& self);

    void takePicture(const std::weak_ptr<GphotoDevice>& self);

    CameraItemRef makeItem(const std::string& folder, const std::string& name);

    void listFolder(const std::string& folder, std::vector<CameraItemRef>& out);

    // Drivers without events (such as a folder camera) are listed again now
    // and then; files not seen before count as added.
    void relist();

    void collectNames(const std::string& folder, std::vector<std::pair<std::string, std::string>>& out, int depth);

    void waitForEvent();

    void publishAdded(const std::weak_ptr<GphotoDevice>& self, std::vector<CameraItemRef> items);

    // Writes the camera file to a hidden file beside `path`, flushes it,
    // checks its size against the camera's and only then gives it its name
    // (never replacing a file: when `path` exists and overwrite is off, an
    // import takes a numbered name). A failure removes the partial file.
    // Returns the path written, or the failure's description.
    std::pair<std::string, std::optional<std::string>> fetchInto(
        const CameraItemRef& file, const std::string& path, bool overwrite,
        const std::function<void(std::uint64_t, std::uint64_t)>& progress);

    EventLoop& loop_;
    CameraAbilities abilities_;
    std::string portPath_;
    std::chrono::milliseconds relistInterval_;
    std::shared_ptr<Worker> worker_;
    // Worker-thread only.
    bool eventsSupported_ = true;
    bool sessionOpen_ = false;
    std::set<std::string> known_;
};

}  // namespace camlink
