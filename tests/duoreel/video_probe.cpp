/*
 * Opens a finished video with FFmpeg and picks its best video stream, a step that both entry
 * points share. One of them walks the packets without decoding and collects stream facts, tags and
 * timestamps. The other decodes the whole stream in order, because later frames can depend on
 * earlier ones, and converts just the requested frames to RGB. A file that cannot be opened or has
 * no video stream ends in an exception.
 */
#include "video_probe.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <stdexcept>

namespace duoreel_test {

namespace {

// Owns the open container: the destructor closes it on each way out of a function, including a
// later throw. `stream` is the index that packets are compared with.
struct Input {
    AVFormatContext* ctx = nullptr;
    int stream = -1;
    explicit Input(const std::string& path) {
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0)
            throw std::runtime_error("cannot open " + path);
        if (avformat_find_stream_info(ctx, nullptr) < 0) throw std::runtime_error("no stream info");
        stream = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream < 0) throw std::runtime_error("no video stream");
    }
    ~Input() { avformat_close_input(&ctx); }
};

}  // namespace

// `pts`, `dts` and `key` grow together, one entry per video packet in file order, so the same
// index describes the same packet. Times are in units of the stream's time base, not seconds.
VideoInfo probeVideo(const std::string& path) {
    Input in(path);
    VideoInfo info;
    AVStream* st = in.ctx->streams[in.stream];
    info.width = st->codecpar->width;
    info.height = st->codecpar->height;
    info.timeBaseNum = st->time_base.num;
    info.timeBaseDen = st->time_base.den;
    info.profile = st->codecpar->profile;
    info.colorPrimaries = st->codecpar->color_primaries;
    info.colorTransfer = st->codecpar->color_trc;
    info.colorMatrix = st->codecpar->color_space;
    info.codec = avcodec_get_name(st->codecpar->codec_id);
    // Passing the previous entry back continues the search after it, and an empty key with the
    // ignore-suffix flag matches any entry, so the loop visits all the tags.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(in.ctx->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) info.formatTags[e->key] = e->value;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(in.ctx, pkt) >= 0) {
        if (pkt->stream_index == in.stream) {
            info.pts.push_back(pkt->pts);
            info.dts.push_back(pkt->dts);
            info.key.push_back(pkt->flags & AV_PKT_FLAG_KEY);
        }
        // Must run for skipped packets too, since each successful read hands over a new reference.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return info;
}

// The result has an entry just for requested frames that were found, so a missing key means the
// video has no frame with that time.
std::map<int, RGBFrame> decodeFrames(const std::string& path, const std::set<int>& which) {
    Input in(path);
    AVStream* st = in.ctx->streams[in.stream];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, st->codecpar);
    dec->thread_count = 1;
    if (avcodec_open2(dec, codec, nullptr) < 0) throw std::runtime_error("cannot open decoder");
    std::map<int, RGBFrame> out;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // One packet may yield no frame or several, so this empties the decoder until it asks for more
    // input or reports the end.
    auto take = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            // The timestamp is used directly as the frame number, which holds when one tick of the
            // time base is one frame.
            const int index = static_cast<int>(frame->pts);
            if (which.count(index)) {
                RGBFrame f;
                f.width = frame->width;
                f.height = frame->height;
                f.rgb.resize(static_cast<size_t>(f.width) * f.height * 3);
                SwsContext* sws = sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(frame->format), f.width,
                                                 f.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
                // swscale assumes BT.601 unless told otherwise, which would shift the colours of
                // BT.709 video. The 0 and 1 after the tables mean limited range in and full range
                // out; 1 << 16 is 1.0 in fixed point, leaving contrast and saturation unchanged.
                const int* k = sws_getCoefficients(SWS_CS_ITU709);
                sws_setColorspaceDetails(sws, k, 0, k, 1, 0, 1 << 16, 1 << 16);
                uint8_t* dst[1] = {f.rgb.data()};
                int dstStride[1] = {f.width * 3};
                sws_scale(sws, frame->data, frame->linesize, 0, f.height, dst, dstStride);
                sws_freeContext(sws);
                out[index] = std::move(f);
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(in.ctx, pkt) >= 0) {
        if (pkt->stream_index == in.stream) {
            avcodec_send_packet(dec, pkt);
            take();
        }
        av_packet_unref(pkt);
    }
    // A null packet tells the decoder that the input has ended. Without it and the second take(),
    // frames still held inside would be lost, typically the last ones.
    avcodec_send_packet(dec, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    return out;
}

}  // namespace duoreel_test
