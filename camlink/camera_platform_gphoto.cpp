/*
 * Finds cameras through libgphoto2 and announces their arrival and departure to a delegate on the
 * event loop. One browser thread compares the USB devices in sysfs with the cameras it already
 * knows, once at startup and then after each udev notice or rescan interval. Each new camera gets
 * a device object with its own worker, and delegate calls are posted to the loop instead of being
 * made on the browser thread. Stopping joins the browser, while the workers are joined only on
 * destruction.
 */
#include "camera_platform_gphoto.hpp"

#include <fcntl.h>
#include <gphoto2/gphoto2.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "camera_device_gphoto.hpp"
#include "common/utf8.hpp"
#include "usb_presence.hpp"

namespace camlink {

// State shared by the owner's thread and the browser thread. Apart from the atomic flag and the
// worker list, the scan state belongs to the browser thread and is used without a lock.
struct GphotoPlatform::Impl {
    EventLoop& loop;
    GphotoOptions options;
    CameraDelegate* delegate = nullptr;
    std::thread browser;
    std::atomic<bool> stopping{false};
    // Stays at -1 when no pipe could be made. poll() ignores negative descriptors, so stopping
    // then takes effect only when the current wait ends.
    int wakePipe[2] = {-1, -1};
    std::mutex devicesMutex;
    std::map<std::string, std::shared_ptr<GphotoDevice>> devices;  // browser thread
    // Guarded by devicesMutex. Workers of departed cameras stay here too, because scan() only
    // stops them and the destructor does the joining.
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
        // The monitor is already receiving, so a camera plugged in during this first scan leaves a
        // notice queued for the poll below.
        scan();
        while (!stopping) {
            pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {monitor ? udev_monitor_get_fd(monitor) : -1, POLLIN, 0}};
            int n = ::poll(fds, 2, static_cast<int>(options.rescanInterval.count()));
            if (stopping) break;
            // The notice is only a wake-up; its content is dropped and scan() rereads sysfs. One
            // is taken per pass, and any left over make the next poll return at once.
            if (n > 0 && (fds[1].revents & POLLIN))
                if (udev_device* dev = udev_monitor_receive_device(monitor)) udev_device_unref(dev);
            scan();
        }
        if (monitor) udev_monitor_unref(monitor);
        if (u) udev_unref(u);
        gp_abilities_list_free(abilities);
        gp_context_unref(context);
    }

    // An empty result makes scan() pass over the camera, so a model the loaded drivers don't know
    // is never announced.
    std::optional<CameraAbilities> abilitiesFor(const char* model) {
        int i = gp_abilities_list_lookup_model(abilities, model);
        if (i < GP_OK) return std::nullopt;
        CameraAbilities a;
        if (gp_abilities_list_get_abilities(abilities, i, &a) < GP_OK) return std::nullopt;
        return a;
    }

    // Rebuilds usbCameras by matching libgphoto2's port names to sysfs bus and device numbers. For
    // example, "usb:001,007" parses to bus 1, device 7, and is stored under the sysfs name of the
    // entry with those numbers. Ports without both numbers are skipped.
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
                        if (d.busnum == bus && d.devnum == dev) usbCameras[d.sysfsName] = {model, port};
                }
            }
            gp_list_free(list);
        }
        gp_port_info_list_free(ports);
    }

    void scan() {
        // An unreadable sysfs counts as no devices, so every known camera is then reported gone.
        auto sysfs = readSysfsUsbDevices(options.sysfsRoot).value_or(std::vector<SysfsUsbDevice>{});
        std::set<std::string> names;
        for (const auto& d : sysfs)
            names.insert(d.sysfsName + "|" + std::to_string(d.busnum) + "," + std::to_string(d.devnum));
        // Detection is repeated only when the set of devices changed. The bus and device numbers
        // are part of each entry, so a replug at the same port counts as a change.
        if (options.detectUsbCameras && names != lastSysfs) detectUsb(sysfs);
        lastSysfs = names;

        std::map<std::string, std::pair<CameraAbilities, std::string>> wanted;  // key -> abilities, port
        // Points into sysfs, which must stay unmodified until the end of this scan.
        std::map<std::string, const SysfsUsbDevice*> where;
        auto find = [&sysfs](const std::string& name) -> const SysfsUsbDevice* {
            for (const auto& d : sysfs)
                if (d.sysfsName == name) return &d;
            return nullptr;
        };
        // A folder camera is present only while its sysfs device is, so plugging that device in or
        // out also makes the folder camera come and go.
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
            // A replug that changes the device number from 7 to 9 turns "usb|1-4|7" into
            // "usb|1-4|9", so one scan sees a departure and an arrival.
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
            // The captured pointer keeps the device alive until the delegate has been told,
            // although the map has already dropped it.
            loop.post([dev, del] { del->cameraDisconnected(dev); });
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
            if (!serial.empty()) p.persistentId = persistentIdFor(d->vendor, d->product, serial);
            // Either operation allows taking pictures, but only trigger capture adds the shutter
            // release capability: a camera with image capture alone gets one entry, one with
            // trigger capture gets both.
            if (ap.first.operations & (GP_OPERATION_CAPTURE_IMAGE | GP_OPERATION_TRIGGER_CAPTURE))
                p.capabilities.push_back(kCanTakePicture);
            if (ap.first.operations & GP_OPERATION_TRIGGER_CAPTURE)
                p.capabilities.push_back(kCanTakePictureUsingShutterReleaseOnCamera);
            CameraDelegate* del = delegate;
            EventLoop* events = &loop;
            // The properties are filled in before the worker starts, so they are complete when
            // cameraConnected reaches the loop.
            dev->startWorker([events, dev, del] { events->post([dev, del] { del->cameraConnected(dev); }); });
            {
                std::lock_guard lock(devicesMutex);
                workers.push_back(dev->worker());
            }
            devices[key] = dev;
        }
    }
};

GphotoPlatform::GphotoPlatform(EventLoop& loop, GphotoOptions options)
    : impl_(std::make_unique<Impl>(loop, std::move(options))) {}

// The browser must end first, since it may still add workers. The list is then copied so that
// stopping and joining happen without holding the lock.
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

// Does nothing while already started, keeping the first delegate. The delegate is held by pointer
// and must outlive the calls posted to the loop.
void GphotoPlatform::start(CameraDelegate& delegate) {
    if (impl_->browser.joinable()) return;
    impl_->delegate = &delegate;
    if (::pipe2(impl_->wakePipe, O_CLOEXEC) != 0) impl_->wakePipe[0] = impl_->wakePipe[1] = -1;
    impl_->stopping = false;
    impl_->browser = std::thread([this] { impl_->browse(); });
}

void GphotoPlatform::stop() {
    if (!impl_->browser.joinable()) return;
    // Set before the wake-up byte is written, so the browser sees it as soon as poll returns.
    impl_->stopping = true;
    if (impl_->wakePipe[1] >= 0) {
        char c = 1;
        (void)!::write(impl_->wakePipe[1], &c, 1);
    }
    // Joined before the pipe is closed, because the browser polls its read end.
    impl_->browser.join();
    for (int& fd : impl_->wakePipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Reads sysfs directly, so it needs neither a started browser nor its lock.
std::optional<std::vector<TetherUSBIdentity>> GphotoPlatform::usbDevices() {
    return sysfsUsbIdentities(impl_->options.sysfsRoot);
}

}  // namespace camlink
