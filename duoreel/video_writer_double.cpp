/*
 * Plays a writer from script_ and records what it is given in log_, encoding nothing. openEncoder
 * must come before borrowFrame and append, because both take the frame size from log_.settings. A
 * scripted failure in startFile, append or finish sets the failed state and copies that step's
 * error.
 */
#include "video_writer_double.hpp"

namespace duoreel {

void VideoWriterDouble::setCreationDate(const std::string& isoText) { log_.creationDate = isoText; }

bool VideoWriterDouble::openEncoder(const EncoderSettings& settings) {
    log_.settings = settings;
    return script_.encoderOpens;
}

bool VideoWriterDouble::addVideoStream(const EncoderSettings&) { return script_.streamAdds; }

bool VideoWriterDouble::startFile() {
    if (!script_.fileStarts) {
        state_ = WriterState::failed;
        error_ = script_.startError;
        return false;
    }
    state_ = WriterState::writing;
    return true;
}

bool VideoWriterDouble::hasFrameBuffers() { return script_.hasBuffers; }

WriterState VideoWriterDouble::state() { return state_; }

std::optional<WriterError> VideoWriterDouble::error() { return error_; }

BorrowedFrame VideoWriterDouble::borrowFrame() {
    BorrowedFrame r;
    // Compared with the number of successful appends, not of borrows: a buffer returned unused
    // leaves next_ alone, so the next borrow meets the same check.
    if (next_ == script_.noFrameAt) {
        r.status = script_.noFrameStatus;
        return r;
    }
    const std::ptrdiff_t stride = log_.settings.width * 4 + 16;  // padded rows, like a real pool
    // One block serves every borrow and is refilled each time, so pixels left undrawn show up as
    // 0xEE instead of the previous frame's content.
    memory_.assign(static_cast<size_t>(stride) * log_.settings.height, 0xEE);
    ++log_.buffersOut;
    r.frame = FrameBuffer{0, next_ == script_.nullMemoryAt ? nullptr : memory_.data(), stride};
    return r;
}

void VideoWriterDouble::returnFrame(const FrameBuffer&) { --log_.buffersOut; }

bool VideoWriterDouble::append(const FrameBuffer& frame, std::int64_t index) {
    // Returned before the failure check, so buffersOut drops on both paths. The pixels stay
    // readable below because returnFrame only lowers the counter.
    returnFrame(frame);
    if (index == script_.appendFailsAt) {
        state_ = WriterState::failed;
        error_ = script_.appendError;
        return false;
    }
    std::vector<std::uint8_t> packed;
    packed.reserve(static_cast<size_t>(log_.settings.width) * 4 * log_.settings.height);
    for (int y = 0; y < log_.settings.height; ++y) {
        const std::uint8_t* row = frame.base + y * frame.bytesPerRow;
        packed.insert(packed.end(), row, row + log_.settings.width * 4);
    }
    log_.frames.push_back(std::move(packed));
    log_.appended.push_back(index);
    ++next_;
    return true;
}

void VideoWriterDouble::finish() {
    if (!script_.finishOk) {
        state_ = WriterState::failed;
        error_ = script_.finishError;
        return;
    }
    state_ = WriterState::completed;
}

}  // namespace duoreel
