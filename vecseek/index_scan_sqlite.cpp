#include "index_scan.hpp"

#include "utf8_text.hpp"

#include "common/io.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace vecseek {

namespace {

constexpr const char* kStatement = "SELECT photo_id,path_hint,source_id,embedding FROM visual_embeddings";
constexpr const char* kSmallPageCache = "PRAGMA cache_size=32";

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

    ~SqliteIndexScan() override {
        if (stmt) sqlite3_finalize(stmt);
        if (db) sqlite3_close(db);
    }
    Step step() override {
        const int rc = sqlite3_step(stmt);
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
    std::string errorMessage() override { return stringFromUtf8(db ? sqlite3_errmsg(db) : ""); }
};

}  // namespace

std::unique_ptr<IndexScan> openIndexScan(const std::string& path, std::string& error) {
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
