#include "index_scan.hpp"

#include "utf8_text.hpp"

#include "common/io.hpp"

#include <sqlite3.h>

#include <cstring>

namespace vecseek {

namespace {

constexpr const char* kStatement = "SELECT photo_id,path_hint,source_id,embedding FROM visual_embeddings";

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
    std::string text(int column) override {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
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
    return scan;
}

}  // namespace vecseek
