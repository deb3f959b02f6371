/*
 * Maps files read-only and keeps a fault on a vanished page from ending the process. Each open
 * MappedFile owns a slot in a global table, where map publishes the address range and close
 * withdraws it. The SIGBUS handler looks the faulting address up in that table, puts zero pages
 * there and marks the slot lost; intact later reads that mark and compares the file's size and
 * time. The table is shared by all threads without a lock, so the order of its stores matters.
 */
#include "common/mapped_file.hpp"

#include "common/io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

namespace common {

namespace {

// The handler reads this table while any thread may be adding or removing
// an entry, so it holds only lock-free atomics. An entry is live while its
// `begin` is non-zero.
struct Guarded {
    // Claims the slot for one owner. It is separate from begin because a slot is owned before its
    // range is known, and an empty file never gets a range.
    std::atomic<bool> taken{false};
    std::atomic<std::uintptr_t> begin{0};
    // One past the last byte of the last mapped page, not of the file.
    std::atomic<std::uintptr_t> end{0};
    std::atomic<int> lost{0};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

constexpr int kMaxMappings = 256;
Guarded g_guarded[kMaxMappings];
// Filled when the guard is installed; faults outside the table are passed on to it.
struct sigaction g_previousSigbus;
std::uintptr_t g_pageSize = 4096;  // read before the handler is installed: sysconf is not signal-safe

// Runs in signal context on the faulting thread, so it keeps to atomics and a few system calls: no
// locks, no allocation.
void onSigbus(int sig, siginfo_t* info, void* context) {
    if (info) {
        const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (auto& g : g_guarded) {
            const std::uintptr_t begin = g.begin.load(std::memory_order_acquire);
            if (begin == 0 || at < begin) continue;
            const std::uintptr_t end = g.end.load(std::memory_order_acquire);
            if (at >= end) continue;
            // The file lost this page and, as a rule, every later one: zeros
            // over the rest of the mapping take one fault instead of one per
            // page. The access that faulted is then re-run over zeros.
            const int savedErrno = errno;  // the interrupted code may be about to read it
            // MAP_FIXED needs a page boundary. With 4096-byte pages, a fault 5000 bytes into a
            // mapping replaces everything from offset 4096 to the end; earlier pages keep the
            // file's data.
            const std::uintptr_t page = at & ~(g_pageSize - 1);
            const bool replaced = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
            errno = savedErrno;
            if (replaced) {
                g.lost.store(1, std::memory_order_release);
                return;
            }
            break;
        }
    }
    // The flag tells which of the two handler members is the valid one.
    if (g_previousSigbus.sa_flags & SA_SIGINFO) {
        if (g_previousSigbus.sa_sigaction) {
            g_previousSigbus.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previousSigbus.sa_handler != SIG_DFL && g_previousSigbus.sa_handler != SIG_IGN) {
        g_previousSigbus.sa_handler(sig);
        return;
    }
    // Default action: returning re-runs the access, which now ends the process.
    ::signal(SIGBUS, SIG_DFL);
}

bool installGuard() {
    // The static initialiser runs once even when threads race, so the handler is not installed
    // twice and g_previousSigbus cannot end up pointing at onSigbus itself.
    static const bool installed = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page > 0) g_pageSize = static_cast<std::uintptr_t>(page);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = onSigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGBUS, &sa, &g_previousSigbus) == 0;
    }();
    return installed;
}

int takeSlot() {
    for (int i = 0; i < kMaxMappings; ++i) {
        bool expected = false;
        // The exchange succeeds for one thread only, so two threads cannot take the same slot.
        if (g_guarded[i].taken.compare_exchange_strong(expected, true)) return i;
    }
    return -1;
}

void releaseSlot(int i) {
    // begin goes first, so the handler stops matching the slot before the rest is cleared. taken
    // goes last: freed earlier, the slot could get a new owner whose fresh values these stores
    // would wipe.
    g_guarded[i].begin.store(0, std::memory_order_release);
    g_guarded[i].end.store(0, std::memory_order_release);
    g_guarded[i].lost.store(0, std::memory_order_release);
    g_guarded[i].taken.store(false, std::memory_order_release);
}

std::int64_t mtimeOf(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

MappedFile MappedFile::open(const std::string& path, int& error) {
    if (!isCarriablePath(path)) {
        error = EINVAL;
        return {};
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return {};
    }
    // map keeps a duplicate, so this descriptor can be closed whether or not mapping succeeded.
    MappedFile f = map(fd, error);
    ::close(fd);
    return f;
}

MappedFile MappedFile::map(int fd, int& error) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return {};
    }
    if (S_ISDIR(st.st_mode)) {
        error = EISDIR;
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
        return {};
    }
    if (!installGuard()) {
        error = errno ? errno : EINVAL;
        return {};
    }
    MappedFile f;
    f.fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (f.fd_ < 0) {
        error = errno;
        return {};
    }
    f.slot_ = takeSlot();
    if (f.slot_ < 0) {
        error = ENFILE;
        f.close();
        return {};
    }
    f.size_ = static_cast<std::size_t>(st.st_size);
    f.mtimeNs_ = mtimeOf(st);
    // mmap refuses a length of zero, so an empty file stays open with null data and no guarded
    // range; intact still works through fd_.
    if (f.size_ > 0) {
        void* m = ::mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE, f.fd_, 0);
        if (m == MAP_FAILED) {
            // Read before close, whose own calls may change errno.
            error = errno;
            f.close();
            return {};
        }
        f.data_ = static_cast<const std::uint8_t*>(m);
        // Rounded up to whole pages, the unit the kernel maps: 5000 bytes with 4096-byte pages
        // give 8192.
        f.mapped_ = (f.size_ + g_pageSize - 1) & ~(g_pageSize - 1);
        Guarded& g = g_guarded[f.slot_];
        g.lost.store(0, std::memory_order_release);
        g.end.store(reinterpret_cast<std::uintptr_t>(m) + f.mapped_, std::memory_order_release);
        // begin makes the entry live, so it is stored last: a handler that sees it also sees the
        // matching end and the cleared lost.
        g.begin.store(reinterpret_cast<std::uintptr_t>(m), std::memory_order_release);
    }
    error = 0;
    return f;
}

