#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/vips_picture.hpp"
#include "common/vips_pixels.hpp"

namespace {

TEST(VipsPixels, HoldsTheSamplesRowAfterRowAndCopiesOnlyAnExactFit) {
    ASSERT_TRUE(common::startVips());
    std::vector<std::uint8_t> samples(3 * 2 * 3);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
    const vips::VImage image =
        vips::VImage::new_from_memory(samples.data(), samples.size(), 3, 2, 3, VIPS_FORMAT_UCHAR).copy_memory();
    // A pipeline after the source: the pixels are computed, not only handed back.
    const common::VipsPixels pixels(image.flip(VIPS_DIRECTION_VERTICAL));
    ASSERT_EQ(pixels.size(), samples.size());
    EXPECT_EQ(std::vector<std::uint8_t>(pixels.bytes(), pixels.bytes() + 9),
              std::vector<std::uint8_t>(samples.begin() + 9, samples.end()));

    std::vector<std::uint8_t> exact(samples.size());
    EXPECT_TRUE(pixels.copyTo(exact.data(), exact.size()));
    EXPECT_EQ(exact[0], samples[9]);
    for (const std::size_t wrong : {samples.size() - 1, samples.size() + 1}) {
        std::vector<std::uint8_t> untouched(wrong, 0xAB);
        EXPECT_FALSE(pixels.copyTo(untouched.data(), untouched.size()));
        EXPECT_EQ(untouched, std::vector<std::uint8_t>(wrong, 0xAB));
    }
}

// The callers catch vips::VError for a picture that fails while its pixels
// are computed (its header having read well).
TEST(VipsPixels, AFailingDecodeThrowsInsteadOfHandingBackNothing) {
    ASSERT_TRUE(common::startVips());
    // Noise, so that half of the file is well past its header.
    const vips::VImage noise = vips::VImage::gaussnoise(256, 256).cast(VIPS_FORMAT_UCHAR);
    void* jpeg = nullptr;
    std::size_t length = 0;
    vips_jpegsave_buffer(noise.get_image(), &jpeg, &length, nullptr);
    ASSERT_NE(jpeg, nullptr);
    const std::string whole(static_cast<const char*>(jpeg), length);
    g_free(jpeg);
    const std::string cut = whole.substr(0, whole.size() / 2);
    const vips::VImage truncated = vips::VImage::new_from_buffer(
        cut.data(), cut.size(), "", vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    EXPECT_THROW(common::VipsPixels{truncated}, vips::VError);
    vips_error_clear();
}

}  // namespace
