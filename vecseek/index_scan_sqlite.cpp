#include "index_scan.hpp"

#include "utf8_text.hpp"

#include "common/io.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vecseek {

namespace {

constexpr const char* kStatement = "SELECT photo_id,path_hint,source_id,embedding FROM visual_embeddings";
constexpr const char* kSmallPageCache = "PRAGMA cache_size=32";

// Reading the file through SQLite's memory map spares the stepping thread a
// pread system call and a 4 KiB copy per page (bench/vecseek/bench.py mmap
// weighs it). SQLite caps the size at its compile-time maximum (2 GiB in
// Debian's build); pages beyond it are read as before.
constexpr const char* kMapTheFile = "PRAGMA mmap_size=1099511627776";

// A mapped file that shrinks under the mapping (another process truncating
// the index, a library drive unplugged) raises SIGBUS on the next touch
// instead of failing a read. While a scan is open on a thread, its SIGBUS
// maps a zero page over the lost one and marks the scan failed: SQLite and
// the ranking read zeros for the rest of that step, and the scan then
// reports an I/O error, whose results are dropped. A SIGBUS anywhere else
// keeps its usual effect.
thread_local int t_scansOpen = 0;
thread_local volatile std::sig_atomic_t t_mappedReadFailed = 0;
struct sigaction g_previousSigbus;
std::uintptr_t g_pageSize = 0;  // read before the handler is installed: sysconf is not signal-safe

void onSigbus(int sig, siginfo_t* info, void* context) {
    if (t_scansOpen > 0 && info && info->si_code == BUS_ADRERR) {
        const int savedErrno = errno;  // the interrupted code may be about to read it
        void* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(g_pageSize - 1));
        const bool replaced =
            ::mmap(at, g_pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
        errno = savedErrno;
        if (replaced) {
            t_mappedReadFailed = 1;
            return;
        }
    }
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

bool installSigbusGuard() {
    static bool installed = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0) return false;
        g_pageSize = static_cast<std::uintptr_t>(page);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = onSigbus;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGBUS, &sa, &g_previousSigbus) == 0;
    }();
    return installed;
}

// SQLite's unix VFS reads pages with pread. Once the process has a second
// thread (the ranking's scoring thread), glibc makes every pread a
// cancellation point: an atomic update of the thread's cancel state before
// and after each call, on the thread that bounds the search, a page at a
// time. No thread of this program is ever cancelled, so the VFS is given the
// bare system call instead.
ssize_t preadWithoutCancellation(int fd, void* buffer, std::size_t bytes, off_t offset) {
    return ::syscall(SYS_pread64, fd, buffer, bytes, offset);
}

void giveTheVfsPlainReads() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
        if (!vfs || vfs->iVersion < 3 || !vfs->xGetSystemCall || !vfs->xSetSystemCall) return;
        for (const char* name : {"pread", "pread64"})
            if (vfs->xGetSystemCall(vfs, name))
                vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(&preadWithoutCancellation));
    });
}

class SqliteIndexScan final : public IndexScan {
  public:
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;

    SqliteIndexScan() {
        if (t_scansOpen++ == 0) t_mappedReadFailed = 0;
    }
    ~SqliteIndexScan() override {
        if (stmt) sqlite3_finalize(stmt);
        if (db) sqlite3_close(db);
        if (--t_scansOpen == 0) t_mappedReadFailed = 0;
    }
    Step step() override {
        // Also catches a lost page read through the previous row's embedding.
        if (t_mappedReadFailed) return Step::Failed;
        const int rc = sqlite3_step(stmt);
        if (t_mappedReadFailed) return Step::Failed;
        if (rc == SQLITE_ROW) return Step::Row;
        return rc == SQLITE_DONE ? Step::Done : Step::Failed;
    }
    std::span<const std::uint8_t> embedding() override {
        const void* blob = sqlite3_column_blob(stmt, 3);
        const int n = sqlite3_column_bytes(stmt, 3);
        if (!blob || n <= 0) return {};
        return {static_cast<const std::uint8_t*>(blob), static_cast<std::size_t>(n)};
    }
    std::string_view text(int column) override {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        return t ? std::string_view(reinterpret_cast<const char*>(t)) : std::string_view();
    }
    std::string errorMessage() override {
        if (t_mappedReadFailed) return sqlite3_errstr(SQLITE_IOERR);
        return stringFromUtf8(db ? sqlite3_errmsg(db) : "");
    }
};

}  // namespace

std::unique_ptr<IndexScan> openIndexScan(const std::string& path, std::string& error, FileReads reads) {
    // SQLite would take the path only up to a NUL, and open another file.
    if (!common::isCarriablePath(path)) {
        error = sqlite3_errstr(SQLITE_CANTOPEN);
        return nullptr;
    }
    giveTheVfsPlainReads();
    auto scan = std::make_unique<SqliteIndexScan>();
    const int rc = sqlite3_open_v2(path.c_str(), &scan->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK || !scan->db) {
        error = scan->db ? scan->errorMessage() : std::string();
        if (error.empty()) error = "Could not open the Visual Search index.";
        return nullptr;  // the destructor closes the handle
    }
    sqlite3_busy_timeout(scan->db, 5000);
    // Without the guard the file is read as before. A failure here (a locked
    // or damaged file) shows again, with its message, when preparing.
    if (reads == FileReads::Mapped && installSigbusGuard())
        sqlite3_exec(scan->db, kMapTheFile, nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v2(scan->db, kStatement, -1, &scan->stmt, nullptr) != SQLITE_OK || !scan->stmt) {
        error = scan->errorMessage();
        return nullptr;
    }
    // The scan reads each page once and holds only a few at a time, so a
    // small page cache loses nothing, and its page buffers stay in the
    // processor's cache for the reads that fill them (SQLite's default
    // 2000 KiB cycles through buffers that have left it). Set after
    // preparing, when the schema is loaded: the pragma then does no I/O and
    // cannot wait a second time on a locked file.
    sqlite3_exec(scan->db, kSmallPageCache, nullptr, nullptr, nullptr);
    return scan;
}

}  // namespace vecseek