MappedFile::~MappedFile() { close(); }

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)), slot_(std::exchange(other.slot_, -1)),
      fd_(std::exchange(other.fd_, -1)), mtimeNs_(std::exchange(other.mtimeNs_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // Gives up the current slot, mapping and descriptor before they are overwritten; the
        // self-assignment check keeps this from closing the very mapping being moved.
        close();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
        slot_ = std::exchange(other.slot_, -1);
        fd_ = std::exchange(other.fd_, -1);
        mtimeNs_ = std::exchange(other.mtimeNs_, 0);
    }
    return *this;
}

void MappedFile::willNeed() const {
    if (data_) ::madvise(const_cast<std::uint8_t*>(data_), size_, MADV_WILLNEED);
}

bool MappedFile::intact() const {
    if (slot_ < 0) return false;
    // Checked apart from fstat, because a file cut short and then restored could match in size
    // again while zeros were already read.
    if (g_guarded[slot_].lost.load(std::memory_order_acquire)) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    return static_cast<std::size_t>(st.st_size) == size_ && mtimeOf(st) == mtimeNs_;
}

void MappedFile::close() {
    // Out of the table before unmapping: a fault at a freed address is no
    // longer ours to absorb.
    if (slot_ >= 0) releaseSlot(slot_);
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), mapped_);
    if (fd_ >= 0) ::close(fd_);
    // Back to the closed state, so a second close, or the destructor after it, does nothing.
    data_ = nullptr;
    size_ = mapped_ = 0;
    slot_ = fd_ = -1;
    mtimeNs_ = 0;
}

}  // namespace common
