/*
 * Turns one request into a finished video. encode validates the request, composes both pictures
 * and loads the brand image if one is wanted, then passes a FrameComposer to writeVideo. There the
 * writer is opened, frames are drawn one at a time into memory borrowed from it, the file is
 * finished and its creation date is read back. The writer, clock, progress and date reader are
 * reached through EncoderPlatform, so a caller can replace them.
 */
#include "encoder.hpp"

#include <cairo.h>
#include <unistd.h>

#include "color_space.hpp"
#include "common/io.hpp"
#include "common/progress.hpp"
#include "composition.hpp"
#include "image_platform.hpp"
#include "timing.hpp"

namespace duoreel {

namespace {

std::string describe(const std::optional<WriterError>& error, const char* fallback) {
    if (error && !error->description.empty()) return error->description;
    return fallback;
}

// Draws one frame into a pooled buffer and hands it to the writer.
void drawAndAppend(VideoWriter& writer, const FrameComposer& composer, const ComparisonRequest& request,
                   std::int64_t index) {
    BorrowedFrame taken = writer.borrowFrame();
    if (!taken.frame)
        throw ComparisonVideoError::writer("could not allocate an encoder frame (" + std::to_string(taken.status) +
                                           ")");
    const FrameBuffer frame = *taken.frame;
    const double t = wipePosition(index, request.beforeHold, request.transition);
    if (!frame.base) {
        // A borrowed frame has to go back to the writer on the paths that throw before append.
        // Once append has been called, this function no longer returns it.
        writer.returnFrame(frame);
        throw ComparisonVideoError::writer("encoder frame memory is unavailable");
    }
    const int W = static_cast<int>(request.width), H = static_cast<int>(request.height);
    cairo_surface_t* surface = nullptr;
    // A row must hold W four-byte pixels and be a multiple of 4 for Cairo: a width of 1920 needs
    // at least 7680 bytes, and longer, padded rows pass too. Otherwise surface stays null and the
    // next test throws.
    if (frame.bytesPerRow >= static_cast<std::ptrdiff_t>(W) * 4 && frame.bytesPerRow % 4 == 0)
        surface = cairo_image_surface_create_for_data(frame.base, CAIRO_FORMAT_ARGB32, W, H,
                                                      static_cast<int>(frame.bytesPerRow));
    if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        if (surface) cairo_surface_destroy(surface);
        writer.returnFrame(frame);
        throw ComparisonVideoError::writer("could not draw an encoder frame");
    }
    cairo_t* context = cairo_create(surface);
    composer.composeFrame(context, t);
    cairo_destroy(context);
    // Cairo may hold drawing back until a flush, so the pixels must be settled in the frame's
    // memory before append gets it.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);

    if (!writer.append(frame, index))
        throw ComparisonVideoError::writer(describe(writer.error(), "a video frame could not be appended"));
}

void writeVideo(const ComparisonRequest& request, const FrameComposer& composer, const EncoderPlatform& platform) {
    // Only a file (or link) is removed; a folder at the path is left alone and
    // the writer then reports that it cannot create the file.
    // A path cut short at a NUL would name another file: the writer refuses it.
    if (common::isCarriablePath(request.outputPath)) ::unlink(request.outputPath.c_str());

    std::unique_ptr<VideoWriter> writer = platform.createWriter(request.outputPath);
    // Worked out once and used for both the stored date and the final check, so time passing
    // during the encode cannot make the two differ.
    const auto target = targetCreationDate(request.creationDate, platform.now());
    writer->setCreationDate(storedCreationDate(target));

    EncoderSettings settings;
    settings.width = static_cast<int>(request.width);
    settings.height = static_cast<int>(request.height);
    settings.averageBitRate = averageBitRate(request.quality);
    settings.maxKeyFrameInterval = 30;
    settings.allowFrameReordering = false;
    settings.timescale = kFramesPerSecond;
    if (!writer->openEncoder(settings))
        throw ComparisonVideoError::writer("this Mac cannot create the selected H.264 dimensions");
    if (!writer->addVideoStream(settings)) throw ComparisonVideoError::writer("the video stream could not be added");
    if (!writer->startFile()) {
        auto error = writer->error();
        if (error) throw ComparisonVideoError::writer(error->description + " [" + error->fullDescription + "]");
        throw ComparisonVideoError::writer("the encoder would not start");
    }
    if (!writer->hasFrameBuffers()) throw ComparisonVideoError::writer("the encoder frame pool is unavailable");
    platform.progress(2, "Preparing 30 fps comparison animation\u2026");

    for (std::int64_t i = 0; i < request.frameCount; ++i) {
        drawAndAppend(*writer, composer, request, i);
        // Reports at frames 0, 10, 20 and so on: with 75 frames the loop's last report comes at
        // 70. The value 100 is sent only after the date check has passed.
        if (i % 10 == 0) platform.progress(encodingProgress(i, request.frameCount), "Encoding comparison video\u2026");
    }

    writer->finish();
    if (writer->state() != WriterState::completed)
        throw ComparisonVideoError::writer(describe(writer->error(), "the video could not be finalized"));
    // The writer is destroyed first, so the file is read back with no writer object still alive.
    writer.reset();
    if (!creationDateMatches(platform.readCreationDate(request.outputPath), target))
        throw ComparisonVideoError::writer("the video creation date could not be embedded");
    platform.progress(100, "Comparison video encoded");
}

}  // namespace

EncoderPlatform realEncoderPlatform() {
    EncoderPlatform p;
    p.createWriter = createVideoWriter;
    p.readCreationDate = readCreationDate;
    p.progress = [](double value, std::string_view message) { common::reportProgressFixed(value, message); };
    p.now = [] { return std::chrono::system_clock::now(); };
    return p;
}

void encode(const ComparisonRequest& request, const EncoderPlatform& platform) {
    // Must come first: writeVideo narrows width and height to int and relies on the limits checked
    // here.
    validateRequest(request);
    const auto space = makeWorkingColorSpace();
    if (!space) throw ComparisonVideoError::image("the Rec.709 working color space is unavailable");

    Surface before = makeComposedImage(*loadImage(request.beforePath), request, *space);
    Surface after = makeComposedImage(*loadImage(request.afterPath), request, *space);
    std::unique_ptr<SourceImage> brand;
    if (auto brandPath = brandImagePath(request)) brand = loadImage(*brandPath);

    // The composer keeps a reference to the request and takes a raw brand pointer, null when no
    // plate is wanted. brand is declared earlier, so it outlives the composer.
    const FrameComposer composer(request, std::move(before), std::move(after), brand.get(), *space);
    writeVideo(request, composer, platform);
}

}  // namespace duoreel
