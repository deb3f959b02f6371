// Lane versions of the kernels, written once and compiled once per instruction
// set: kernels_lanes.cpp includes this file inside a namespace of its own
// under `#pragma GCC target`. Each function mirrors its scalar original in
// kernels.hpp line by line; the comments there say why each step is as it is.
// Vector operations here are element-wise IEEE operations of the same order,
// so a lane holds the same bits the scalar function returns.
// (No include guard: included on purpose once per instruction set.)

typedef float V __attribute__((vector_size(32)));
typedef int32_t VI __attribute__((vector_size(32)));
typedef uint32_t VU __attribute__((vector_size(32)));
typedef uint16_t U8 __attribute__((vector_size(16)));

inline V splat(float s) { return V{s, s, s, s, s, s, s, s}; }
inline V load(const float* at) {
    V v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
inline void store(float* at, V v, int count) {
    if (count >= kLanes) std::memcpy(at, &v, sizeof v);
    else
        for (int i = 0; i < count; ++i) at[i] = v[i];
}
// The scalar helpers' exact semantics, NaN included: the comparisons are the
// same, so is the operand each picks.
inline V maxv(V a, V b) { return a > b ? a : b; }
inline V minv(V a, V b) { return a < b ? a : b; }
inline V clampv(V v, float lo, float hi) { return minv(maxv(v, splat(lo)), splat(hi)); }
inline V absv(V v) { return reinterpret_cast<V>(reinterpret_cast<VI>(v) & 0x7fffffff); }
inline V select(VI mask, V yes, V no) { return mask ? yes : no; }
inline V toFloat(VI v) { return __builtin_convertvector(v, V); }
// Truncation; callers keep v in 0 .. 2^24.
inline VI toInt(V v) { return __builtin_convertvector(v, VI); }

// cubic() for taps whose distance is known to lie in [0, 1] (near) or in
// [1, 2] (far). At 1 both formulas give +0, and the far one gives +0 at 2,
// the very bits cubic() returns there, so such a tap needs only its own
// formula and no comparison.
inline V cubicNear(V d) {
    const V x = absv(d);
    return 1.5f * x * x * x - 2.5f * x * x + 1.0f;
}
inline V cubicFar(V d) {
    const V x = absv(d);
    return -0.5f * x * x * x + 2.5f * x * x - 4.0f * x + 2.0f;
}

// sourcePosition for eight output pixels (X[i], Y[i]).
inline void sourcePositionv(V X, V Y, const float* p, V& outX, V& outY) {
    if (p[param::geometryMode] == 0.0f) {
        outX = p[param::affineOriginX] + p[param::affineColumnX] * X + p[param::affineRowX] * Y;
        outY = p[param::affineOriginY] + p[param::affineColumnY] * X + p[param::affineRowY] * Y;
        return;
    }
    const float rx = p[param::rectX], ry = p[param::rectY];
    const float sx = p[param::rectWidth], sy = p[param::rectHeight];
    const float ox = p[param::orientedWidth], oy = p[param::orientedHeight];

    V cx = X + 0.5f, cy = Y + 0.5f;
    if (p[param::lens] != 0.0f) {
        const float midX = rx + sx * 0.5f, midY = ry + sy * 0.5f;
        const float radX = maxf(1.0f, sx * 0.5f), radY = maxf(1.0f, sy * 0.5f);
        const V nx = ((cx - midX) / radX) * p[param::lensScale];
        const V ny = ((cy - midY) / radY) * p[param::lensScale];
        const V r2 = nx * nx + ny * ny;
        const V radial = 1.0f + p[param::lensR2] * r2 + p[param::lensR4] * (r2 * r2);
        cx = midX + nx * radial * radX;
        cy = midY + ny * radial * radY;
    }

    const float cropX = p[param::cropOriginX] * ox, cropY = p[param::cropOriginY] * oy;
    const float spanX = p[param::cropWidth] * ox, spanY = p[param::cropHeight] * oy;
    V px = cropX + ((cx - rx) / sx) * spanX - 0.5f;
    V py = cropY + ((cy - ry) / sy) * spanY - 0.5f;

    {
        const float midX = (ox - 1.0f) * 0.5f, midY = (oy - 1.0f) * 0.5f;
        const V dx = (px - midX) / p[param::straightenScale];
        const V dy = (py - midY) / p[param::straightenScale];
        const float cosine = p[param::straightenCos], sine = p[param::straightenSin];
        px = midX + (dx * cosine + dy * sine);
        py = midY + (-dx * sine + dy * cosine);
    }

    if (p[param::warp] != 0.0f) {
        V u = clampv((px + 0.5f) / ox, 0.0f, 1.0f);
        V v = clampv((py + 0.5f) / oy, 0.0f, 1.0f);
        if (std::fabs(p[param::warpRadial]) > 0.0000001f) {
            const V dx = (u - 0.5f) * 2.0f, dy = (v - 0.5f) * 2.0f;
            const V radial = (1.0f + p[param::warpRadial] * (dx * dx + dy * dy)) * p[param::warpRadialScale];
            u = clampv(0.5f + dx * radial * 0.5f, 0.0f, 1.0f);
            v = clampv(0.5f + dy * radial * 0.5f, 0.0f, 1.0f);
        }
        V den = p[param::projectiveDu] * u + p[param::projectiveDv] * v + 1.0f;
        den = select(absv(den) < 1e-12f, select(den < 0.0f, splat(-1e-12f), splat(1e-12f)), den);
        const V pu = p[param::projectiveXu] * u + p[param::projectiveXv] * v + p[param::projectiveX1];
        const V pv = p[param::projectiveYu] * u + p[param::projectiveYv] * v + p[param::projectiveY1];
        u = clampv(pu / den, 0.0f, 1.0f);
        v = clampv(pv / den, 0.0f, 1.0f);
        px = u * ox - 0.5f;
        py = v * oy - 0.5f;
    }

    if (p[param::flip] != 0.0f) px = (ox - 1.0f) - px;

    const float W = p[param::sourceWidth], H = p[param::sourceHeight];
    const float turn = p[param::quarterTurn];
    if (turn == 1.0f) {
        outX = py, outY = (H - 1.0f) - px;
    } else if (turn == 2.0f) {
        outX = (W - 1.0f) - px, outY = (H - 1.0f) - py;
    } else if (turn == 3.0f) {
        outX = (W - 1.0f) - py, outY = px;
    } else {
        outX = px, outY = py;
    }
}

// Sixteen samples in two halves of eight, seen as eight pairs of samples.
// The shuffles below work within each half, as the unpack instructions do,
// so two lanes' taps move in one step.
template <int... I>
inline VU shuffle(VU a, VU b) {
    return __builtin_shufflevector(a, b, I...);
}
inline VU lo32(VU a, VU b) { return shuffle<0, 8, 1, 9, 4, 12, 5, 13>(a, b); }
inline VU hi32(VU a, VU b) { return shuffle<2, 10, 3, 11, 6, 14, 7, 15>(a, b); }
inline VU lo64(VU a, VU b) { return shuffle<0, 1, 8, 9, 4, 5, 12, 13>(a, b); }
inline VU hi64(VU a, VU b) { return shuffle<2, 3, 10, 11, 6, 7, 14, 15>(a, b); }
// Eight samples at `low` in the first half, eight at `high` in the second.
inline VU halves(const uint16_t* low, const uint16_t* high) {
    U8 a, b;
    std::memcpy(&a, low, sizeof a);
    std::memcpy(&b, high, sizeof b);
    return reinterpret_cast<VU>(__builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}
// The first and the second sample of each pair, as floats (exact below 2^24).
inline V firstOfPairs(VU v) { return toFloat(reinterpret_cast<VI>(v & 0xffffu)); }
inline V secondOfPairs(VU v) { return toFloat(reinterpret_cast<VI>(v >> 16)); }

// The twelve samples (four pixels of R, G, B) that start at at[i] + offset
// for each lane i, turned into twelve vectors: out[s][i] = at[i][offset + s].
// Lanes i and i + 4 share a vector, one in each half; pairs of neighbouring
// samples move together and are parted by masks and shifts at the end.
// Nothing is read beyond the twelve samples.
inline void transposeTaps(const uint16_t* const at[kLanes], int64_t offset, V out[12]) {
    VU a[4], b[4];
    for (int i = 0; i < 4; ++i) {
        a[i] = halves(at[i] + offset, at[i + 4] + offset);          // samples 0 to 7
        b[i] = halves(at[i] + offset + 4, at[i + 4] + offset + 4);  // samples 4 to 11
    }
    const VU t0 = lo32(a[0], a[1]), t1 = hi32(a[0], a[1]), t2 = lo32(a[2], a[3]), t3 = hi32(a[2], a[3]);
    const VU pairs[6] = {lo64(t0, t2),
                         hi64(t0, t2),
                         lo64(t1, t3),
                         hi64(t1, t3),
                         lo64(hi32(b[0], b[1]), hi32(b[2], b[3])),
                         hi64(hi32(b[0], b[1]), hi32(b[2], b[3]))};
    for (int k = 0; k < 6; ++k) out[2 * k] = firstOfPairs(pairs[k]), out[2 * k + 1] = secondOfPairs(pairs[k]);
}

// rawAt for the eight pixels (x + i, y).
inline void rawAt8(const BaseMonoArgs& a, int64_t x, int64_t y, V& outR, V& outG, V& outB) {
    const float* p = a.p;
    const VI xi = VI{0, 1, 2, 3, 4, 5, 6, 7} + static_cast<int32_t>(x);
    const V X = toFloat(xi), Y = splat(static_cast<float>(y));
    const V cx = X + 0.5f, cy = Y + 0.5f;
    const float x0 = p[param::rectX], y0 = p[param::rectY];
    const VI outside = (cx < x0) | (cy < y0) | (cx >= x0 + p[param::rectWidth]) | (cy >= y0 + p[param::rectHeight]);
    const V fill = splat(p[param::fillGrey]);
    bool anyInside = false;
    for (int i = 0; i < kLanes; ++i) anyInside |= outside[i] == 0;
    if (!anyInside) {
        outR = outG = outB = fill;
        return;
    }

    V posX, posY;
    sourcePositionv(X, Y, p, posX, posY);
    posX = clampv(posX, 0.0f, p[param::sourceWidth] - 1.0f);
    posY = clampv(posY, 0.0f, p[param::sourceHeight] - 1.0f);
    const VI bx = toInt(posX), by = toInt(posY);

    // With b = floor(pos) (pos >= 0 and below 2^24), pos - (b + k - 1) lies in
    // [1, 2) for k = 0, [0, 1) for k = 1, [-1, 0) for k = 2 and [-2, -1) for
    // k = 3. Each subtraction is rounded, but rounding never leaves the closed
    // range, whose ends are floats.
    V wx[4], wy[4];
    for (int k = 0; k < 4; ++k) {
        const V dx = posX - toFloat(bx + (k - 1)), dy = posY - toFloat(by + (k - 1));
        wx[k] = k == 1 || k == 2 ? cubicNear(dx) : cubicFar(dx);
        wy[k] = k == 1 || k == 2 ? cubicNear(dy) : cubicFar(dy);
    }

    const Source& src = a.src;
    const int64_t maxX = src.width - 1, maxY = src.height - 1;
    const int64_t rowSamples = src.width * 3;
    V sumR = splat(0.0f), sumG = splat(0.0f), sumB = splat(0.0f), sumT = splat(0.0f);
    auto accumulate = [&](int ky, const V s[12]) {
        for (int kx = 0; kx < 4; ++kx) {
            // The scalar sum adds weight x 1 to the total: the same bits as the weight.
            const V weight = wy[ky] * wx[kx];
            sumR += s[kx * 3] * weight;
            sumG += s[kx * 3 + 1] * weight;
            sumB += s[kx * 3 + 2] * weight;
            sumT += weight;
        }
    };
    // Positions are clamped into the source and below 2^24, so they fit the
    // lanes' 32-bit integers; so does maxX + 1, maxY + 1.
    const VI inside =
        (bx >= 1) & (bx + 2 <= static_cast<int32_t>(maxX)) & (by >= 1) & (by + 2 <= static_cast<int32_t>(maxY));
    bool allInside = true;
    for (int i = 0; i < kLanes; ++i) allInside &= inside[i] != 0;
    const uint16_t* row[kLanes];
    if (allInside) {
        // Every lane's 4 x 4 taps lie inside the source: each lane's first
        // row is found once and the next rows are one source row further.
        for (int i = 0; i < kLanes; ++i)
            row[i] =
                src.samples + (static_cast<int64_t>(by[i]) - 1) * rowSamples + (static_cast<int64_t>(bx[i]) - 1) * 3;
        for (int ky = 0; ky < 4; ++ky) {
            V s[12];
            transposeTaps(row, ky * rowSamples, s);
            accumulate(ky, s);
        }
    } else {
        // Lanes whose four columns lie inside the source read them in place;
        // the others read a copy with the columns clamped to the border.
        uint16_t border[kLanes][12];
        for (int ky = 0; ky < 4; ++ky) {
            for (int i = 0; i < kLanes; ++i) {
                const int64_t bxi = bx[i];
                const uint16_t* line = src.samples + clampIndex(by[i] + ky - 1, maxY) * rowSamples;
                if (bxi >= 1 && bxi + 2 <= maxX) {
                    row[i] = line + (bxi - 1) * 3;
                } else {
                    for (int k = 0; k < 4; ++k)
                        std::memcpy(&border[i][k * 3], line + clampIndex(bxi + k - 1, maxX) * 3, 6);
                    row[i] = border[i];
                }
            }
            V s[12];
            transposeTaps(row, 0, s);
            accumulate(ky, s);
        }
    }
    const V t = select(sumT == 0.0f, splat(1.0f), sumT);
    const V scale = 255.0f / 65535.0f / t;
    outR = select(outside, fill, clampv(sumR * scale, 0.0f, 255.0f));
    outG = select(outside, fill, clampv(sumG * scale, 0.0f, 255.0f));
    outB = select(outside, fill, clampv(sumB * scale, 0.0f, 255.0f));
}

inline void rawRunImpl(const BaseMonoArgs& a, int64_t x, int64_t y, int count, float* r, float* g, float* b) {
    for (int i = 0; i < count; i += kLanes) {
        V vr, vg, vb;
        rawAt8(a, x + i, y, vr, vg, vb);
        store(r + i, vr, count - i);
        store(g + i, vg, count - i);
        store(b + i, vb, count - i);
    }
}

inline V lowerIndex(V q, uint32_t top, VU& index) {
    VU i = __builtin_convertvector(toInt(q), VU);
    i = i < top ? i : top;
    index = i;
    return q - toFloat(reinterpret_cast<VI>(i));
}

// table[index[i]] and table[index[i] + 1] for every lane i: each lane's two
// neighbours are read by one 8-byte load, and the pairs are then split.
inline void lookUpPairs(const float* table, VU index, V& first, V& second) {
    typedef float F2 __attribute__((vector_size(8)));
    typedef float F4 __attribute__((vector_size(16)));
    uint32_t at[kLanes];
    std::memcpy(at, &index, sizeof at);
    F2 pair[kLanes];
    for (int i = 0; i < kLanes; ++i) std::memcpy(&pair[i], table + at[i], sizeof(F2));
    F4 q[4];
    for (int k = 0; k < 4; ++k) q[k] = __builtin_shufflevector(pair[2 * k], pair[2 * k + 1], 0, 1, 2, 3);
    const V lanes0145 = __builtin_shufflevector(q[0], q[2], 0, 1, 2, 3, 4, 5, 6, 7);
    const V lanes2367 = __builtin_shufflevector(q[1], q[3], 0, 1, 2, 3, 4, 5, 6, 7);
    first = __builtin_shufflevector(lanes0145, lanes2367, 0, 2, 8, 10, 4, 6, 12, 14);
    second = __builtin_shufflevector(lanes0145, lanes2367, 1, 3, 9, 11, 5, 7, 13, 15);
}

inline void monoToneRunImpl(const BaseMonoArgs& a, const float* r, const float* g, const float* b, int count,
                            float* dst) {
    const uint32_t n = a.n, m = a.m, top = n - 1;
    const float scale = static_cast<float>(n - 1) / 255.0f;
    const float toneScale = static_cast<float>(m - 1) / 255.0f;
    for (int i0 = 0; i0 < count; i0 += kLanes) {
        const int lanes = count - i0 < kLanes ? count - i0 : kLanes;
        V R = splat(0.0f), G = splat(0.0f), B = splat(0.0f);
        if (lanes == kLanes) R = load(r + i0), G = load(g + i0), B = load(b + i0);
        else
            for (int i = 0; i < lanes; ++i) R[i] = r[i0 + i], G[i] = g[i0 + i], B[i] = b[i0 + i];
        VU lr, lg, lb;
        const V fr = lowerIndex(clampv(R, 0.0f, 255.0f) * scale, top, lr);
        const V fg = lowerIndex(clampv(G, 0.0f, 255.0f) * scale, top, lg);
        const V fb = lowerIndex(clampv(B, 0.0f, 255.0f) * scale, top, lb);
        const VU hr = lr + 1 < top ? lr + 1 : top, hg = lg + 1 < top ? lg + 1 : top, hb = lb + 1 < top ? lb + 1 : top;
        const VU rlo = lr * n, rhi = hr * n;
        const VU i00 = (rlo + lg) * n, i01 = (rlo + hg) * n, i10 = (rhi + lg) * n, i11 = (rhi + hg) * n;
        V va, vb, vc, vd, ve, vg, vh, vj;
        bool belowTop = true;
        for (int i = 0; i < kLanes; ++i) belowTop &= lb[i] < top;
        if (belowTop) {
            // hb = lb + 1 in every lane: each corner's two blue neighbours are adjacent.
            lookUpPairs(a.lut, i00 + lb, va, vb);
            lookUpPairs(a.lut, i01 + lb, vc, vd);
            lookUpPairs(a.lut, i10 + lb, ve, vg);
            lookUpPairs(a.lut, i11 + lb, vh, vj);
        } else {
            for (int i = 0; i < kLanes; ++i) {
                va[i] = a.lut[i00[i] + lb[i]], vb[i] = a.lut[i00[i] + hb[i]];
                vc[i] = a.lut[i01[i] + lb[i]], vd[i] = a.lut[i01[i] + hb[i]];
                ve[i] = a.lut[i10[i] + lb[i]], vg[i] = a.lut[i10[i] + hb[i]];
                vh[i] = a.lut[i11[i] + lb[i]], vj[i] = a.lut[i11[i] + hb[i]];
            }
        }
        const V ab = va + (vb - va) * fb, cd = vc + (vd - vc) * fb;
        const V eg = ve + (vg - ve) * fb, hj = vh + (vj - vh) * fb;
        const V lo = ab + (cd - ab) * fg, hi = eg + (hj - eg) * fg;
        const V v = lo + (hi - lo) * fr;

        const V pos = clampv(v, 0.0f, 255.0f) * toneScale;
        VU ti = __builtin_convertvector(toInt(pos), VU);
        ti = ti > m - 2 ? m - 2 : ti;
        V t0, t1;
        lookUpPairs(a.tone, ti, t0, t1);  // ti <= m - 2
        store(dst + i0, clampv(t0 + (t1 - t0) * (pos - toFloat(reinterpret_cast<VI>(ti))), 0.0f, 255.0f), lanes);
    }
}

inline V sharpenv(V c, V n, V s, V w, V e, float amount) {
    const float strength = minf(1.0f, std::fabs(amount) / 100.0f);
    if (amount < 0.0f) return c + ((c + n + s + w + e) / 5.0f - c) * strength;
    const V range = maxv(maxv(maxv(maxv(c, n), s), w), e) - minv(minv(minv(minv(c, n), s), w), e);
    const V detail = 4.0f * c - n - s - w - e;
    const V magnitude = absv(detail) - 2.5f;
    const V sign = select(detail > 0.0f, splat(1.0f), select(detail < 0.0f, splat(-1.0f), splat(0.0f)));
    const V delta = sign * magnitude * (0.4598f * strength) * minv(splat(1.0f), (range - 3.0f) / 14.0f);
    const float limit = 1.0f + 16.0f * strength;
    const V moved = clampv(c + clampv(delta, -limit, limit), 0.0f, 255.0f);
    return select((range <= 3.0f) | (magnitude <= 0.0f), c, moved);
}

inline void detailRunImpl(const DetailMonoArgs& a, int64_t x, int64_t y, int64_t w, int64_t h, int count) {
    const int64_t mode = toInt64(a.p[detailParam::mode]);
    const float amount = a.p[detailParam::amount];
    const int64_t r = borderWidth(a);
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        const int64_t id = y * w + x + i;
        auto at = [&](int64_t dx, int64_t dy) { return load(a.src + id + dy * w + dx); };
        const V c = at(0, 0);
        V out;
        if (mode == 1) {
            const V local =
                (at(-1, -1) + at(0, -1) + at(1, -1) + at(-1, 0) + at(1, 0) + at(-1, 1) + at(0, 1) + at(1, 1)) / 8.0f;
            const V weight = 0.28f + 0.72f * (1.0f - minv(splat(1.0f), absv(c - 128.0f) / 128.0f));
            out = clampv(c + (c - local) * (amount / 100.0f * 0.44f) * weight, 0.0f, 255.0f);
        } else if (mode == 2) {
            const V local = (at(-r, 0) + at(r, 0) + at(0, -r) + at(0, r) + 2.0f * c) / 6.0f;
            const V weight = 0.35f + 0.65f * (1.0f - minv(splat(1.0f), absv(c - 128.0f) / 128.0f));
            out = clampv(c + (c - local) * (amount / 100.0f * 0.58f) * weight, 0.0f, 255.0f);
        } else {
            out = sharpenv(c, at(0, -1), at(0, 1), at(-1, 0), at(1, 0), amount);
        }
        store(a.dst + id, out, kLanes);
    }
    for (; i < count; ++i) detailMonoAt(y * w + x + i, x + i, y, w, h, a);
}

inline V lumav(V r, V g, V b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
inline V smoothstepv(V t) { return t * t * (3.0f - 2.0f * t); }

// colorAtWith for `count` pixels (x + i, y) whose untreated colours sit in
// three planes of a table: the pixel's own at r[0], g[0], b[0], its
// neighbour (dx, dy) at offset dy * stride + dx. The table holds every cell
// up to two pixels around, plus kLanes cells of slack after its last.
inline void colorRunImpl(const float* p, int64_t x, int64_t y, int count, const float* r, const float* g,
                         const float* b, int64_t stride, float* outR, float* outG, float* outB) {
    const float pop = popAmount(p);
    const bool sharpR = sharpens(p, param::sharpenRed), sharpG = sharpens(p, param::sharpenGreen),
               sharpB = sharpens(p, param::sharpenBlue);
    const float micro = pop * (1.0f + 3.0f * pop * pop);
    const float drive = pop * (0.95f + 1.05f * pop);
    const float x0 = p[param::rectX], y0 = p[param::rectY];
    for (int i = 0; i < count; i += kLanes) {
        auto at = [&](const float* plane, int dx, int dy) { return load(plane + i + dy * stride + dx); };
        const V cr = at(r, 0, 0), cg = at(g, 0, 0), cb = at(b, 0, 0);
        V oR = cr, oG = cg, oB = cb;
        const V nr = at(r, 0, -1), ng = at(g, 0, -1), nb = at(b, 0, -1);
        const V sr = at(r, 0, 1), sg = at(g, 0, 1), sb = at(b, 0, 1);
        const V wr = at(r, -1, 0), wg = at(g, -1, 0), wb = at(b, -1, 0);
        const V er = at(r, 1, 0), eg = at(g, 1, 0), eb = at(b, 1, 0);
        if (sharpR) oR = sharpenv(cr, nr, sr, wr, er, p[param::sharpenRed]);
        if (sharpG) oG = sharpenv(cg, ng, sg, wg, eg, p[param::sharpenGreen]);
        if (sharpB) oB = sharpenv(cb, nb, sb, wb, eb, p[param::sharpenBlue]);
        if (pop > kAmountThreshold) {
            const V fr = (nr + sr + wr + er) * 0.25f, fg = (ng + sg + wg + eg) * 0.25f,
                    fb = (nb + sb + wb + eb) * 0.25f;
            const V l = lumav(oR, oG, oB);
            const V fineLuma = lumav(fr, fg, fb);
            const VI xi = VI{0, 1, 2, 3, 4, 5, 6, 7} + static_cast<int32_t>(x + i);
            const V cx = toFloat(xi) + 0.5f;
            const float cy = static_cast<float>(y) + 0.5f;
            const bool rowNearEdge = cy < y0 + 2.0f || cy >= y0 + p[param::rectHeight] - 2.0f;
            const VI nearEdge =
                (cx < x0 + 2.0f) | (cx >= x0 + p[param::rectWidth] - 2.0f) | (rowNearEdge ? VI{} - 1 : VI{});
            V broad = fineLuma;
            bool anyInside = false;
            for (int k = 0; k < kLanes; ++k) anyInside |= nearEdge[k] == 0;
            if (anyInside) {
                const V br = (at(r, 0, -2) + at(r, 0, 2) + at(r, -2, 0) + at(r, 2, 0)) * 0.25f;
                const V bg = (at(g, 0, -2) + at(g, 0, 2) + at(g, -2, 0) + at(g, 2, 0)) * 0.25f;
                const V bb = (at(b, 0, -2) + at(b, 0, 2) + at(b, -2, 0) + at(b, 2, 0)) * 0.25f;
                broad = select(nearEdge, fineLuma, lumav(br, bg, bb));
            }
            const V protection = 0.16f + 0.84f * (1.0f - minv(splat(1.0f), absv(l - 127.5f) / 127.5f));
            const V fineDetail = l - fineLuma;
            const V edge = smoothstepv(clampv((absv(fineDetail) - 1.25f) / 7.25f, 0.0f, 1.0f));
            const V delta =
                clampv((l - broad) * (0.44f * micro) * protection + fineDetail * (0.22f * micro) * edge * protection,
                       -48.0f, 48.0f);
            oR = clampv(oR + delta, 0.0f, 255.0f);
            oG = clampv(oG + delta, 0.0f, 255.0f);
            oB = clampv(oB + delta, 0.0f, 255.0f);
            {
                const V base = lumav(oR, oG, oB);
                const V chroma = maxv(maxv(oR, oG), oB) - minv(minv(oR, oG), oB);
                const V confidence = smoothstepv(clampv((chroma - 4.0f) / 20.0f, 0.0f, 1.0f));
                const V k = 0.32f * drive * protection * confidence;
                oR = oR + ((oR - base) - (fr - fineLuma)) * k;
                oG = oG + ((oG - base) - (fg - fineLuma)) * k;
                oB = oB + ((oB - base) - (fb - fineLuma)) * k;
                const V shift = base - lumav(oR, oG, oB);
                oR = oR + shift, oG = oG + shift, oB = oB + shift;
            }
            const V base = lumav(oR, oG, oB);
            const V chroma = maxv(maxv(oR, oG), oB) - minv(minv(oR, oG), oB);
            const V chroma01 = clampv(chroma / 255.0f, 0.0f, 1.0f);
            const V low = smoothstepv(clampv((chroma01 - 0.025f) / 0.095f, 0.0f, 1.0f));
            const V high = smoothstepv(clampv((chroma01 - 0.72f) / 0.24f, 0.0f, 1.0f));
            const V factor = (1.0f + 0.06f * drive) * (1.0f + 0.42f * drive * low * (1.0f - high) * protection);
            oR = clampv(base + (oR - base) * factor, 0.0f, 255.0f);
            oG = clampv(base + (oG - base) * factor, 0.0f, 255.0f);
            oB = clampv(base + (oB - base) * factor, 0.0f, 255.0f);
        }
        store(outR + i, oR, count - i);
        store(outG + i, oG, count - i);
        store(outB + i, oB, count - i);
    }
}
