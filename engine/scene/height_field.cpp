/*
 * Stores a power-of-two terrain as 16-bit quantised heights. It also keeps a chain of coarser
 * height levels and, from level 1 on, one min/max bounds node per cell packed as hi << 16 | lo,
 * plus optional packed RGBA albedo levels and one material byte per cell. Construction and
 * setHeights write level 0 and rebuild everything. An edit goes through updateRect: planUpdate
 * first works out the rect each level must redo, then rebuildLevels recomputes the heights of all
 * levels before any bounds. Every lookup moves indices onto the grid through edgeIndex, clamping
 * or wrapping by clampEdges; view exposes the raw arrays with their offsets.
 */
#include "scene/height_field.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace qlmr {

namespace {

// Number of entries behind heights and bounds so a full SIMD load at the last
// valid index stays inside the array.
constexpr size_t kTailPadding = 8;

bool isPowerOfTwo(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

uint32_t log2Of(uint32_t powerOfTwo) { return uint32_t(std::countr_zero(powerOfTwo)); }

// An index moved onto [0, size): clamped to the edge or wrapped by masking.
inline int32_t edgeIndex(int64_t i, uint32_t size, bool clamp)
{
    if (clamp) {
        return int32_t(std::clamp<int64_t>(i, 0, int64_t(size) - 1));
    }
    // Masking wraps correctly only for power-of-two sizes, which the constructors and setAlbedo
    // require: with size 8, index -1 becomes 7 and 9 becomes 1, where clamping gives 0 and 7.
    return int32_t(uint64_t(i) & uint64_t(size - 1));
}

// A floored sample coordinate as an index for edgeIndex. Coordinates far
// outside the grid (or NaN) do not fit an integer: they are brought into a
// range that still lies beyond every edge, so a clamping field reads its
// nearest edge sample instead of whatever the out-of-range conversion gives.
// NaN reads sample 0; its fractions make the result NaN anyway.
inline int64_t sampleIndex(float floored)
{
    if (std::isnan(floored)) {
        return 0;
    }
    // 2^62 is exactly representable, converts to int64 without overflow and leaves room for the +
    // 1 neighbour index the lookups add.
    constexpr float kFar = 0x1p62f;
    return int64_t(std::clamp(floored, -kFar, kFar));
}

// Integer division rounding towards minus infinity, which planning needs for ranges reaching below
// 0: floorDiv(-1, 2) is -1 where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// For example ceilDiv(3, 2) = -floorDiv(-3, 2) = 2.
int64_t ceilDiv(int64_t a, int64_t b) { return -floorDiv(-a, b); }

// One axis of a planned range; empty when lo >= hi.
struct AxisRange {
    int64_t lo = 0;
    int64_t hi = 0;
    bool empty() const { return lo >= hi; }
};

// The whole-extent rule for tiling fields and the clamp to [0, size); an
// empty range becomes 0, 0.
AxisRange fitToLevel(AxisRange r, uint32_t size, bool wrap)
{
    if (r.empty()) {
        return {};
    }
    // On a wrapping field, a range crossing an edge would split in two; the whole axis is taken
    // instead, which covers both parts.
    if (wrap && (r.lo < 0 || r.hi > int64_t(size))) {
        return {0, int64_t(size)};
    }
    r.lo = std::max<int64_t>(r.lo, 0);
    r.hi = std::min<int64_t>(r.hi, size);
    return r.empty() ? AxisRange{} : r;
}

FieldRect toRect(AxisRange x, AxisRange y)
{
    if (x.empty() || y.empty()) {
        return {};
    }
    return {uint32_t(x.lo), uint32_t(y.lo), uint32_t(x.hi), uint32_t(y.hi)};
}

std::vector<uint16_t> quantizeHeights(uint32_t width, uint32_t height, std::span<const float> values)
{
    if (values.size() != size_t(width) * height) {
        throw std::invalid_argument("height data size mismatch");
    }
    std::vector<uint16_t> out(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        float h = values[i];
        // NaN survives min/max, and lroundf(NaN) is unspecified: treat it as 0.
        h = std::isnan(h) ? 0.0f : std::min(std::max(h, 0.0f), 1.0f);
        // 0.5 becomes lroundf(32767.5) = 32768, since halves round away from zero.
        out[i] = uint16_t(std::lroundf(h * 65535.0f));
    }
    return out;
}

constexpr float kHeightScale = 1.0f / 65535.0f; // 1.5259022e-5
constexpr float kByteScale = 0.003921569f;       // 1 / 255

} // namespace

// ---------------------------------------------------------------- construction

std::string squareFieldEdgeError(uint32_t edge)
{
    // Applies the constructor's rules and messages to a square edge, so an edge can be checked
    // without building a field.
    if (!isPowerOfTwo(edge)) {
        return "field width must be a power of two";
    }
    // A square field of edge 2^k has k + 1 levels.
    if (log2Of(edge) + 1 > kMaxFieldLevels) {
        return "field too large";
    }
    return {};
}

DisplacementField::DisplacementField(uint32_t width_, uint32_t height_, std::span<const uint16_t> data,
                                     bool clampEdges_)
{
    if (!isPowerOfTwo(width_)) {
        throw std::invalid_argument("field width must be a power of two");
    }
    if (!isPowerOfTwo(height_)) {
        throw std::invalid_argument("field height must be a power of two");
    }
    if (data.size() != size_t(width_) * height_) {
        throw std::invalid_argument("height data size mismatch");
    }
    const uint32_t lw = log2Of(width_);
    const uint32_t lh = log2Of(height_);
    if (std::max(lw, lh) + 1 > kMaxFieldLevels) {
        throw std::invalid_argument("field too large");
    }
    width = width_;
    height = height_;
    log2Width = lw;
    log2Height = lh;
    // levels follows the longer axis, so the shorter one stops halving earlier; rebuilding and
    // planning therefore allow an axis whose size does not halve between levels.
    levels = std::max(lw, lh) + 1;
    clampEdges = clampEdges_;

    size_t samples = 0;
    size_t nodes = 0;
    // Level 0 has heights but no bounds: bounds offsets are assigned from level 1, and nodes
    // counts only the coarser levels.
    for (uint32_t level = 0; level < levels; ++level) {
        heightOffsets[level] = uint32_t(samples);
        const size_t count = size_t(levelWidth(level)) * levelHeight(level);
        samples += count;
        if (level >= 1) {
            boundsOffsets[level] = uint32_t(nodes);
            nodes += count;
        }
    }
    // Both arrays start zeroed; level 0 is then copied to the front (its offset is 0) and
    // rebuildAll fills the rest. The max with 1 keeps a node entry ahead of the padding even for a
    // one-level field.
    heights.assign(samples + kTailPadding, 0);
    bounds.assign(std::max<size_t>(nodes, 1) + kTailPadding, 0);
    std::copy(data.begin(), data.end(), heights.begin());
    rebuildAll();
}

// The quantised vector is a temporary that lives until the delegated constructor returns, so the
// span it lends stays valid for the copy.
DisplacementField::DisplacementField(uint32_t width_, uint32_t height_, std::span<const float> data,
                                     bool clampEdges_)
    : DisplacementField(width_, height_, std::span<const uint16_t>(quantizeHeights(width_, height_, data)),
                        clampEdges_)
{
}

// Delegates everything to the move assignment below.
DisplacementField::DisplacementField(DisplacementField&& other) noexcept
{
    *this = std::move(other);
}

DisplacementField& DisplacementField::operator=(DisplacementField&& other) noexcept
{
    if (this == &other) {
        return *this;
    }
    // The source is left with no levels, which texel and sampleHeight answer with 0. It also has
    // an albedo width of 0, so hasAlbedo fails for it.
    width = std::exchange(other.width, 0);
    height = std::exchange(other.height, 0);
    levels = std::exchange(other.levels, 0);
    log2Width = std::exchange(other.log2Width, 0);
    log2Height = std::exchange(other.log2Height, 0);
    clampEdges = std::exchange(other.clampEdges, true);
    heights = std::exchange(other.heights, {});
    bounds = std::exchange(other.bounds, {});
    heightOffsets = std::exchange(other.heightOffsets, {});
    boundsOffsets = std::exchange(other.boundsOffsets, {});
    albedoWidth = std::exchange(other.albedoWidth, 0);
    albedoHeight = std::exchange(other.albedoHeight, 0);
    albedo = std::exchange(other.albedo, {});
    albedoOffsets = std::exchange(other.albedoOffsets, {});
    materials = std::exchange(other.materials, {});
    pixelGrid = std::exchange(other.pixelGrid, 0);
    pixelGridOffsetX = std::exchange(other.pixelGridOffsetX, 0);
    pixelGridOffsetY = std::exchange(other.pixelGridOffsetY, 0);
    return *this;
}

void DisplacementField::setHeights(std::span<const uint16_t> data)
{
    if (data.size() != size_t(width) * height) {
        throw std::invalid_argument("height data size mismatch");
    }
    // Overwrites level 0 in place; every coarser level and all bounds are then recomputed from it.
    std::copy(data.begin(), data.end(), heights.begin());
    rebuildAll();
}

void DisplacementField::rebuildAll() { updateRect(FieldRect{0, 0, width, height}); }

// ---------------------------------------------------------------- update planning

FieldUpdate DisplacementField::planUpdate(const FieldRect& rect) const
{
    FieldUpdate update;
    update.levels = levels;
    const bool wrap = !clampEdges;

    // lo and hi are unsigned, so only the far end can leave the grid. On a wrapping field a rect
    // running past it wraps to the start, so the whole axis is redone.
    auto levelZeroAxis = [wrap](uint32_t lo, uint32_t hi, uint32_t size) {
        if (lo >= hi) {
            return AxisRange{};
        }
        AxisRange r{lo, hi};
        if (wrap && r.hi > int64_t(size)) {
            r = {0, int64_t(size)};
        }
        r.hi = std::min<int64_t>(r.hi, size);
        // A range wholly past the edge of a clamping field touches nothing.
        return r.empty() ? AxisRange{} : r;
    };
    AxisRange hx = levelZeroAxis(rect.x0, rect.x1, width);
    AxisRange hy = levelZeroAxis(rect.y0, rect.y1, height);
    update.heightRects[0] = toRect(hx, hy);
    if (update.heightRects[0].empty() || levels < 2) {
        return update;
    }

    // Per axis: the level's height range from the finer level's, and its
    // bounds range from the finer level's bounds (level 0's heights for L = 1)
    // widened by the node's dependence on its own sample and the next one.
    auto nextAxis = [wrap](uint32_t level, uint32_t parentSize, uint32_t size, AxisRange& heightRange,
                           AxisRange& boundsRange) {
        // r is 2 where this axis halves and 1 where it has stopped; only a halving axis spreads
        // through the 3-tap tent.
        const int64_t r = parentSize / size;
        AxisRange h = heightRange;
        if (r == 2) {
            // A coarse sample x reads finer samples 2x - 1 to 2x + 1. Finer dirty [4, 6) gives
            // coarse [1, 4), a superset of the samples that read 4 or 5.
            h = {floorDiv(heightRange.lo - 1, 2), floorDiv(heightRange.hi, 2) + 1};
        }
        h = fitToLevel(h, size, wrap);

        // A level-1 node reads level-0 samples up to (x + 1) r inclusive, so the range reaches one
        // node further back: dirty samples [4, 6) with r 2 give nodes [1, 3). Coarser nodes read
        // only children x r to (x + 1) r - 1.
        AxisRange b{floorDiv(boundsRange.lo, r) - (level == 1 ? 1 : 0), ceilDiv(boundsRange.hi, r)};
        if (!h.empty()) {
            // A node also reads its own level's samples x and x + 1, so changed heights [h.lo,
            // h.hi) touch nodes h.lo - 1 to h.hi - 1; fitToLevel then clamps or wraps the -1.
            b.lo = std::min(b.lo, h.lo - 1);
            b.hi = std::max(b.hi, h.hi);
        }
        b = fitToLevel(b, size, wrap);
        heightRange = h;
        boundsRange = b;
    };

    // For level 1 the finer range is level 0's height range, because level-1 nodes read samples
    // directly.
    AxisRange bx = hx;
    AxisRange by = hy;
    for (uint32_t level = 1; level < levels; ++level) {
        nextAxis(level, levelWidth(level - 1), levelWidth(level), hx, bx);
        nextAxis(level, levelHeight(level - 1), levelHeight(level), hy, by);
        update.heightRects[level] = toRect(hx, hy);
        update.boundsRects[level] = toRect(bx, by);
    }
    return update;
}

FieldUpdate DisplacementField::updateRect(const FieldRect& rect)
{
    FieldUpdate update = planUpdate(rect);
    // Nothing is rebuilt for an empty level-0 rect; the plan is returned either way, so a caller
    // sees which rects of each level changed.
    if (!update.heightRects[0].empty()) {
        rebuildLevels(update);
    }
    return update;
}

// ---------------------------------------------------------------- level rebuilding

void DisplacementField::rebuildLevels(const FieldUpdate& update)
{
    // A one-level field has no coarser heights or bounds to derive.
    if (levels < 2) {
        return;
    }
    const bool clamp = clampEdges;
    std::vector<int32_t> columns;

    // Height mips: a 3x3 tent (1/4, 1/2, 1/4 per axis) of the finer level,
    // rounded half up.
    for (uint32_t level = 1; level < levels; ++level) {
        const FieldRect& r = update.heightRects[level];
        if (r.empty()) {
            continue;
        }
        const uint32_t pw = levelWidth(level - 1);
        const uint32_t ph = levelHeight(level - 1);
        const uint32_t cw = levelWidth(level);
        const uint32_t ch = levelHeight(level);
        const bool halveX = pw > cw;
        const bool halveY = ph > ch;
        const uint16_t* src = heights.data() + heightOffsets[level - 1];
        uint16_t* dst = heights.data() + heightOffsets[level];

        // Column taps are computed once per rect and reused on every row. The tap at 2x needs no
        // edge handling because 2x < pw when the axis halves.
        columns.resize(size_t(r.x1 - r.x0) * 3);
        for (uint32_t x = r.x0; x < r.x1; ++x) {
            int32_t* c = &columns[size_t(x - r.x0) * 3];
            if (halveX) {
                c[0] = edgeIndex(int64_t(2) * x - 1, pw, clamp);
                c[1] = int32_t(2 * x);
                c[2] = edgeIndex(int64_t(2) * x + 1, pw, clamp);
            } else {
                // A non-halving axis uses one tap three times, so its weights sum to 1 and the
                // level copies that axis.
                c[0] = c[1] = c[2] = int32_t(x);
            }
        }
        for (uint32_t y = r.y0; y < r.y1; ++y) {
            int32_t rows[3];
            if (halveY) {
                rows[0] = edgeIndex(int64_t(2) * y - 1, ph, clamp);
                rows[1] = int32_t(2 * y);
                rows[2] = edgeIndex(int64_t(2) * y + 1, ph, clamp);
            } else {
                rows[0] = rows[1] = rows[2] = int32_t(y);
            }
            const uint16_t* row0 = src + size_t(rows[0]) * pw;
            const uint16_t* row1 = src + size_t(rows[1]) * pw;
            const uint16_t* row2 = src + size_t(rows[2]) * pw;
            uint16_t* out = dst + size_t(y) * cw;
            for (uint32_t x = r.x0; x < r.x1; ++x) {
                const int32_t* c = &columns[size_t(x - r.x0) * 3];
                const float f0 = float(row0[c[0]]) * 0.25f + float(row0[c[1]]) * 0.5f + float(row0[c[2]]) * 0.25f;
                const float f1 = float(row1[c[0]]) * 0.25f + float(row1[c[1]]) * 0.5f + float(row1[c[2]]) * 0.25f;
                const float f2 = float(row2[c[0]]) * 0.25f + float(row2[c[1]]) * 0.5f + float(row2[c[2]]) * 0.25f;
                // Adding 0.5 before truncation rounds half up: finer samples 0, 1, 0 along x in
                // every row give 0.5 and store 1.
                out[x] = uint16_t(f0 * 0.25f + f1 * 0.5f + f2 * 0.25f + 0.5f);
            }
        }
    }

    // Bounds: level 1 from the level-0 samples its cells touch (ends
    // inclusive), coarser levels from their children; every node then widened
    // by its own level's four corner samples, so it bounds every bilinear
    // height over its footprint at level 0 and at its own level.
    for (uint32_t level = 1; level < levels; ++level) {
        // All height levels are finished before this loop, because a level's bounds read its own
        // heights as well as the finer level's bounds.
        const FieldRect& r = update.boundsRects[level];
        if (r.empty()) {
            continue;
        }
        const uint32_t pw = levelWidth(level - 1);
        const uint32_t ph = levelHeight(level - 1);
        const uint32_t cw = levelWidth(level);
        const uint32_t ch = levelHeight(level);
        const uint32_t rx = pw / cw;
        const uint32_t ry = ph / ch;
        const uint16_t* own = heights.data() + heightOffsets[level];
        uint32_t* dst = bounds.data() + boundsOffsets[level];

        for (uint32_t y = r.y0; y < r.y1; ++y) {
            const uint16_t* ownRow0 = own + size_t(y) * cw;
            const uint16_t* ownRow1 = own + size_t(edgeIndex(int64_t(y) + 1, ch, clamp)) * cw;
            for (uint32_t x = r.x0; x < r.x1; ++x) {
                // Starts from the empty interval 65535..0; every sample or child read widens it.
                uint32_t lo = 65535;
                uint32_t hi = 0;
                if (level == 1) {
                    const uint16_t* base = heights.data();
                    // Rows y ry to (y + 1) ry inclusive: with ry 2 and y 3 these are rows 6, 7 and
                    // 8, and row 8 of an 8-row level clamps to 7 or wraps to 0.
                    for (uint32_t j = y * ry; j <= (y + 1) * ry; ++j) {
                        const uint16_t* row = base + size_t(edgeIndex(j, ph, clamp)) * pw;
                        for (uint32_t i = x * rx; i <= (x + 1) * rx; ++i) {
                            const uint32_t h = row[edgeIndex(i, pw, clamp)];
                            lo = std::min(lo, h);
                            hi = std::max(hi, h);
                        }
                    }
                } else {
                    const uint32_t* children = bounds.data() + boundsOffsets[level - 1];
                    for (uint32_t j = y * ry; j < (y + 1) * ry; ++j) {
                        for (uint32_t i = x * rx; i < (x + 1) * rx; ++i) {
                            // Children are nodes of level - 1, laid out pw to a row like that
                            // level's heights.
                            const uint32_t node = children[size_t(j) * pw + i];
                            lo = std::min(lo, node & 0xFFFFu);
                            hi = std::max(hi, node >> 16);
                        }
                    }
                }
                const int32_t x1 = edgeIndex(int64_t(x) + 1, cw, clamp);
                for (uint32_t h : {uint32_t(ownRow0[x]), uint32_t(ownRow0[x1]), uint32_t(ownRow1[x]),
                                   uint32_t(ownRow1[x1])}) {
                    lo = std::min(lo, h);
                    hi = std::max(hi, h);
                }
                // The maximum goes in the high 16 bits and the minimum in the low 16, matching how
                // the child loop unpacks them.
                dst[size_t(y) * cw + x] = (hi << 16) | lo;
            }
        }
    }
}

// ---------------------------------------------------------------- albedo and materials

uint32_t DisplacementField::albedoLevelWidth(uint32_t level) const
{
    // Each albedo axis halves per level down to 1; level 3 of an 8 x 2 albedo is 1 x 1.
    return std::max(albedoWidth >> level, 1u);
}

uint32_t DisplacementField::albedoLevelHeight(uint32_t level) const
{
    return std::max(albedoHeight >> level, 1u);
}

AlbedoUpdate DisplacementField::setAlbedo(uint32_t w, uint32_t h, std::span<const uint32_t> rgba)
{
    if (!isPowerOfTwo(w)) {
        throw std::invalid_argument("albedo width must be a power of two");
    }
    if (!isPowerOfTwo(h)) {
        throw std::invalid_argument("albedo height must be a power of two");
    }
    if (rgba.size() != size_t(w) * h) {
        throw std::invalid_argument("albedo size mismatch");
    }
    const uint32_t count = std::max(log2Of(w), log2Of(h)) + 1;
    // An AlbedoUpdate holds 16 levels; a larger albedo could not be reported.
    if (count > kMaxFieldLevels) {
        throw std::invalid_argument("albedo too large");
    }
    // An 8 x 2 albedo has 4 levels (8 x 2, 4 x 1, 2 x 1 and 1 x 1) at offsets 0, 16, 20 and 22, 23
    // texels in all.
    std::vector<uint32_t> offsets(count, 0);
    size_t texels = 0;
    for (uint32_t level = 0; level < count; ++level) {
        offsets[level] = uint32_t(texels);
        texels += size_t(std::max(w >> level, 1u)) * std::max(h >> level, 1u);
    }
    // The texels may be this field's own albedo (a level of it, or level 0
    // after an edit in place): they are copied into new storage before the
    // old one is freed. The field takes the new albedo only once it is all
    // there, so a failed allocation leaves the old one whole.
    std::vector<uint32_t> levelsData(texels, 0xFF000000u);
    // Coarser texels start with only the top byte set; the full-rect rebuild below overwrites
    // them.
    std::copy(rgba.begin(), rgba.end(), levelsData.begin());
    albedoWidth = w;
    albedoHeight = h;
    albedoOffsets = std::move(offsets);
    albedo = std::move(levelsData);
    return updateAlbedoRect(FieldRect{0, 0, w, h});
}

bool DisplacementField::hasAlbedo() const
{
    // Checks that the public albedo fields agree: power-of-two sizes, one offset per level in
    // packed order, and exactly the texels those add up to. An empty albedo already fails the
    // first test.
    if (!isPowerOfTwo(albedoWidth) || !isPowerOfTwo(albedoHeight)) {
        return false;
    }
    const uint32_t count = std::max(log2Of(albedoWidth), log2Of(albedoHeight)) + 1;
    if (count > kMaxFieldLevels || albedoOffsets.size() != count) {
        return false;
    }
    size_t texels = 0;
    for (uint32_t level = 0; level < count; ++level) {
        if (albedoOffsets[level] != texels) {
            return false;
        }
        texels += size_t(albedoLevelWidth(level)) * albedoLevelHeight(level);
    }
    return albedo.size() == texels;
}

AlbedoUpdate DisplacementField::updateAlbedoRect(const FieldRect& rect)
{
    AlbedoUpdate update;
    // An albedo changed by hand so that its parts disagree has no levels to
    // rebuild: its texels are not where the offsets say.
    if (!hasAlbedo()) {
        return update;
    }
    update.levels = albedoLevels();
    FieldRect r = rect;
    // Only the far ends are clipped to level 0.
    r.x1 = std::min(r.x1, albedoWidth);
    r.y1 = std::min(r.y1, albedoHeight);
    if (r.empty()) {
        return update;
    }
    update.rects[0] = r;
    for (uint32_t level = 1; level < update.levels; ++level) {
        const uint32_t pw = albedoLevelWidth(level - 1);
        const uint32_t cw = albedoLevelWidth(level);
        const uint32_t rx = pw / cw;
        const uint32_t ry = albedoLevelHeight(level - 1) / albedoLevelHeight(level);
        const FieldRect& p = update.rects[level - 1];
        // Each coarse rect covers every texel whose block meets the finer rect: finer [3, 7) with
        // rx 2 gives [1, 4).
        const FieldRect c{p.x0 / rx, p.y0 / ry, (p.x1 - 1) / rx + 1, (p.y1 - 1) / ry + 1};
        update.rects[level] = c;

        // n is rx ry: 4 while both axes halve, and 2 once one has stopped.
        const uint32_t n = rx * ry;
        const uint32_t* src = albedo.data() + albedoOffsets[level - 1];
        uint32_t* dst = albedo.data() + albedoOffsets[level];
        for (uint32_t y = c.y0; y < c.y1; ++y) {
            for (uint32_t x = c.x0; x < c.x1; ++x) {
                uint32_t sum[4] = {0, 0, 0, 0};
                for (uint32_t j = y * ry; j < y * ry + ry; ++j) {
                    for (uint32_t i = x * rx; i < x * rx + rx; ++i) {
                        const uint32_t texel = src[size_t(j) * pw + i];
                        for (int k = 0; k < 4; ++k) {
                            sum[k] += (texel >> (8 * k)) & 0xFFu;
                        }
                    }
                }
                uint32_t out = 0;
                for (int k = 0; k < 4; ++k) {
                    // Each byte channel averages with rounding to nearest: 10, 11, 11, 11 sum to
                    // 43 and give (43 + 2) / 4 = 11.
                    out |= ((sum[k] + n / 2) / n) << (8 * k);
                }
                dst[size_t(y) * cw + x] = out;
            }
        }
    }
    return update;
}

void DisplacementField::setMaterials(std::span<const uint8_t> bytes)
{
    // One byte per level-0 cell, row by row as materialAt indexes them.
    if (bytes.size() != size_t(width) * height) {
        throw std::invalid_argument("material size mismatch");
    }
    materials.assign(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------- edge fade

DisplacementField DisplacementField::withEdgeFade(float border) const
{
    // A border that is not a number gives no fade factor at all: every
    // height would become lroundf(NaN), which is no height.
    if (std::isnan(border)) {
        throw std::invalid_argument("edge fade border must be a number");
    }
    // The fade width is at least one sample, so even border 0 zeroes the outermost rows and
    // columns, whose t is 0.
    const float fadeX = std::max(float(width) * border, 1.0f);
    const float fadeY = std::max(float(height) * border, 1.0f);
    std::vector<uint16_t> faded(size_t(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        const float ty = std::clamp(float(std::min(y, height - 1 - y)) / fadeY, 0.0f, 1.0f);
        // Smoothstep 3t² - 2t³ of the distance to the nearest edge. Width 64 with border 0.125
        // fades over 8 samples, and x = 2 gives t 0.25 and factor 0.15625.
        const float sy = (3.0f - 2.0f * ty) * ty * ty;
        for (uint32_t x = 0; x < width; ++x) {
            const float tx = std::clamp(float(std::min(x, width - 1 - x)) / fadeX, 0.0f, 1.0f);
            const float sx = (3.0f - 2.0f * tx) * tx * tx;
            const size_t i = size_t(y) * width + x;
            faded[i] = uint16_t(std::lroundf(float(heights[i]) * (sy * sx)));
        }
    }
    // The faded field always clamps its edges, whatever this one does. Albedo level 0 and the
    // materials are carried over, and the albedo levels are rebuilt from them.
    DisplacementField out(width, height, std::span<const uint16_t>(faded), true);
    if (hasAlbedo()) {
        out.setAlbedo(albedoWidth, albedoHeight,
                      std::span<const uint32_t>(albedo.data(), size_t(albedoWidth) * albedoHeight));
    }
    if (!materials.empty()) {
        out.setMaterials(materials);
    }
    return out;
}

// ---------------------------------------------------------------- lookups

uint16_t DisplacementField::texel(uint32_t level, int32_t x, int32_t y) const
{
    // A moved-from field has no samples to read.
    if (levels == 0) {
        return 0;
    }
    const uint32_t lw = levelWidth(level);
    const uint32_t lh = levelHeight(level);
    // Any integer coordinate is accepted and moved onto the level by clamping or wrapping.
    const int32_t cx = edgeIndex(x, lw, clampEdges);
    const int32_t cy = edgeIndex(y, lh, clampEdges);
    return heights[heightOffsets[level] + size_t(cy) * lw + size_t(cx)];
}

float DisplacementField::texelHeight(uint32_t level, int32_t x, int32_t y) const
{
    return float(texel(level, x, y)) * kHeightScale;
}

float DisplacementField::sampleHeight(uint32_t level, float u, float v) const
{
    if (levels == 0) {
        return 0.0f;
    }
    const uint32_t lw = levelWidth(level);
    const uint32_t lh = levelHeight(level);
    // Samples sit at integer positions lw u with no half-texel offset: lw 8 and u 0.3 give x 2.4,
    // blending samples 2 and 3 with weight 0.4 on 3.
    const float x = float(lw) * u;
    const float y = float(lh) * v;
    const float flx = std::floor(x);
    const float fly = std::floor(y);
    const int64_t ix = sampleIndex(flx);
    const int64_t iy = sampleIndex(fly);
    const float fx = x - flx;
    const float fy = y - fly;
    const uint16_t* samples = heights.data() + heightOffsets[level];
    const size_t row0 = size_t(edgeIndex(iy, lh, clampEdges)) * lw;
    const size_t row1 = size_t(edgeIndex(iy + 1, lh, clampEdges)) * lw;
    const size_t x0 = size_t(edgeIndex(ix, lw, clampEdges));
    const size_t x1 = size_t(edgeIndex(ix + 1, lw, clampEdges));
    const float h00 = float(samples[row0 + x0]) * kHeightScale;
    const float h10 = float(samples[row0 + x1]) * kHeightScale;
    const float h01 = float(samples[row1 + x0]) * kHeightScale;
    const float h11 = float(samples[row1 + x1]) * kHeightScale;
    return (h00 * (1.0f - fx) + h10 * fx) * (1.0f - fy) + (h01 * (1.0f - fx) + h11 * fx) * fy;
}

uint32_t DisplacementField::boundsAt(uint32_t level, uint32_t x, uint32_t y) const
{
    // Reads the packed node with no edge handling: x and y must lie inside the level, and only
    // levels from 1 on have bounds.
    return bounds[boundsOffsets[level] + size_t(y) * levelWidth(level) + x];
}

std::array<float, 4> DisplacementField::sampleAlbedoLevel(uint32_t level, float u, float v) const
{
    const uint32_t lw = albedoLevelWidth(level);
    const uint32_t lh = albedoLevelHeight(level);
    const float x = float(lw) * u;
    const float y = float(lh) * v;
    const float flx = std::floor(x);
    const float fly = std::floor(y);
    const float fx = x - flx;
    const float fy = y - fly;
    const int64_t ix = sampleIndex(flx);
    const int64_t iy = sampleIndex(fly);
    const int32_t x0 = edgeIndex(ix, lw, clampEdges);
    const int32_t x1 = edgeIndex(ix + 1, lw, clampEdges);
    const int32_t y0 = edgeIndex(iy, lh, clampEdges);
    const int32_t y1 = edgeIndex(iy + 1, lh, clampEdges);
    const uint32_t* texels = albedoLevel(level);
    const uint32_t c00 = texels[size_t(y0) * lw + x0];
    const uint32_t c10 = texels[size_t(y0) * lw + x1];
    const uint32_t c01 = texels[size_t(y1) * lw + x0];
    const uint32_t c11 = texels[size_t(y1) * lw + x1];
    std::array<float, 4> out{};
    for (int k = 0; k < 4; ++k) {
        const int shift = 8 * k;
        const float a00 = float((c00 >> shift) & 0xFFu);
        const float a10 = float((c10 >> shift) & 0xFFu);
        const float a01 = float((c01 >> shift) & 0xFFu);
        const float a11 = float((c11 >> shift) & 0xFFu);
        // Bilinear per byte channel as in sampleHeight, then scaled to 0..1 by 1/255; the albedo
        // follows the field's clamp or wrap.
        out[k] = ((a11 * fx + a01 * (1.0f - fx)) * fy + (a10 * fx + a00 * (1.0f - fx)) * (1.0f - fy)) * kByteScale;
    }
    return out;
}

std::array<float, 4> DisplacementField::sampleAlbedo(float u, float v, float lod) const
{
    if (!hasAlbedo()) {
        // Without a consistent albedo the surface reads a flat grey with full alpha.
        return {0.7f, 0.7f, 0.7f, 1.0f};
    }
    const uint32_t count = albedoLevels();
    // lod 1.25 on a 4-level albedo blends levels 1 and 2 with t 0.25; NaN reads level 0.
    lod = std::isnan(lod) ? 0.0f : std::clamp(lod, 0.0f, float(count - 1));
    const uint32_t l0 = uint32_t(lod);
    const uint32_t l1 = std::min(l0 + 1, count - 1);
    const float t = lod - float(l0);
    const std::array<float, 4> c0 = sampleAlbedoLevel(l0, u, v);
    // A t of 0 or the coarsest level needs only one lookup.
    if (!(t > 0.0f) || l1 == l0) {
        return c0;
    }
    const std::array<float, 4> c1 = sampleAlbedoLevel(l1, u, v);
    std::array<float, 4> out{};
    for (int k = 0; k < 4; ++k) {
        out[k] = c0[k] + (c1[k] - c0[k]) * t;
    }
    return out;
}

uint8_t DisplacementField::materialAt(float u, float v) const
{
    // The bytes are public: a list assigned by hand that does not hold one
    // byte per cell counts as no materials rather than being read past.
    if (materials.size() != size_t(width) * height || materials.empty()) {
        return 0;
    }
    // Rounds to the nearest cell on the same integer grid as sampleHeight: width 8 and u 0.3 give
    // 2.4 + 0.5, floored to cell 2.
    const int64_t x = sampleIndex(std::floor(float(width) * u + 0.5f));
    const int64_t y = sampleIndex(std::floor(float(height) * v + 0.5f));
    const int32_t cx = edgeIndex(x, width, clampEdges);
    const int32_t cy = edgeIndex(y, height, clampEdges);
    return materials[size_t(cy) * width + size_t(cx)];
}

bool DisplacementField::snapToPixelGrid(float& u, float& v) const
{
    // With no grid the coordinates are left alone.
    if (pixelGrid == 0) {
        return false;
    }
    const float n = float(pixelGrid);
    const float centre = float(pixelGrid - 1) / 2.0f;
    auto snap = [n, centre](float coordinate, uint32_t size, int32_t offset) {
        const float s = float(size);
        const float o = float(offset);
        // Finds the n-sample cell holding the nearest sample, counting from the offset, and
        // returns the coordinate of the cell's middle. Width 64, n 4, offset 0 and u 0.3 give cell
        // 4 and (16 + 1.5) / 64 ≈ 0.273.
        const float cell = std::floor((s * coordinate - o + 0.5f) / n);
        return (cell * n + o + centre) / s;
    };
    u = snap(u, width, pixelGridOffsetX);
    v = snap(v, height, pixelGridOffsetY);
    return true;
}

FieldView DisplacementField::view() const
{
    FieldView out;
    // The view points into this field's own arrays, so it should not outlive the field.
    out.heights = heights.data();
    out.bounds = bounds.data();
    out.heightOffsets = heightOffsets;
    out.boundsOffsets = boundsOffsets;
    out.log2Width = log2Width;
    out.log2Height = log2Height;
    out.levels = levels;
    // The view carries wrap, the inverse of clampEdges.
    out.wrap = clampEdges ? 0u : 1u;
    return out;
}

} // namespace qlmr
