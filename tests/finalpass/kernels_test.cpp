// The per-pixel kernel functions against worked values.
#include "kernels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using namespace finalpass::kernels;

// A parameter block whose affine mapping takes output pixel (x, y) straight
// to source pixel (x, y) over a canvas of w x h.
std::array<float, 46> identityBlock(float w, float h) {
    std::array<float, 46> p{};
    p[0] = w, p[1] = h, p[2] = w, p[3] = h;
    p[6] = 1, p[9] = 1;
    p[12] = w, p[13] = h;
    p[14] = 9;
    return p;
}

// The full geometry chain with every stage at identity, canvas = oriented size.
std::array<float, 46> chainBlock(float w, float h) {
    auto p = identityBlock(w, h);
    p[6] = p[9] = 0;
    p[19] = 1;
    p[20] = w, p[21] = h;
    p[24] = 1, p[25] = 1;
    p[26] = 1, p[28] = 1;
    return p;
}

struct Image {
    int w, h;
    std::vector<uint16_t> samples;
    Image(int w_, int h_) : w(w_), h(h_), samples(static_cast<size_t>(w_) * h_ * 3) {
        for (int i = 0; i < w * h * 3; ++i) samples[i] = static_cast<uint16_t>((i * 7919) % 65536);
    }
    Source source() const { return {samples.data(), w, h}; }
    float3 pixel(int x, int y) const {
        const uint16_t* s = &samples[(static_cast<size_t>(y) * w + x) * 3];
        const float k = 255.0f / 65535.0f;
        return {s[0] * k, s[1] * k, s[2] * k};
    }
};

TEST(Kernels, CubicWeights) {
    EXPECT_FLOAT_EQ(cubic(0.0f), 1.0f);
    EXPECT_EQ(cubic(1.0f), 0.0f);
    EXPECT_EQ(cubic(-2.0f), 0.0f);
    EXPECT_EQ(cubic(2.5f), 0.0f);
    // Half-pixel offset: taps at -1.5, -0.5, 0.5, 1.5.
    EXPECT_FLOAT_EQ(cubic(-1.5f), -0.0625f);
    EXPECT_FLOAT_EQ(cubic(-0.5f), 0.5625f);
    EXPECT_FLOAT_EQ(cubic(0.5f), 0.5625f);
    EXPECT_FLOAT_EQ(cubic(1.5f), -0.0625f);
}

TEST(Kernels, AffineIdentityTakesTheSourcePixel) {
    Image img(7, 5);
    auto p = identityBlock(7, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            float3 c = rawAt({float(x), float(y)}, img.source(), p.data());
            float3 want = img.pixel(x, y);
            EXPECT_NEAR(c.r, want.r, 1e-4f);
            EXPECT_NEAR(c.g, want.g, 1e-4f);
            EXPECT_NEAR(c.b, want.b, 1e-4f);
        }
}

TEST(Kernels, HalfPixelPositionBlendsWithCatmullRomWeights) {
    Image img(6, 3);
    auto p = identityBlock(6, 3);
    p[4] = 1.5f;  // output (0, 1) samples source (1.5, 1)
    float3 c = rawAt({0, 1}, img.source(), p.data());
    float want = -0.0625f * img.pixel(0, 1).r + 0.5625f * img.pixel(1, 1).r + 0.5625f * img.pixel(2, 1).r -
                 0.0625f * img.pixel(3, 1).r;
    want = want < 0 ? 0 : (want > 255 ? 255 : want);
    EXPECT_NEAR(c.r, want, 1e-3f);
}

TEST(Kernels, ImageRectangleEdgesAndFill) {
    Image img(10, 10);
    auto p = identityBlock(10, 10);
    p[10] = 2.5f, p[11] = 1.5f, p[12] = 4, p[13] = 3;  // centres 2.5..6.5 x 1.5..4.5
    auto src = img.source();
    EXPECT_NE(rawAt({2, 1}, src, p.data()).r, 9.0f);  // left/top edge inside
    float3 fill = rawAt({6, 2}, src, p.data());       // x + 0.5 == right edge
    EXPECT_EQ(fill.r, 9.0f);
    EXPECT_EQ(fill.g, 9.0f);
    EXPECT_EQ(fill.b, 9.0f);
    EXPECT_EQ(rawAt({3, 4}, src, p.data()).g, 9.0f);  // y + 0.5 == bottom edge
    EXPECT_EQ(rawAt({1, 2}, src, p.data()).b, 9.0f);
}

