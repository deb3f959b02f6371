// Tether transfers and the ledger of those not yet finished. Each transfer's
// receipt is flushed to storage before its file is asked for, and rewritten
// as "completed" only after the received file itself is on storage.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace camlink {

// A failed file-system step, carrying the system's description.
struct FileError {
    std::string description;
};

struct TetherTransfer {
    std::string transferId;
    std::string sessionId;
    std::string cameraId;
    std::string cameraName;
    std::string startedAt;
    std::string directory;
    std::string originalName;
    std::string temporaryName;
    std::string state;

    static TetherTransfer make(const std::string& sessionId, const std::string& cameraId, const std::string& cameraName,
                               const std::string& startedAt, const std::string& directory,
                               const std::string& originalName);

    std::string temporaryPath() const;
    std::string receiptPath() const;
    std::string receiptJson() const;
    // Atomic, durable replace of the receipt; nullopt on success.
    std::optional<FileError> persist() const;
};

// The name a camera file is received under: only its last path component,
// and "capture.dat" when that is empty or names a folder ("." or "..").
std::string tetherOriginalName(const std::optional<std::string>& cameraFileName);

class TetherTransferLedger {
  public:
    using Key = std::string;

    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }
    bool contains(const Key& key) const { return pending_.count(key) != 0; }
    void add(const Key& key, TetherTransfer transfer) { pending_[key] = std::move(transfer); }

    std::optional<TetherTransfer> transfer(const Key& key) const;

    struct Completion {
        std::optional<TetherTransfer> transfer;  // none when the key was not pending
        std::optional<FileError> error;          // the transfer then stays pending
    };
    Completion complete(const Key& key);
    std::optional<TetherTransfer> fail(const Key& key);

  private:
    std::map<Key, TetherTransfer> pending_;
};

}  // namespace camlink
