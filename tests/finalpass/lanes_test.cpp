// The kernels in vector lanes against the scalar reference, bit for bit: every
// lane set the processor has (AVX2, SSE4.1, and the scalar path forced), over
// odd sizes, image borders, every geometry and treatment, and non-finite
// table values.
#include "kernel_entry.hpp"
#include "kernels.hpp"
#include "kernels_lanes_double.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace finalpass;
using namespace finalpass::kernels;

// Builds a deterministic image, parameter block and lookup tables for each case, computes a
// reference result, then runs the kernel entry under each lane set in this list and compares the
// float bits. For baseMono the reference comes from calling the scalar function directly. For
// detailMono it comes from the entry itself with lanes forced off and one invocation per range.
// The forced lane set is shared state that the entries depend on, so each choice lives inside a
// scope object that resets it before the next one is made. A last test checks that forcing and
// resetting really change what activeLanes reports.
const LaneSet kSets[] = {LaneSet::avx2, LaneSet::sse41, LaneSet::none};

// The destructor calls resetLanes and does not put back an earlier forced set. Scopes must
// therefore follow one another, not nest: after an inner scope ends, the outer one's choice would
// no longer hold.
struct ForcedLanes {
    explicit ForcedLanes(LaneSet set) { forceLanes(set); }
    ~ForcedLanes() { resetLanes(); }
};

// Three 16-bit samples per pixel, the same on each run because the generator starts from a fixed
// state and wraps in 32 bits.
std::vector<uint16_t> source(int w, int h) {
    std::vector<uint16_t> s(static_cast<size_t>(w) * h * 3);
    uint32_t state = 99;
    for (size_t i = 0; i < s.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        // Colour ramps, hard edges and noise: every branch of the colour stage.
        const size_t px = i / 3;
        const int x = static_cast<int>(px % w), y = static_cast<int>(px / w);
        // Red climbs by 9000 per column, green switches between 0 and 50000 in cells 2 wide and 3
        // tall, and blue climbs by 7000 per row. The shift by 20 below adds noise of 0 to 4095.
        // The remainder makes the ramps wrap into hard edges: red without noise is 63000 at x = 7,
        // and at x = 8 it is 72000 - 65536 = 6464.
        const int ramp = (i % 3 == 0 ? x * 9000 : i % 3 == 1 ? ((x / 2 + y / 3) % 2) * 50000 : y * 7000);
        s[i] = static_cast<uint16_t>((ramp + static_cast<int>(state >> 20)) % 65536);
    }
    return s;
}

// The neutral starting point that a case's setup then edits: source and output are the same size,
// the mapping is the identity, the image rectangle covers the output, and sharpening and pop stay
// at 0.
std::vector<float> block(int w, int h) {
    std::vector<float> p(param::count, 0.0f);
    p[param::sourceWidth] = float(w), p[param::sourceHeight] = float(h);
    p[param::outputWidth] = float(w), p[param::outputHeight] = float(h);
    p[param::affineColumnX] = 1, p[param::affineRowY] = 1;
    p[param::rectWidth] = float(w), p[param::rectHeight] = float(h);
    p[param::fillGrey] = 37;
    return p;
}

// Reads the source size out of p, so block() must have filled it first. Setups that change a value
// written here have to do so after this call, or it is overwritten.
void chain(std::vector<float>& p) {
    const float w = p[param::sourceWidth], h = p[param::sourceHeight];
    p[param::geometryMode] = 1;
    p[param::orientedWidth] = w, p[param::orientedHeight] = h;
    p[param::cropOriginX] = 0.05f, p[param::cropOriginY] = 0.04f, p[param::cropWidth] = 0.9f,
    p[param::cropHeight] = 0.9f;
    // Cosine and sine of 15 degrees. They must stay a matching pair, since their squares have to
    // add up to 1 for a pure rotation.
    p[param::straightenCos] = 0.9659258f, p[param::straightenSin] = 0.2588190f, p[param::straightenScale] = 1.02f;
}

struct Tables {
    std::vector<float> lut, tone;
    uint32_t n, m;
};

