// FFmpeg behind VideoWriter: libx264 through libavcodec, the MP4 muxer of
// libavformat, and libswscale for the one colour conversion a frame needs
// (B, G, R, A to BT.709 limited-range YUV 4:2:0).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>
#include <string_view>

#include "common/io.hpp"
#include "video_writer.hpp"

namespace duoreel {

namespace {

std::string errorText(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// x264 reports a failed allocation on standard error by itself, past the
// log callback that libavcodec gives it, so its calls run with standard
// error pointed at a memory file: whatever it writes there is kept off the
// real standard error (duoreel writes nothing of its own meanwhile, and
// libavcodec's own log is quiet), and a failed allocation is recognised.
class EncoderStandardError {
  public:
    EncoderStandardError() {
        static const int capture = ::memfd_create("x264-messages", MFD_CLOEXEC);
        if (capture < 0) return;
        if (::ftruncate(capture, 0) != 0) return;
        saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (saved_ < 0) return;
        if (::dup2(capture, 2) < 0) {
            ::close(saved_);
            saved_ = -1;
            return;
        }
        capture_ = capture;
    }
    ~EncoderStandardError() { restore(); }
    EncoderStandardError(const EncoderStandardError&) = delete;
    EncoderStandardError& operator=(const EncoderStandardError&) = delete;

    // True when the encoder said that an allocation failed.
    bool reportedMemoryFailure() {
        restore();
        if (capture_ < 0) return false;
        char text[4096];
        const ssize_t n = ::pread(capture_, text, sizeof text, 0);
        if (n <= 0) return false;
        const std::string_view said(text, static_cast<std::size_t>(n));
        return said.find("malloc of size") != std::string_view::npos;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    int capture_ = -1;
};

// Enough for the encoder to take one frame while the next is drawn; with a
// synchronous encoder one buffer is back before the next is asked for.
constexpr int kPoolSize = 2;

class FfmpegVideoWriter : public VideoWriter {
  public:
    FfmpegVideoWriter(AVFormatContext* format) : format_(format) {}

    ~FfmpegVideoWriter() override {
        for (auto& buffer : pool_) av_free(buffer.memory);
        sws_freeContext(sws_);
        av_frame_free(&yuv_);
        av_packet_free(&packet_);
        {
            EncoderStandardError quiet;  // x264 prints its statistics as it closes
            avcodec_free_context(&codec_);
        }
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
        }
    }

    void setCreationDate(const std::string& isoText) override {
        av_dict_set(&format_->metadata, kCreationDateKey, isoText.c_str(), 0);
    }

    bool openEncoder(const EncoderSettings& s) override {
        const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
        if (!encoder) return false;
        int rc = openCodec(encoder, s, 0);
        // Under a memory limit x264 may fail to start its threads, which it
        // does not report; on one thread it needs much less address space.
        if (rc == AVERROR_EXTERNAL || rc == kOutOfMemory) rc = openCodec(encoder, s, 1);
        if (rc == kOutOfMemory) throw std::bad_alloc();  // not the dimensions: the process ran out of memory
        if (rc < 0) return false;
        settings_ = s;
        return true;
    }

    bool addVideoStream(const EncoderSettings&) override {
        if (!codec_) return false;
        stream_ = avformat_new_stream(format_, nullptr);
        if (!stream_) return false;
        stream_->time_base = codec_->time_base;
        stream_->avg_frame_rate = codec_->framerate;
        return avcodec_parameters_from_context(stream_->codecpar, codec_) >= 0;
    }

    bool startFile() override {
        AVDictionary* options = nullptr;
        // The creation date is written as a QuickTime metadata key, the colour
        // description as a colr box, and the track keeps the 1/30 time base.
        av_dict_set(&options, "movflags", "use_metadata_tags+write_colr", 0);
        av_dict_set(&options, "video_track_timescale", std::to_string(settings_.timescale).c_str(), 0);
        // Keeps the muxer from adding an "encoder" item beside the date.
        format_->flags |= AVFMT_FLAG_BITEXACT;
        int rc = avformat_write_header(format_, &options);
        av_dict_free(&options);
        if (rc < 0) {
            setError(rc, "avformat_write_header");
            return false;
        }
        state_ = WriterState::writing;
        packet_ = av_packet_alloc();
        yuv_ = av_frame_alloc();
        if (yuv_) {
            yuv_->format = AV_PIX_FMT_YUV420P;
            yuv_->width = settings_.width;
            yuv_->height = settings_.height;
            yuv_->color_primaries = AVCOL_PRI_BT709;
            yuv_->color_trc = AVCOL_TRC_BT709;
            yuv_->colorspace = AVCOL_SPC_BT709;
            yuv_->color_range = AVCOL_RANGE_MPEG;
            if (av_frame_get_buffer(yuv_, 0) < 0) av_frame_free(&yuv_);
        }
        // Chroma is taken from every input column and then averaged in pairs:
        // the same quality as the default path at about half its cost.
        sws_ = sws_getContext(settings_.width, settings_.height, AV_PIX_FMT_BGRA, settings_.width, settings_.height,
                              AV_PIX_FMT_YUV420P, SWS_BILINEAR | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
        if (sws_) {
            // Full-range RGB in, BT.709 limited-range YUV out.
            const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
            sws_setColorspaceDetails(sws_, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
        }
        return true;
    }

    bool hasFrameBuffers() override { return packet_ && yuv_ && sws_; }

    WriterState state() override { return state_; }

    std::optional<WriterError> error() override { return error_; }

    BorrowedFrame borrowFrame() override {
        BorrowedFrame result;
        for (int i = 0; i < kPoolSize; ++i) {
            PoolBuffer& b = pool_[i];
            if (b.inUse) continue;
            if (!b.memory) {
                // Rows padded to 64 bytes suit both Cairo and swscale's vector code.
                b.bytesPerRow =
                    (static_cast<std::ptrdiff_t>(settings_.width) * 4 + 63) & ~static_cast<std::ptrdiff_t>(63);
                b.memory = static_cast<std::uint8_t*>(av_malloc(static_cast<size_t>(b.bytesPerRow) * settings_.height));
                if (!b.memory) {
                    result.status = AVERROR(ENOMEM);
                    return result;
                }
            }
            b.inUse = true;
            result.frame = FrameBuffer{i, b.memory, b.bytesPerRow};
            return result;
        }
        result.status = AVERROR(EAGAIN);
        return result;
    }

    void returnFrame(const FrameBuffer& frame) override {
        if (frame.slot >= 0 && frame.slot < kPoolSize) pool_[frame.slot].inUse = false;
    }

    bool append(const FrameBuffer& frame, std::int64_t index) override {
        bool ok = appendFrame(frame, index);
        returnFrame(frame);
        return ok;
    }

    void finish() override {
        if (state_ != WriterState::writing) return;
        EncoderStandardError quiet;
        int rc = avcodec_send_frame(codec_, nullptr);
        if (rc < 0) {
            setError(rc, "avcodec_send_frame");
            failOnReportedMemory(quiet);
            return;
        }
        if (!drainPackets()) return failOnReportedMemory(quiet);
        rc = av_write_trailer(format_);
        if (rc < 0) {
            setError(rc, "av_write_trailer");
            return;
        }
        rc = avio_closep(&format_->pb);
        if (rc < 0) {
            setError(rc, "avio_close");
            return;
        }
        state_ = WriterState::completed;
    }

  private:
    struct PoolBuffer {
        std::uint8_t* memory = nullptr;
        std::ptrdiff_t bytesPerRow = 0;
        bool inUse = false;
    };

    static constexpr int kOutOfMemory = AVERROR(ENOMEM);

    // Opens the encoder into codec_ with `threads` threads (0: x264's
    // choice). The libavcodec result, kOutOfMemory when x264 said that an
    // allocation failed.
    int openCodec(const AVCodec* encoder, const EncoderSettings& s, int threads) {
        AVCodecContext* c = avcodec_alloc_context3(encoder);
        if (!c) return kOutOfMemory;
        c->width = s.width;
        c->height = s.height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = AVRational{1, s.timescale};
        c->framerate = AVRational{s.timescale, 1};
        c->bit_rate = s.averageBitRate;
        c->gop_size = s.maxKeyFrameInterval;
        c->max_b_frames = s.allowFrameReordering ? 3 : 0;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        c->thread_count = threads;
        if (format_->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(c->priv_data, "profile", "high", 0);  // the level is left to the encoder
        EncoderStandardError quiet;
        const int rc = avcodec_open2(c, encoder, nullptr);
        if (rc < 0) {
            avcodec_free_context(&c);
            return quiet.reportedMemoryFailure() ? kOutOfMemory : rc;
        }
        codec_ = c;
        return 0;
    }

    // x264 answers a failed allocation while encoding with libavcodec's
    // generic "external library" error; only its own line tells that the
    // process ran out of memory, which the program reports as such.
    static void failOnReportedMemory(EncoderStandardError& quiet) {
        if (quiet.reportedMemoryFailure()) throw std::bad_alloc();
    }

    void setError(int code, const char* call) {
        state_ = WriterState::failed;
        const std::string text = errorText(code);
        error_ = WriterError{text, std::string(call) + " failed with error " + std::to_string(code) + ": " + text};
    }

    bool appendFrame(const FrameBuffer& frame, std::int64_t index) {
        if (state_ != WriterState::writing) return false;
        int rc = av_frame_make_writable(yuv_);
        if (rc < 0) {
            setError(rc, "av_frame_make_writable");
            return false;
        }
        const std::uint8_t* src[1] = {frame.base};
        const int srcStride[1] = {static_cast<int>(frame.bytesPerRow)};
        if (sws_scale(sws_, src, srcStride, 0, settings_.height, yuv_->data, yuv_->linesize) != settings_.height) {
            setError(AVERROR(EINVAL), "sws_scale");
            return false;
        }
        yuv_->pts = index;
        EncoderStandardError quiet;
        rc = avcodec_send_frame(codec_, yuv_);
        if (rc < 0) {
            setError(rc, "avcodec_send_frame");
            failOnReportedMemory(quiet);
            return false;
        }
        if (drainPackets()) return true;
        failOnReportedMemory(quiet);
        return false;
    }

    bool drainPackets() {
        for (;;) {
            int rc = avcodec_receive_packet(codec_, packet_);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) {
                setError(rc, "avcodec_receive_packet");
                return false;
            }
            av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
            packet_->stream_index = stream_->index;
            rc = av_interleaved_write_frame(format_, packet_);
            if (rc < 0) {
                setError(rc, "av_interleaved_write_frame");
                return false;
            }
        }
    }

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* yuv_ = nullptr;
    SwsContext* sws_ = nullptr;
    EncoderSettings settings_;
    std::array<PoolBuffer, kPoolSize> pool_{};
    WriterState state_ = WriterState::idle;
    std::optional<WriterError> error_;
};

}  // namespace

std::unique_ptr<VideoWriter> createVideoWriter(const std::string& path) {
    av_log_set_level(AV_LOG_QUIET);  // standard error carries only progress and the final message
    AVFormatContext* format = nullptr;
    int rc = avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str());
    if (rc < 0 || !format)
        throw WriterCreationError("The video writer could not be created: " + errorText(rc < 0 ? rc : AVERROR(ENOMEM)) +
                                  ".");
    auto writer = std::make_unique<FfmpegVideoWriter>(format);
    if (!common::isCarriablePath(path))
        throw WriterCreationError("The video file " + common::pathForMessage(path) +
                                  " could not be created: " + errorText(AVERROR(EINVAL)) + ".");
    // The "file:" protocol keeps a path such as "http://..." or "pipe:1" a
    // plain file name instead of a network or stream address.
    rc = avio_open(&format->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) throw WriterCreationError("The video file " + path + " could not be created: " + errorText(rc) + ".");
    return writer;
}

std::optional<std::string> readCreationDate(const std::string& path) {
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, ("file:" + path).c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::optional<std::string> value;
    if (const AVDictionaryEntry* e = av_dict_get(input->metadata, kCreationDateKey, nullptr, 0)) value = e->value;
    avformat_close_input(&input);
    return value;
}

}  // namespace duoreel
