/*
 * Answers from script_ and records settings, date and frames in log_. canApplySettings must run
 * before createFrame and append, which size their rows from log_.settings. Only a successful
 * append advances next_, against which the waiting and frame-creation failures are tested.
 */
#include "video_writer_fake.hpp"

namespace duoreel {

void FakeVideoWriter::setCreationDate(const std::string& isoText) { log_.creationDate = isoText; }

bool FakeVideoWriter::canApplySettings(const EncoderSettings& settings) {
    log_.settings = settings;
    return script_.canApply;
}

bool FakeVideoWriter::addVideoInput(const EncoderSettings&) { return script_.canAddInput; }

bool FakeVideoWriter::startWriting() {
    if (!script_.startOk) {
        status_ = WriterStatus::failed;
        error_ = script_.startError;
        return false;
    }
    status_ = WriterStatus::writing;
    return true;
}

bool FakeVideoWriter::hasFramePool() { return script_.hasPool; }

bool FakeVideoWriter::isReadyForMoreMediaData() {
    // A polling caller gets two false answers here: the first call turns writing into other, the
    // second turns other into failed and sets error_. The status has to be read after a false
    // answer to tell waiting from failure.
    if (next_ == script_.failWhileWaitingAt) {
        // Not ready once, then failed.
        if (status_ == WriterStatus::writing) {
            status_ = WriterStatus::other;
            return false;
        }
        status_ = WriterStatus::failed;
        error_ = script_.waitError;
        return false;
    }
    return status_ == WriterStatus::writing;
}

WriterStatus FakeVideoWriter::status() { return status_; }

std::optional<WriterError> FakeVideoWriter::error() { return error_; }

FrameRequestResult FakeVideoWriter::createFrame() {
    FrameRequestResult r;
    if (next_ == script_.noFrameAt) {
        r.status = script_.noFrameStatus;
        return r;
    }
    const std::ptrdiff_t stride = log_.settings.width * 4 + 16;  // padded rows, like a real pool
    memory_.assign(static_cast<size_t>(stride) * log_.settings.height, 0xEE);
    ++log_.buffersOut;
    // A frame with a null base still counts as lent, so buffersOut falls back only once it is
    // released.
    r.frame = FrameBuffer{0, next_ == script_.nullMemoryAt ? nullptr : memory_.data(), stride};
    return r;
}

void FakeVideoWriter::releaseFrame(const FrameBuffer&) { --log_.buffersOut; }

bool FakeVideoWriter::append(const FrameBuffer& frame, std::int64_t index) {
    // Released first so that a scripted failure gives the buffer back too.
    releaseFrame(frame);
    if (index == script_.appendFailsAt) {
        status_ = WriterStatus::failed;
        error_ = script_.appendError;
        return false;
    }
    std::vector<std::uint8_t> packed;
    packed.reserve(static_cast<size_t>(log_.settings.width) * 4 * log_.settings.height);
    for (int y = 0; y < log_.settings.height; ++y) {
        // Stepping by bytesPerRow skips the padding: at width 2 a row spans 24 bytes, of which 8
        // are copied.
        const std::uint8_t* row = frame.base + y * frame.bytesPerRow;
        packed.insert(packed.end(), row, row + log_.settings.width * 4);
    }
    log_.frames.push_back(std::move(packed));
    log_.appended.push_back(index);
    ++next_;
    return true;
}

void FakeVideoWriter::finish() {
    if (!script_.finishOk) {
        status_ = WriterStatus::failed;
        error_ = script_.finishError;
        return;
    }
    status_ = WriterStatus::completed;
}

}  // namespace duoreel