// The lattice holds n * n * n values with blue running fastest, so (r, g, b) sits at (r * n + g) *
// n + b. m must be at least 2, because the tone position divides by m - 1; nonFinite needs n of at
// least 2, because it writes lut[1].
Tables tables(uint32_t n, uint32_t m, bool nonFinite = false) {
    Tables t{{}, {}, n, m};
    for (uint32_t r = 0; r < n; ++r)
        for (uint32_t g = 0; g < n; ++g)
            for (uint32_t b = 0; b < n; ++b)
                t.lut.push_back(n == 1 ? 77.0f
                                       : (0.3f * r + 0.5f * g + 0.2f * b) * 255.0f / float(n - 1) + float(b % 3));
    for (uint32_t k = 0; k < m; ++k) {
        const float x = float(k) / float(m - 1);
        t.tone.push_back(255.0f * x * x * (3 - 2 * x));
    }
    if (nonFinite) {
        const float inf = std::numeric_limits<float>::infinity();
        // For n = 3 these are entries 1, 13 and 26 of 27, that is (0, 0, 1), the centre (1, 1, 1)
        // and the white corner.
        t.lut[1] = inf, t.lut[t.lut.size() / 2] = -inf, t.lut.back() = std::nanf("");
        t.tone[1] = inf;
    }
    return t;
}

// Runs "baseMono" through its entry in ranges of `chunk` invocations (ranges
// that start and end inside rows, as the device's tiles may).
std::vector<float> runBase(std::vector<float> p, const std::vector<uint16_t>& src, const Tables& t, uint64_t chunk) {
    const uint64_t count = uint64_t(p[param::outputWidth]) * uint64_t(p[param::outputHeight]);
    // Filled with -1 so that an invocation no range covers shows up as a difference from the
    // reference.
    std::vector<float> dst(count, -1.0f);
    const uint32_t sizes[2] = {t.n, t.m};
    // Slot sizes are in bytes, hence the factor 2 for 16-bit samples and 4 for floats. The slots
    // take non-const pointers, so inputs are cast; sizes is a const object, and a write through
    // its slot would be undefined behaviour.
    KernelSlot slots[baseMonoSlot::count];
    slots[baseMonoSlot::source] = {const_cast<uint16_t*>(src.data()), src.size() * 2};
    slots[baseMonoSlot::destination] = {dst.data(), dst.size() * 4};
    slots[baseMonoSlot::params] = {p.data(), p.size() * 4};
    slots[baseMonoSlot::lut] = {const_cast<float*>(t.lut.data()), t.lut.size() * 4};
    slots[baseMonoSlot::tone] = {const_cast<float*>(t.tone.data()), t.tone.size() * 4};
    slots[baseMonoSlot::sizes] = {const_cast<uint32_t*>(sizes), sizeof sizes};
    KernelEntry entry = findKernel("baseMono");
    // Ranges are half open and the last one is cut at count. For 23 x 19 = 437 pixels and a chunk
    // of 37 there are 12 ranges, the last being 407 to 437. A chunk of 0 would never end the loop.
    for (uint64_t begin = 0; begin < count; begin += chunk) entry(slots, count, begin, std::min(count, begin + chunk));
    return dst;
}

// One invocation at a time through the scalar functions.
std::vector<float> referenceBase(std::vector<float> p, const std::vector<uint16_t>& src, const Tables& t) {
    const uint64_t count = uint64_t(p[param::outputWidth]) * uint64_t(p[param::outputHeight]);
    std::vector<float> dst(count, -1.0f);
    // Bypasses the entry and its ranges, so even the run with lanes forced off is checked against
    // something independent of how the entry splits its work.
    BaseMonoArgs a{makeSource(src.data(), p.data()), dst.data(), p.data(), t.lut.data(), t.tone.data(), t.n, t.m};
    for (uint64_t id = 0; id < count; ++id) baseMono(id, a);
    return dst;
}

