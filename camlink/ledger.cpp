#include "ledger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/atomic_file.hpp"
#include "common/json_writer.hpp"
#include "common/time_uuid.hpp"
#include "paths.hpp"

namespace camlink {

std::string tetherOriginalName(const std::optional<std::string>& cameraFileName) {
    // A camera names files, not places: never let its name reach outside
    // the session folder or hold a byte a path cannot.
    if (!cameraFileName) return "capture.dat";
    return lastPathComponent(*cameraFileName).value_or("capture.dat");
}

TetherTransfer TetherTransfer::make(const std::string& sessionId, const std::string& cameraId,
                                    const std::string& cameraName, const std::string& startedAt,
                                    const std::string& directory, const std::string& originalName) {
    TetherTransfer t;
    t.transferId = common::newUUID();
    t.sessionId = sessionId;
    t.cameraId = cameraId;
    t.cameraName = cameraName;
    t.startedAt = startedAt;
    t.directory = directory;
    t.originalName = originalName;
    t.temporaryName = ".QTR-TETHER-" + t.transferId + "-" + originalName + ".qtr-transfer";
    t.state = "downloading";
    return t;
}

std::string TetherTransfer::temporaryPath() const { return joinPath(directory, temporaryName); }

std::string TetherTransfer::receiptPath() const { return joinPath(directory, ".QTR-TETHER-" + transferId + ".json"); }

std::string TetherTransfer::receiptJson() const {
    nlohmann::ordered_json j;
    j["transferId"] = transferId;
    j["sessionId"] = sessionId;
    j["cameraId"] = cameraId;
    j["cameraName"] = cameraName;
    j["startedAt"] = startedAt;
    j["directory"] = directory;
    j["originalName"] = originalName;
    j["temporaryName"] = temporaryName;
    j["state"] = state;
    return common::writeJson(j, common::kEscapedSlashes);
}

std::optional<FileError> TetherTransfer::persist() const {
    try {
        // Written to a temporary file, flushed, renamed into place and the
        // folder flushed: a reader (or a crash) sees the old or the new
        // receipt whole, never a mixture and never an unflushed "completed".
        common::writeFileAtomically(receiptPath(), receiptJson());
    } catch (const std::system_error& e) {
        return FileError{e.code().message()};
    } catch (const std::exception& e) {
        return FileError{e.what()};
    }
    return std::nullopt;
}

std::optional<TetherTransfer> TetherTransferLedger::transfer(const Key& key) const {
    auto it = pending_.find(key);
    if (it == pending_.end()) return std::nullopt;
    return it->second;
}

TetherTransferLedger::Completion TetherTransferLedger::complete(const Key& key) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return {};
    TetherTransfer& t = it->second;
    // The received file must be on storage before its receipt may say so.
    // Opened without creating: a file the platform never wrote is a failure.
    int fd = ::open(t.temporaryPath().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return {std::nullopt, FileError{std::strerror(errno)}};
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return {std::nullopt, FileError{std::strerror(e)}};
    }
    if (::close(fd) != 0) return {std::nullopt, FileError{std::strerror(errno)}};
    TetherTransfer done = t;
    done.state = "completed";
    if (auto err = done.persist()) return {std::nullopt, err};
    pending_.erase(it);
    return {done, std::nullopt};
}

std::optional<TetherTransfer> TetherTransferLedger::fail(const Key& key) {
    auto it = pending_.find(key);
    if (it == pending_.end()) return std::nullopt;
    TetherTransfer t = std::move(it->second);
    pending_.erase(it);
    t.state = "interrupted";
    (void)t.persist();
    return t;
}

}  // namespace camlink