TEST(Kernels, PositionsBeyondTheSourceRepeatTheBorder) {
    Image img(4, 4);
    auto p = identityBlock(4, 4);
    p[4] = -50, p[5] = -3;
    float3 c = rawAt({0, 0}, img.source(), p.data());
    EXPECT_NEAR(c.r, img.pixel(0, 0).r, 1e-4f);
    p[4] = 80, p[5] = 90;
    c = rawAt({0, 0}, img.source(), p.data());
    EXPECT_NEAR(c.b, img.pixel(3, 3).b, 1e-4f);
}

TEST(Kernels, WhiteSourceNeverExceeds255) {
    Image img(5, 5);
    std::fill(img.samples.begin(), img.samples.end(), 65535);
    auto p = chainBlock(5, 5);
    p[26] = 0.9659258f, p[27] = 0.2588190f;  // 15 degrees
    for (float y = 0; y < 5; ++y)
        for (float x = 0; x < 5; ++x) {
            float3 c = rawAt({x, y}, img.source(), p.data());
            EXPECT_LE(c.r, 255.0f);
            EXPECT_NEAR(c.r, 255.0f, 1e-3f);
        }
}

TEST(Kernels, GeometryChain) {
    auto p = chainBlock(8, 6);
    float2 s = sourcePosition({3, 2}, p.data());
    EXPECT_FLOAT_EQ(s.x, 3);
    EXPECT_FLOAT_EQ(s.y, 2);

    p[30] = 2;  // half-turn
    s = sourcePosition({0, 0}, p.data());
    EXPECT_FLOAT_EQ(s.x, 7);
    EXPECT_FLOAT_EQ(s.y, 5);

    p[30] = 1;  // quarter-turn: oriented is (H, W)
    p[20] = 6, p[21] = 8, p[12] = 6, p[13] = 8;
    s = sourcePosition({1, 2}, p.data());
    EXPECT_FLOAT_EQ(s.x, 2);
    EXPECT_FLOAT_EQ(s.y, 6 - 1 - 1);

    p = chainBlock(8, 6);
    p[29] = 1;  // flip
    s = sourcePosition({1, 2}, p.data());
    EXPECT_FLOAT_EQ(s.x, 6);
    EXPECT_FLOAT_EQ(s.y, 2);
}

TEST(Kernels, WarpStage) {
    auto p = chainBlock(8, 6);
    p[31] = 1;
    // Identity projective part: (u, v) unchanged.
    p[32] = 1, p[36] = 1;
    float2 base = sourcePosition({3, 2}, p.data());
    EXPECT_NEAR(base.x, 3, 1e-5f);
    EXPECT_NEAR(base.y, 2, 1e-5f);

    // Radial scale has no effect while the radial coefficient is off.
    p[41] = 3;
    float2 s = sourcePosition({3, 2}, p.data());
    EXPECT_EQ(s.x, base.x);
    EXPECT_EQ(s.y, base.y);

    // A vanishing denominator is held at +-1e-12 and the result clamped.
    p[22] = 0.5f;  // crop shifted so the right half maps beyond u = 1
    p[32] = 1, p[33] = 0, p[34] = 0.25f, p[35] = 0, p[36] = 0, p[37] = -0.5f;
    p[38] = -1, p[39] = 0;  // denominator 1 - u = 0 at u == 1
    s = sourcePosition({7, 2}, p.data());
    EXPECT_FLOAT_EQ(s.x, 8 - 0.5f);
    EXPECT_FLOAT_EQ(s.y, -0.5f);
}