// Compares bytes because float equality would reject matching NaNs and accept 0 against -0. The
// size test comes first, since memcmp reads a.size() floats from both.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Call it with vectors of equal length, as want is indexed by got's size. The values print with
// six decimals, so two that differ in the last bit can look the same in the message.
std::string firstDifference(const std::vector<float>& got, const std::vector<float>& want) {
    for (size_t i = 0; i < got.size(); ++i)
        if (std::memcmp(&got[i], &want[i], 4) != 0)
            return "pixel " + std::to_string(i) + ": " + std::to_string(got[i]) + " instead of " +
                   std::to_string(want[i]);
    return "sizes differ";
}

// setup edits the block after it is built. The defaults give a 3-point lattice and 17 tone points,
// so a case lists the trailing fields only when it needs others.
struct BaseCase {
    const char* name;
    int w, h;
    std::function<void(std::vector<float>&)> setup;
    uint32_t n = 3, m = 17;
    bool nonFinite = false;
};

TEST(Lanes, BaseMonoMatchesTheScalarKernelBitForBit) {
    auto treat = [](float r, float g, float b, float pop) {
        // Captures by value, because the setup runs long after r, g, b and pop have gone out of
        // scope.
        return [=](std::vector<float>& p) {
            p[param::sharpenRed] = r, p[param::sharpenGreen] = g, p[param::sharpenBlue] = b, p[param::pop] = pop;
        };
    };
    auto both = [](auto f, auto g) { return [=](std::vector<float>& p) { f(p), g(p); }; };
    auto none = [](std::vector<float>&) {};
    auto inset = [](std::vector<float>& p) {  // fill around a fractional image rectangle
        p[param::rectX] = 2.5f, p[param::rectY] = 1.5f;
        // On the 31 x 17 cases the rectangle spans 2.5 to 28.25 across and 1.5 to 15.5 down. Pixel
        // centres decide, so columns 2 to 27 and rows 1 to 14 show the image and the rest take the
        // fill, which puts both edges inside a run of lanes.
        p[param::rectWidth] -= 5.25f, p[param::rectHeight] -= 3.0f;
    };
    auto offset = [](std::vector<float>& p) {  // positions beyond every border
        p[param::affineOriginX] = -3.3f, p[param::affineOriginY] = -1.7f;
        // At a width of 29 the first row's source x goes from -3.3 to -3.3 + 28 * 1.37 = 35.06,
        // well past the last column, 28.
        p[param::affineColumnX] = 1.37f, p[param::affineColumnY] = 0.11f, p[param::affineRowY] = 1.29f;
    };
    auto turns = [](float turn, bool flip) {
        return [=](std::vector<float>& p) {
            chain(p);
            p[param::quarterTurn] = turn, p[param::flip] = flip ? 1.0f : 0.0f;
            // An odd number of quarter turns exchanges the sides, so a 19 x 23 source is 23 x 19
            // once oriented. The swap has to follow chain(), which writes the unswapped sizes.
            if (turn == 1 || turn == 3) std::swap(p[param::orientedWidth], p[param::orientedHeight]);
        };
    };
    auto lensWarp = [](std::vector<float>& p) {
        chain(p);
        p[param::lens] = 1, p[param::lensR2] = 0.03f, p[param::lensR4] = -0.02f, p[param::lensScale] = 1.1f;
        p[param::warp] = 1, p[param::warpRadial] = -0.05f, p[param::warpRadialScale] = 1.02f;
        p[param::projectiveXu] = 1.05f, p[param::projectiveXv] = 0.02f, p[param::projectiveX1] = -0.01f;
        p[param::projectiveYu] = -0.03f, p[param::projectiveYv] = 0.97f, p[param::projectiveY1] = 0.02f;
        // The denominator is 1 + 0.04u - 0.02v, which stays close to 1 over the unit square; the
        // vanishing case is left to the next setup.
        p[param::projectiveDu] = 0.04f, p[param::projectiveDv] = -0.02f;
    };
    auto singular = [](std::vector<float>& p) {  // a vanishing projective denominator
        chain(p);
        // Here the denominator is 1 - u, so quotients grow very large near u = 1 and the lanes
        // must limit them exactly as the scalar code does.
        p[param::warp] = 1, p[param::projectiveXu] = 1, p[param::projectiveYv] = 1, p[param::projectiveDu] = -1;
    };
    auto degenerate = [](std::vector<float>& p) {  // divisions by zero in the chain
        chain(p);
        p[param::straightenScale] = 0;
        p[param::cropWidth] = 0;
    };
    // Many widths are chosen to leave a remainder after whole runs of 4 or 8 floats: 23 = 2 * 8 +
    // 7 and 41 = 5 * 8 + 1. The 1-pixel sizes make all neighbour reads fall on the border.
    const BaseCase cases[] = {
        {"1x1 plain", 1, 1, none},
        {"1x1 treated", 1, 1, treat(60, -40, 100, 80)},
        {"1x9 treated", 1, 9, treat(60, 60, 60, 100)},
        {"13x1 treated", 13, 1, treat(60, 60, 60, 100)},
        {"7x5 plain", 7, 5, none},
        {"17x11 plain chain", 17, 11, [](std::vector<float>& p) { chain(p); }},
        {"70x40 chain, runs of lanes all inside the source", 70, 40, [](std::vector<float>& p) { chain(p); }},
        {"23x19 sharpen", 23, 19, treat(100, -50, 30, 0)},
        {"23x19 sharpen one channel", 23, 19, treat(0, 400, 0, 0)},
        {"23x19 pop", 23, 19, treat(0, 0, 0, 55)},
        {"23x19 pop above 100", 23, 19, treat(0, 0, 0, 150)},
        {"31x17 inset plain", 31, 17, inset},
        {"31x17 inset treated", 31, 17, both(inset, treat(50, 50, -100, 70))},
        {"29x13 affine beyond borders", 29, 13, both(offset, treat(20, 20, 20, 40))},
        // Tap distances that round onto 1 and 2, where cubic() changes formula.
        {"29x13 positions a hair past whole pixels", 29, 13,
         [](std::vector<float>& p) { p[param::affineOriginX] = 3e-8f, p[param::affineOriginY] = 2.9999998f; }},
        {"19x23 quarter turn", 19, 23, both(turns(1, false), treat(40, 40, 40, 60))},
        {"19x23 half turn flipped", 19, 23, both(turns(2, true), treat(0, 0, 0, 30))},
        {"19x23 three quarters", 19, 23, turns(3, false)},
        {"41x9 lens and warp", 41, 9, both(lensWarp, treat(30, 30, 30, 90))},
        {"21x21 singular warp", 21, 21, both(singular, treat(30, 0, 0, 50))},
        {"21x21 degenerate chain", 21, 21, both(degenerate, treat(0, 0, 0, 50))},
        {"15x6 lattice of 1", 15, 6, treat(10, 10, 10, 10), 1, 2},
        {"15x6 lattice of 2", 15, 6, none, 2, 2},
        {"15x6 lattice of 9", 15, 6, treat(0, 0, 0, 100), 9, 256},
        {"27x8 infinite and NaN tables", 27, 8, none, 3, 17, true},
        {"27x8 infinite and NaN tables treated", 27, 8, treat(80, 80, 80, 80), 3, 17, true},
    };
    for (const BaseCase& c : cases) {
        std::vector<float> p = block(c.w, c.h);
        c.setup(p);
        const auto src = source(c.w, c.h);
        const Tables t = tables(c.n, c.m, c.nonFinite);
        const std::vector<float> want = referenceBase(p, src, t);
        for (LaneSet set : kSets) {
            ForcedLanes forced(set);
            // 37 is no multiple of 4 or 8, so ranges start and stop at shifting places in a row.
            // The second value exceeds the largest image here, 70 x 40 = 2800 pixels, and gives a
            // single range.
            for (uint64_t chunk : {uint64_t{37}, uint64_t{1} << 20}) {
                const std::vector<float> got = runBase(p, src, t, chunk);
                // The number printed is the set that was asked for, which on a processor without
                // it is not the set that ran.
                EXPECT_TRUE(sameBits(got, want)) << c.name << ", lane set " << int(set) << ", ranges of " << chunk
                                                 << ": " << firstDifference(got, want);
            }
        }
    }
}

