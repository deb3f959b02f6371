// Row kernels of the development, the stages and the resampler: plain loops
// over contiguous floats and samples that the compiler vectorises, built for
// AVX2 and for the baseline processor and chosen when the program loads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace negdev::kernels {

// 16-bit samples to unit floats (65535 = 1) and back (rounded, clamped, NaN 0).
void unitFromSamples(const std::uint16_t* src, float* dst, std::size_t n);
void samplesFromUnit(const float* src, std::uint16_t* dst, std::size_t n);

// RGB samples to RGBA with the given alpha.
void rgbToRgba(const std::uint16_t* rgb, std::uint16_t alpha, std::uint16_t* rgba, int width);

// 16-bit samples as floats of the same value.
void floatFromSamples(const std::uint16_t* src, float* dst, std::size_t n);

// acc[i] += weight × src[i].
void addScaled(float* acc, const float* src, float weight, std::size_t n);

// Interleaved RGB rows of `width` pixels.
// Each pixel through a 3 × 4 matrix (the fourth column is added).
void applyMatrix(float* rgb, int width, const float (&m)[3][4]);
// Each pixel scaled by a gain read, linearly interpolated, from `table`
// (size + 2 entries over luminance 0..1) at its luminance clamped to 0..1;
// `scratch` holds `width` floats.
void applyLuminanceGain(float* rgb, int width, const float* table, int size, float* scratch);
// Clamped to 0..1 (NaN gives 0).
void clampUnit(float* v, std::size_t n);
// Square-root luminance.
void squareRootLuma(const float* rgb, float* luma, int width);
// The unsharp masks' result: each pixel scaled by the square of the ratio of
// the sharpened to the original square-root luminance, written as samples.
// luma + s × (luma − fine) + d × (luma − coarse), clamped at 0, is the new luma.
void sharpenedSamples(const float* rgb, const float* luma, const float* fine, float s, const float* coarse, float d,
                      std::uint16_t* out, int width);

// Noise reduction on square-root encoded values.
// RGB samples to square-root luma and the red and blue differences from it.
void squareRootEncode(const std::uint16_t* rgb, float* luma, float* dr, float* db, int width);
// Back to RGB samples (negative square roots as 0, rounded, clamped).
void squareRootDecode(const float* luma, const float* dr, const float* db, std::uint16_t* rgb, std::size_t n);
// out[x] = the sum of src[x + i × stride] for i in [0, taps).
void windowSums(const float* src, float* out, int width, int taps, std::size_t stride);
void squareInPlace(float* v, std::size_t n);
// The guided filter's linear coefficients from box sums of I and I² (`norm`
// turns a sum into a mean), in their place: a = var / (var + eps) replaces
// the sum of I, b = (1 − a) mean the sum of I².
void guidedCoefficients(float* sumToA, float* sumSqToB, float norm, float eps, std::size_t n);
// I = mean(a) × I + mean(b), from box sums of a and b.
void guidedResult(const float* sumA, const float* sumB, float norm, float* guide, std::size_t n);
// v += amount × (sum × norm − v).
void blendToward(float* v, const float* sum, float norm, float amount, std::size_t n);

}  // namespace negdev::kernels

namespace negdev::kernels {

// Bayer development rows (int samples, black-subtracted and white-balanced).
// Mosaic samples scaled: dst[x] = clip16(int((src[x] − black) × scale)) with
// the black and scale of the column's parity, negative differences as 0.
void scaleMosaicRow(const std::uint16_t* src, int* dst, int width, const unsigned (&black)[2], const float (&scale)[2]);
// The largest black-subtracted sample of a row.
unsigned largestAboveBlack(const std::uint16_t* src, int width, const unsigned (&black)[2]);
// Green at the non-green columns (those of parity `parity`) of [from, to):
// patterned pixel grouping, or bilinear; the green columns keep their sample.
// `p` is the row in a buffer of rows `stride` apart, with three rows above
// and below (one for bilinear) and three columns left and right of the range.
void greenRow(const int* p, std::ptrdiff_t stride, int* green, int parity, int from, int to, bool ppg);
// Red and blue of [from, to): `horizontal` receives the colour found left and
// right of the row's green samples (the row's own non-green colour),
// `vertical` the other one. c* are mosaic rows, g* green rows (up, middle,
// down), with one column either side of the range.
void redBlueRow(const int* cu, const int* cm, const int* cd, const int* gu, const int* gm, const int* gd, int parity,
                int from, int to, bool ppg, int* horizontal, int* vertical);
// Camera RGB through the camera matrix (row-major 3 × 3), truncated and
// clamped to 16-bit samples, interleaved.
void cameraToSamples(const int* r, const int* g, const int* b, const float (&m)[9], std::uint16_t* out, int width);

}  // namespace negdev::kernels