TEST(Kernels, Sharpen) {
    struct Case {
        float c, n, s, w, e, amount, want;
    };
    const Case cases[] = {
        {100, 100, 100, 100, 100, 100, 100},                                            // flat
        {110, 100, 100, 100, 100, 100, 118.62125f}, {110, 100, 100, 100, 100, 0, 110},  // no strength
        {102, 100, 100, 100, 100, 100, 102},                                            // range within 3
        {110, 100, 100, 100, 100, -100, 102},                                           // mean of five
        {110, 100, 100, 100, 100, -50, 106},                                            // halfway to the mean
        {250, 100, 100, 100, 100, 400, 255},                                            // capped at +17, then 255
        {10, 200, 200, 200, 200, 100, 0},                                               // clamped at 0
    };
    for (const Case& k : cases)
        EXPECT_NEAR(sharpen(k.c, k.n, k.s, k.w, k.e, k.amount), k.want, 1e-4f) << k.c << " amount " << k.amount;
    EXPECT_FLOAT_EQ(sharpen(100, 200, 200, 200, 200, 100), 83.0f);  // moves at most 17 levels
}

TEST(Kernels, ColorStage) {
    Image img(12, 12);
    auto p = identityBlock(12, 12);
    auto src = img.source();
    float3 raw = rawAt({5, 5}, src, p.data());
    float3 plain = colorAt({5, 5}, src, p.data());
    EXPECT_EQ(plain.r, raw.r);
    EXPECT_EQ(plain.g, raw.g);
    EXPECT_EQ(plain.b, raw.b);

    auto popAt = [&](float pop, float2 xy) {
        auto q = p;
        q[18] = pop;
        return colorAt(xy, src, q.data());
    };
    for (float2 xy : {float2{5, 5}, float2{0, 3}, float2{1, 1}}) {
        float3 a = popAt(150, xy), b = popAt(100, xy);
        EXPECT_EQ(a.r, b.r);
        EXPECT_EQ(a.g, b.g);
        EXPECT_EQ(a.b, b.b);
        float3 z = popAt(-20, xy), r = rawAt(xy, src, p.data());
        EXPECT_EQ(z.r, r.r);
        EXPECT_EQ(z.b, r.b);
    }
    float3 treated = popAt(100, {5, 5});
    EXPECT_NE(treated.r, raw.r);

    // A grey source stays grey under pop.
    Image grey(12, 12);
    for (int i = 0; i < 12 * 12; ++i)
        for (int ch = 0; ch < 3; ++ch) grey.samples[i * 3 + ch] = static_cast<uint16_t>((i * 4099) % 65536);
    auto q = p;
    q[18] = 80;
    q[15] = q[16] = q[17] = 60;
    for (float2 xy : {float2{5, 5}, float2{1, 6}}) {
        float3 c = colorAt(xy, grey.source(), q.data());
        EXPECT_NEAR(c.r, c.g, 1e-3f);
        EXPECT_NEAR(c.g, c.b, 1e-3f);
    }
}

TEST(Kernels, SharpenUsesEachChannelsOwnAmount) {
    Image img(9, 9);
    auto p = identityBlock(9, 9);
    p[16] = 100;  // green only
    float3 raw = rawAt({4, 4}, img.source(), p.data());
    float3 c = colorAt({4, 4}, img.source(), p.data());
    EXPECT_EQ(c.r, raw.r);
    EXPECT_EQ(c.b, raw.b);
    float3 n = rawAt({4, 3}, img.source(), p.data()), s = rawAt({4, 5}, img.source(), p.data());
    float3 w = rawAt({3, 4}, img.source(), p.data()), e = rawAt({5, 4}, img.source(), p.data());
    EXPECT_EQ(c.g, sharpen(raw.g, n.g, s.g, w.g, e.g, 100));
}

TEST(Kernels, MonoMixAndTone) {
    const float identity[2] = {0, 255}, inverse[2] = {255, 0};
    // n = 2 table holding the red coordinate: the mix returns red.
    const float red[8] = {0, 0, 0, 0, 255, 255, 255, 255};
    EXPECT_NEAR(monoTone({100, 20, 240}, red, identity, 2, 2), 100, 1e-3f);
    EXPECT_NEAR(monoTone({100, 20, 240}, red, inverse, 2, 2), 155, 1e-3f);
    // White reads the last corner and a grey of 255 the last tone point (to
    // within the rounding of (n - 1) / 255, which the kernel keeps as written).
    const float corners[8] = {1, 2, 3, 4, 5, 6, 7, 255};
    const float tone3[3] = {10, 20, 30};
    EXPECT_NEAR(monoTone({255, 255, 255}, corners, identity, 2, 2), 255, 1e-4f);
    EXPECT_EQ(monoTone({0, 0, 0}, corners, identity, 2, 2), 1);
    EXPECT_NEAR(monoTone({255, 255, 255}, corners, tone3, 2, 3), 30, 1e-4f);
    // n = 1: every colour maps to the single value.
    const float single[1] = {77};
    EXPECT_EQ(monoTone({12, 250, 99}, single, identity, 1, 2), 77);
    // Table values out of range are used as they are; only the grey is clamped.
    const float wild[8] = {-500, -500, -500, -500, 900, 900, 900, 900};
    EXPECT_EQ(monoTone({0, 0, 0}, wild, identity, 2, 2), 0);
    EXPECT_EQ(monoTone({255, 0, 0}, wild, identity, 2, 2), 255);
    EXPECT_NEAR(monoTone({127.5f, 0, 0}, wild, identity, 2, 2), 200, 1e-3f);
}

