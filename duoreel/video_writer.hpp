// The video writer behind a small interface: H.264 into an MPEG-4 file with
// one creation-date item, fed from a small pool of B, G, R, A frame buffers.
// The calls follow the life of a writer: create, describe, start, append,
// finish; the encoder logic owns every message that a failed call leads to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace duoreel {

struct EncoderSettings {
    int width = 0;
    int height = 0;
    std::int64_t averageBitRate = 0;
    int maxKeyFrameInterval = 30;
    bool allowFrameReordering = false;
    int timescale = 30;  // frame i is presented at i / timescale
};

// A frame buffer lent by the writer's pool. `base` is null when its memory
// could not be mapped.
struct FrameBuffer {
    int slot = -1;
    std::uint8_t* base = nullptr;
    std::ptrdiff_t bytesPerRow = 0;
};

struct BorrowedFrame {
    std::optional<FrameBuffer> frame;
    int status = 0;  // the platform's status when no frame came back
};

struct WriterError {
    std::string description;      // short, readable
    std::string fullDescription;  // with the failing call and its code
};

enum class WriterState { idle, writing, failed, completed };

class VideoWriter {
  public:
    virtual ~VideoWriter() = default;
    virtual void setCreationDate(const std::string& isoText) = 0;
    virtual bool openEncoder(const EncoderSettings& settings) = 0;
    virtual bool addVideoStream(const EncoderSettings& settings) = 0;
    virtual bool startFile() = 0;
    virtual bool hasFrameBuffers() = 0;
    virtual WriterState state() = 0;
    virtual std::optional<WriterError> error() = 0;
    virtual BorrowedFrame borrowFrame() = 0;
    // Returns the buffer to the pool without appending it.
    virtual void returnFrame(const FrameBuffer& frame) = 0;
    // Encodes the buffer as frame `index` (time index / timescale) and returns
    // it to the pool.
    virtual bool append(const FrameBuffer& frame, std::int64_t index) = 0;
    // Flushes the encoder and closes the file; state() is then completed or failed.
    virtual void finish() = 0;
};

// The writer's own failure to be created (for instance a missing folder); the
// text is the whole line printed.
class WriterCreationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Creates the MPEG-4 file at `path`; throws WriterCreationError.
std::unique_ptr<VideoWriter> createVideoWriter(const std::string& path);

// The creation-date text stored in a finished file, if any.
std::optional<std::string> readCreationDate(const std::string& path);

// The metadata key under which the creation date is stored.
inline constexpr const char* kCreationDateKey = "com.apple.quicktime.creationdate";

}  // namespace duoreel
