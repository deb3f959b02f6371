// A VideoWriter double that keeps frames in memory and fails at a chosen step,
// so every message of the encoder can be reached without a broken encoder.
#pragma once

#include <vector>

#include "video_writer.hpp"

namespace duoreel {

struct VideoWriterScript {
    bool encoderOpens = true;
    bool streamAdds = true;
    bool fileStarts = true;
    std::optional<WriterError> startError;
    bool hasBuffers = true;
    std::int64_t noFrameAt = -1;
    int noFrameStatus = 0;
    std::int64_t nullMemoryAt = -1;
    std::int64_t appendFailsAt = -1;
    std::optional<WriterError> appendError;
    bool finishOk = true;
    std::optional<WriterError> finishError;
};

struct VideoWriterLog {
    std::string creationDate;
    EncoderSettings settings;
    std::vector<std::int64_t> appended;
    std::vector<std::vector<std::uint8_t>> frames;  // B, G, R, A rows packed
    int buffersOut = 0;                             // lent and not yet returned
};

class VideoWriterDouble : public VideoWriter {
  public:
    VideoWriterDouble(VideoWriterScript script, VideoWriterLog& log) : script_(std::move(script)), log_(log) {}

    void setCreationDate(const std::string& isoText) override;
    bool openEncoder(const EncoderSettings& settings) override;
    bool addVideoStream(const EncoderSettings& settings) override;
    bool startFile() override;
    bool hasFrameBuffers() override;
    WriterState state() override;
    std::optional<WriterError> error() override;
    BorrowedFrame borrowFrame() override;
    void returnFrame(const FrameBuffer& frame) override;
    bool append(const FrameBuffer& frame, std::int64_t index) override;
    void finish() override;

  private:
    VideoWriterScript script_;
    VideoWriterLog& log_;
    WriterState state_ = WriterState::idle;
    std::optional<WriterError> error_;
    std::int64_t next_ = 0;  // index of the next frame to be appended
    std::vector<std::uint8_t> memory_;
};

}  // namespace duoreel