std::vector<float> runDetail(const std::vector<float>& src, int w, int h, float mode, float amount, float radius,
                             uint64_t chunk) {
    // Source and destination are separate buffers because the kernel reads neighbouring pixels;
    // written in place, later pixels would see changed values.
    std::vector<float> dst(src.size(), -1.0f);
    // The array starts uninitialised, so a new parameter must also be assigned here.
    float p[detailParam::count];
    p[detailParam::width] = float(w), p[detailParam::height] = float(h), p[detailParam::mode] = mode;
    p[detailParam::amount] = amount, p[detailParam::radius] = radius;
    KernelSlot slots[detailMonoSlot::count];
    slots[detailMonoSlot::source] = {const_cast<float*>(src.data()), src.size() * 4};
    slots[detailMonoSlot::destination] = {dst.data(), dst.size() * 4};
    slots[detailMonoSlot::params] = {p, sizeof p};
    KernelEntry entry = findKernel("detailMono");
    const uint64_t count = src.size();
    for (uint64_t begin = 0; begin < count; begin += chunk) entry(slots, count, begin, std::min(count, begin + chunk));
    return dst;
}

TEST(Lanes, DetailMonoMatchesTheScalarKernelBitForBit) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {1, 7}, {9, 1}, {2, 6}, {9, 9}, {17, 12}, {40, 15}};
    struct Pass {
        float mode, amount, radius;
    };
    // Radius 0 acts as 1 and 2.7 as 2. Radius 10 leaves an interior only when both sides exceed 20
    // pixels, so at all of these sizes, even 40 x 15, it tests the case where the whole image is
    // border.
    const Pass passes[] = {{1, 30, 0},  {1, -100, 0}, {2, 70, 0},  {2, 100, 2.7f}, {2, -40, 3},
                           {2, 80, 10}, {3, 90, 0},   {3, -60, 0}, {3, 400, 0},    {0, 50, 0}};
    for (const Size& s : sizes) {
        std::vector<float> img(static_cast<size_t>(s.w) * s.h);
        uint32_t state = 7;
        for (float& v : img) {
            state = state * 1664525u + 1013904223u;
            // Whole levels 0 to 255 plus a fraction in steps of 1/256, which a float holds
            // exactly.
            v = float(state >> 24) + float(state & 0xff) / 256.0f;
        }
        // The limit keeps indices 12 and 19 in range and leaves the four smallest sizes finite.
        // Being neighbours of other pixels too, these values also enter the sums and comparisons
        // around them.
        if (img.size() > 20) {  // values no base pass writes still go through the lanes unchanged
            img[12] = std::numeric_limits<float>::infinity();
            img[19] = std::nanf("");
        }
        for (const Pass& pass : passes) {
            std::vector<float> want;
            {
                // The inner block ends this scope, and so resets the lanes, before the loop below
                // forces its own sets.
                ForcedLanes forced(LaneSet::none);
                want = runDetail(img, s.w, s.h, pass.mode, pass.amount, pass.radius, 1);
            }
            for (LaneSet set : kSets) {
                ForcedLanes forced(set);
                for (uint64_t chunk : {uint64_t{13}, uint64_t{1} << 20}) {
                    const auto got = runDetail(img, s.w, s.h, pass.mode, pass.amount, pass.radius, chunk);
                    EXPECT_TRUE(sameBits(got, want))
                        << s.w << "x" << s.h << " mode " << pass.mode << " radius " << pass.radius << ", lane set "
                        << int(set) << ": " << firstDifference(got, want);
                }
            }
        }
    }
}

TEST(Lanes, ForcedSetsFallBackToWhatTheProcessorHas) {
    // Must be read before anything is forced, as it stands for the processor's own choice in the
    // checks below.
    const LaneSet best = activeLanes();
    {
        ForcedLanes forced(LaneSet::none);
        EXPECT_EQ(activeLanes(), LaneSet::none);
    }
    {
        ForcedLanes forced(LaneSet::sse41);
        // A processor whose best is AVX2 must step down to SSE4.1 when asked, while one with no
        // lanes must stay scalar and not take a set it cannot run.
        EXPECT_EQ(activeLanes(), best == LaneSet::none ? LaneSet::none : LaneSet::sse41);
    }
    EXPECT_EQ(activeLanes(), best);
}

}  // namespace