// Runs "detailMono" over a whole image.
std::vector<float> detail(const std::vector<float>& src, int w, int h, float mode, float amount, float radius) {
    std::vector<float> dst(src.size(), -1);
    const float p[5] = {float(w), float(h), mode, amount, radius};
    DetailMonoArgs a{src.data(), dst.data(), p};
    for (uint64_t id = 0; id < src.size(); ++id) detailMono(id, a);
    return dst;
}

TEST(Kernels, DetailWorkedValues) {
    // 5 x 5 image of 118 with 128 in the middle.
    std::vector<float> img(25, 118);
    img[12] = 128;
    EXPECT_NEAR(detail(img, 5, 5, 1, 100, 0)[12], 132.4f, 1e-4f);
    EXPECT_NEAR(detail(img, 5, 5, 1, -100, 0)[12], 123.6f, 1e-4f);

    std::vector<float> cross(49, 50);  // 7 x 7, radius 3 reaches the edges
    cross[24] = 128;
    cross[21] = cross[27] = cross[3] = cross[45] = 118;
    EXPECT_NEAR(detail(cross, 7, 7, 2, 100, 3)[24], 131.867f, 1e-3f);
}

TEST(Kernels, DetailBordersAndUniformImages) {
    std::vector<float> ramp(15 * 9);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float((i * 37) % 251);
    // Radius 10 on a 15-wide image, and any mode on a 2-wide image: unchanged.
    EXPECT_EQ(detail(ramp, 15, 9, 2, 80, 10), ramp);
    std::vector<float> narrow(2 * 6, 0);
    for (size_t i = 0; i < narrow.size(); ++i) narrow[i] = float(i * 20);
    for (float mode : {1.0f, 2.0f, 3.0f}) EXPECT_EQ(detail(narrow, 2, 6, mode, 100, 1), narrow);
    // Uniform images are unchanged by every mode.
    std::vector<float> flat(8 * 8, 90);
    for (float mode : {1.0f, 2.0f, 3.0f}) EXPECT_EQ(detail(flat, 8, 8, mode, 100, 2), flat);

    // The outer r rows and columns keep their values; radius 0, -4 and 0.9
    // act as 1, 2.7 as 2.
    auto bandUnchanged = [&](const std::vector<float>& out, int r) {
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 15; ++x)
                if (x < r || y < r || x + r >= 15 || y + r >= 9) {
                    EXPECT_EQ(out[y * 15 + x], ramp[y * 15 + x]);
                }
    };
    bandUnchanged(detail(ramp, 15, 9, 1, 100, 0), 1);
    bandUnchanged(detail(ramp, 15, 9, 3, 100, 0), 1);
    for (float radius : {0.0f, -4.0f, 0.9f})
        EXPECT_EQ(detail(ramp, 15, 9, 2, 100, radius), detail(ramp, 15, 9, 2, 100, 1));
    EXPECT_EQ(detail(ramp, 15, 9, 2, 100, 2.7f), detail(ramp, 15, 9, 2, 100, 2));
    bandUnchanged(detail(ramp, 15, 9, 2, 100, 2), 2);
    EXPECT_NE(detail(ramp, 15, 9, 2, 100, 2), ramp);
    // A radius too large for any integer leaves the image as it is.
    EXPECT_EQ(detail(ramp, 15, 9, 2, 100, 3e30f), ramp);
}

}  // namespace
