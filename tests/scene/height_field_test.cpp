/*
 * Tests DisplacementField: a tiling or clamping 16-bit height grid with a filtered level pyramid,
 * packed min/max bounds per node, optional albedo levels and per-cell materials. buildReference
 * recomputes every level and bound straight from the definitions, so whole-pyramid tests can
 * compare element by element, and randomHeights supplies data salted with extremes. The rectangle
 * tests edit level 0 in place and then call updateRect or updateAlbedoRect. They demand both the
 * exact per-level dirty rectangles and storage identical to a field rebuilt from scratch. Other
 * tests pin error messages and their order, lookups far off the grid, edge fading, pixel-grid
 * snapping, byte counts and the state a moved-from field is left in.
 */
#include "scene/height_field.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlmr {

// Found by argument-dependent lookup, so failing rectangle checks print the
// rectangle instead of its bytes.
inline std::ostream& operator<<(std::ostream& os, const FieldRect& r)
{
    // Rectangles are half-open, [x0, x1) by [y0, y1), as the edit loops below read them, so {5, 3,
    // 7, 4} covers columns 5 and 6 of row 3.
    return os << "{" << r.x0 << ", " << r.y0 << ", " << r.x1 << ", " << r.y1 << "}";
}

namespace {

// ---------------------------------------------------------------- slow reference

// Index onto [0, size) the obvious way.
int64_t refIndex(int64_t i, int64_t size, bool clamp)
{
    // Clamping pins i to the nearest edge sample: for size 4, -1 becomes 0 and 9 becomes 3.
    if (clamp) {
        return std::min(std::max(i, int64_t(0)), size - 1);
    }
    // C++ % keeps the sign of i, so -1 % 4 is -1; adding size before the second % gives (-1 + 4) %
    // 4 = 3.
    return ((i % size) + size) % size;
}

// Every level of heights and bounds computed straight from the definitions,
// one level after another, with no rectangles involved.
struct ReferencePyramid {
    std::vector<std::vector<uint32_t>> heights; // per level, row by row
    // Each node packs its maximum in the high 16 bits and its minimum in the low 16 bits.
    std::vector<std::vector<uint32_t>> bounds;  // per level (level 0 empty)
    // Each level's size per axis: halved from the level below but never below 1.
    std::vector<uint32_t> widths, heightsOfLevel;
};

ReferencePyramid buildReference(uint32_t width, uint32_t height, const std::vector<uint16_t>& base, bool clamp)
{
    ReferencePyramid ref;
    // Counts levels until both axes have shrunk to 1: 256x1 gives 9 levels and 1x1 gives 1.
    uint32_t levels = 1;
    while ((width >> levels) > 0 || (height >> levels) > 0) {
        ++levels;
    }
    for (uint32_t l = 0; l < levels; ++l) {
        // Axes shrink independently, so 32x8 runs 32x8, 16x4, 8x2, 4x1, 2x1, 1x1.
        ref.widths.push_back(std::max(width >> l, 1u));
        ref.heightsOfLevel.push_back(std::max(height >> l, 1u));
    }
    ref.heights.resize(levels);
    ref.bounds.resize(levels);
    ref.heights[0].assign(base.begin(), base.end());
    // Reads level l at any integer position, applying the field's clamp or wrap rule to each axis.
    auto h = [&](uint32_t l, int64_t x, int64_t y) {
        const int64_t w = ref.widths[l];
        const int64_t hh = ref.heightsOfLevel[l];
        return ref.heights[l][size_t(refIndex(y, hh, clamp) * w + refIndex(x, w, clamp))];
    };
    for (uint32_t l = 1; l < levels; ++l) {
        const uint32_t w = ref.widths[l], hh = ref.heightsOfLevel[l];
        // An axis that did not halve gets a step of 0 below, so its three taps hit one sample.
        // Their weights sum to 1, which leaves that axis unfiltered.
        const bool halveX = ref.widths[l - 1] > w, halveY = ref.heightsOfLevel[l - 1] > hh;
        ref.heights[l].resize(size_t(w) * hh);
        for (uint32_t y = 0; y < hh; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // Child sample x sits over parent sample 2x, and the taps reach parents 2x - 1, 2x
                // and 2x + 1.
                const int64_t cx = halveX ? 2 * int64_t(x) : x, cy = halveY ? 2 * int64_t(y) : y;
                const int64_t dx = halveX ? 1 : 0, dy = halveY ? 1 : 0;
                // A separable 1/4, 1/2, 1/4 tent: each of the 3x3 weights is a row weight times a
                // column weight, and together they sum to 1, so a constant field stays constant.
                const float weights[3] = {0.25f, 0.5f, 0.25f};
                float sum = 0.0f;
                for (int j = 0; j < 3; ++j) {
                    float row = 0.0f;
                    for (int i = 0; i < 3; ++i) {
                        row += weights[i] * float(h(l - 1, cx + (i - 1) * dx, cy + (j - 1) * dy));
                    }
                    sum += weights[j] * row;
                }
                // Adding 0.5 before truncating rounds the non-negative sum to nearest, with halves
                // going up.
                ref.heights[l][size_t(y) * w + x] = uint32_t(sum + 0.5f);
            }
        }
    }
    for (uint32_t l = 1; l < levels; ++l) {
        const uint32_t w = ref.widths[l], hh = ref.heightsOfLevel[l];
        // The ratio is 2 on an axis that halved and 1 on an axis already at size 1.
        const uint32_t rx = ref.widths[l - 1] / w, ry = ref.heightsOfLevel[l - 1] / hh;
        ref.bounds[l].resize(size_t(w) * hh);
        for (uint32_t y = 0; y < hh; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t lo = 65535, hi = 0;
                auto widen = [&](uint32_t v) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                };
                // Level-1 nodes read level 0 directly over an inclusive range, samples 2x to 2x +
                // 2 on a halving axis. The corner samples shared with neighbouring nodes are
                // included, since the bilinear surface of a cell never leaves the range of its
                // corners.
                if (l == 1) {
                    for (uint32_t j = y * ry; j <= (y + 1) * ry; ++j)
                        for (uint32_t i = x * rx; i <= (x + 1) * rx; ++i) widen(h(0, i, j));
                } else {
                    // Higher nodes merge the packed bounds of the rx by ry child nodes beneath
                    // them instead of rereading level 0.
                    for (uint32_t j = y * ry; j < (y + 1) * ry; ++j) {
                        for (uint32_t i = x * rx; i < (x + 1) * rx; ++i) {
                            const uint32_t node = ref.bounds[l - 1][size_t(j) * ref.widths[l - 1] + i];
                            widen(node & 0xFFFF);
                            widen(node >> 16);
                        }
                    }
                }
                // A node also covers its own level's four corner samples, wrapped or clamped
                // through h, so the coarser bilinear surface stays inside too.
                widen(h(l, x, y));
                widen(h(l, x + 1, y));
                widen(h(l, x, y + 1));
                widen(h(l, x + 1, y + 1));
                // lo starting at 65535 and hi at 0 are replaced by the first sample widened in,
                // and every node widens in at least its four corners.
                ref.bounds[l][size_t(y) * w + x] = (hi << 16) | lo;
            }
        }
    }
    return ref;
}

std::vector<uint16_t> randomHeights(std::mt19937& rng, size_t count)
{
    std::vector<uint16_t> out(count);
    // Mix smooth-ish values with extremes so min/max mistakes show.
    std::uniform_int_distribution<int> pick(0, 9);
    std::uniform_int_distribution<int> value(0, 65535);
    for (uint16_t& v : out) {
        const int kind = pick(rng);
        // Kind 0 gives 0 and kind 1 gives 65535, so about one value in five is an extreme and the
        // rest are uniform.
        v = uint16_t(kind == 0 ? 0 : kind == 1 ? 65535 : value(rng));
    }
    return out;
}

struct FieldShape {
    uint32_t width;
    uint32_t height;
};

// The shapes span 1x1, single rows and columns, squares and both orientations of rectangles, so
// pyramids where one axis stops halving early are covered.
const FieldShape kShapes[] = {{1, 1}, {256, 1}, {1, 4}, {2, 2}, {16, 16}, {32, 8}, {4, 64}, {64, 64}, {8, 1}};

// ---------------------------------------------------------------- pyramid

TEST(HeightField, PyramidMatchesTheDefinitionForEveryShape)
{
    // A fixed seed reproduces the same data on every run, so a failure can be replayed.
    std::mt19937 rng(7);
    for (const FieldShape& shape : kShapes) {
        for (bool clamp : {true, false}) {
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << (clamp ? " clamp" : " wrap"));
            const std::vector<uint16_t> base = randomHeights(rng, size_t(shape.width) * shape.height);
            const DisplacementField field(shape.width, shape.height, std::span<const uint16_t>(base), clamp);
            const ReferencePyramid ref = buildReference(shape.width, shape.height, base, clamp);
            // The field's level count must match the reference count derived from the larger
            // dimension.
            ASSERT_EQ(field.levels, ref.heights.size());
            size_t samples = 0, nodes = 0;
            for (uint32_t l = 0; l < field.levels; ++l) {
                // Levels are stored back to back: a level's offset is the sum of the sample counts
                // of every level before it.
                ASSERT_EQ(field.heightOffsets[l], samples);
                for (size_t i = 0; i < ref.heights[l].size(); ++i) {
                    ASSERT_EQ(field.heights[field.heightOffsets[l] + i], ref.heights[l][i]) << "level " << l << " at " << i;
                }
                samples += ref.heights[l].size();
                if (l >= 1) {
                    // Bound nodes are counted the same way but start at level 1, since level 0 has
                    // no bounds, so boundsOffsets[1] is expected to be 0.
                    ASSERT_EQ(field.boundsOffsets[l], nodes);
                    for (size_t i = 0; i < ref.bounds[l].size(); ++i) {
                        ASSERT_EQ(field.bounds[field.boundsOffsets[l] + i], ref.bounds[l][i]) << "level " << l << " node " << i;
                    }
                    nodes += ref.bounds[l].size();
                }
            }
            // Entries for levels the field lacks, up to kMaxFieldLevels, must read zero.
            for (uint32_t l = field.levels; l < kMaxFieldLevels; ++l) {
                EXPECT_EQ(field.heightOffsets[l], 0u);
                EXPECT_EQ(field.boundsOffsets[l], 0u);
            }
            EXPECT_EQ(field.boundsOffsets[0], 0u);
            // The padding: 8 zero entries behind every array.
            ASSERT_EQ(field.heights.size(), samples + 8);
            // A 1x1 field has no nodes, yet the bounds array still holds one entry before its
            // padding, as the one-by-one test also shows.
            ASSERT_EQ(field.bounds.size(), std::max<size_t>(nodes, 1) + 8);
            for (size_t i = samples; i < field.heights.size(); ++i) EXPECT_EQ(field.heights[i], 0);
            for (size_t i = std::max<size_t>(nodes, 1); i < field.bounds.size(); ++i) EXPECT_EQ(field.bounds[i], 0u);
        }
    }
}

// Every node must bound every bilinear height over its footprint, at level 0,
// at its own level and (through its children) at every level between, or the
// march would skip a surface it should hit after descending.
TEST(HeightField, EveryNodeBoundsTheBilinearSurfaceOverItsFootprint)
{
    std::mt19937 rng(11);
    const FieldShape shapes[] = {{16, 8}, {8, 1}, {1, 8}, {4, 4}, {32, 32}, {2, 16}};
    for (const FieldShape& shape : shapes) {
        for (bool clamp : {true, false}) {
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << (clamp ? " clamp" : " wrap"));
            const std::vector<uint16_t> base = randomHeights(rng, size_t(shape.width) * shape.height);
            const DisplacementField field(shape.width, shape.height, std::span<const uint16_t>(base), clamp);
            for (uint32_t l = 1; l < field.levels; ++l) {
                const uint32_t w = field.levelWidth(l), h = field.levelHeight(l);
                // Enough points per node that every level-0 cell is sampled at its corners and inside.
                const int stepsX = int(2 * field.width / w) * 4, stepsY = int(2 * field.height / h) * 4;
                for (uint32_t y = 0; y < h; ++y) {
                    for (uint32_t x = 0; x < w; ++x) {
                        const uint32_t node = field.boundsAt(l, x, y);
                        // The packed minimum and maximum are scaled to heights in [0, 1] and
                        // widened by 1e-6, so float rounding in sampleHeight does not count as a
                        // miss.
                        const float lo = float(node & 0xFFFF) / 65535.0f - 1e-6f;
                        const float hi = float(node >> 16) / 65535.0f + 1e-6f;
                        for (int j = 0; j <= stepsY; ++j) {
                            for (int i = 0; i <= stepsX; ++i) {
                                // u runs from x / w to (x + 1) / w, covering the node's whole
                                // footprint including both edges.
                                const float u = (float(x) + float(i) / float(stepsX)) / float(w);
                                const float v = (float(y) + float(j) / float(stepsY)) / float(h);
                                for (uint32_t level = 0; level <= l; ++level) {
                                    const float s = field.sampleHeight(level, u, v);
                                    ASSERT_GE(s, lo) << "level " << l << " node " << x << "," << y << " u " << u << " v " << v;
                                    ASSERT_LE(s, hi) << "level " << l << " node " << x << "," << y << " u " << u << " v " << v;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- rectangle edits

void checkRectShape(const DisplacementField& field, const FieldUpdate& update)
{
    // The update must report exactly as many levels as the field has.
    ASSERT_EQ(update.levels, field.levels);
    // Level 0 has no bounds, so its bounds rectangle must be the zero rectangle.
    EXPECT_EQ(update.boundsRects[0], FieldRect{});
    for (uint32_t l = 0; l < kMaxFieldLevels; ++l) {
        for (const FieldRect& r : {update.heightRects[l], update.boundsRects[l]}) {
            // An empty rectangle must be exactly FieldRect{} rather than some inverted range, and
            // a non-empty one must stay within its level's size.
            if (l >= field.levels || r.empty()) {
                EXPECT_EQ(r, FieldRect{}) << "level " << l;
                continue;
            }
            EXPECT_LE(r.x1, field.levelWidth(l)) << "level " << l;
            EXPECT_LE(r.y1, field.levelHeight(l)) << "level " << l;
        }
    }
}

TEST(HeightField, RandomRectangleEditsMatchAFullRebuild)
{
    std::mt19937 rng(2024);
    for (const FieldShape& shape : kShapes) {
        for (bool clamp : {true, false}) {
            SCOPED_TRACE(testing::Message() << shape.width << "x" << shape.height << (clamp ? " clamp" : " wrap"));
            std::vector<uint16_t> base = randomHeights(rng, size_t(shape.width) * shape.height);
            DisplacementField field(shape.width, shape.height, std::span<const uint16_t>(base), clamp);
            // All forty edits apply to the same field in turn, so anything left stale by one edit
            // would also fail the comparisons after later edits.
            for (int edit = 0; edit < 40; ++edit) {
                // Rectangles may reach past the field (and start past it).
                std::uniform_int_distribution<uint32_t> px(0, shape.width + shape.width / 2 + 1);
                std::uniform_int_distribution<uint32_t> py(0, shape.height + shape.height / 2 + 1);
                FieldRect rect{px(rng), py(rng), px(rng), py(rng)};
                // Every fourth edit keeps the raw draw, which may be empty or inverted. The rest
                // are sorted and grown by one so that they cover at least one sample.
                if (edit % 4 != 0) { // mostly non-empty rectangles
                    if (rect.x0 > rect.x1) std::swap(rect.x0, rect.x1);
                    if (rect.y0 > rect.y1) std::swap(rect.y0, rect.y1);
                    rect.x1 += 1;
                    rect.y1 += 1;
                }
                // The caller edits what the rectangle covers: cut at the edge
                // of a clamping field, wrapped around a tiling one.
                std::span<uint16_t> level0 = field.baseHeights();
                std::uniform_int_distribution<int> value(0, 65535);
                for (uint32_t y = rect.y0; y < rect.y1; ++y) {
                    for (uint32_t x = rect.x0; x < rect.x1; ++x) {
                        if (clamp && (x >= shape.width || y >= shape.height)) continue;
                        // On a tiling field positions wrap with %, so a rectangle reaching past
                        // the right edge also edits columns at the left.
                        level0[size_t(y % shape.height) * shape.width + x % shape.width] = uint16_t(value(rng));
                    }
                }
                // updateRect must bring every level and every bound up to date from the edited
                // level 0, as the comparison with a full rebuild below demands.
                const FieldUpdate update = field.updateRect(rect);
                checkRectShape(field, update);

                const std::vector<uint16_t> now(level0.begin(), level0.end());
                const DisplacementField rebuilt(shape.width, shape.height, std::span<const uint16_t>(now), clamp);
                // The whole arrays are compared, padding included, so a stale sample or node
                // anywhere fails.
                ASSERT_EQ(field.heights, rebuilt.heights) << "edit " << edit;
                ASSERT_EQ(field.bounds, rebuilt.bounds) << "edit " << edit;
            }
        }
    }
}

// The expected height and bounds rectangles of one level.
struct PlannedLevel {
    uint32_t level;
    FieldRect heights;
    FieldRect bounds;
};

void expectPlan(const FieldUpdate& update, std::initializer_list<PlannedLevel> expected)
{
    // Only the listed levels are checked; callers check any others themselves.
    for (const PlannedLevel& e : expected) {
        EXPECT_EQ(update.heightRects[e.level], e.heights) << "heights of level " << e.level;
        EXPECT_EQ(update.boundsRects[e.level], e.bounds) << "bounds of level " << e.level;
    }
}

TEST(HeightField, UpdateRectanglesOfASmallClampedEdit)
{
    // A uniform field, so only the reported rectangles matter here, not the heights.
    DisplacementField field(16, 16, std::vector<uint16_t>(256, 100), true);
    // Worked on x: level-1 sample x filters level-0 columns 2x - 1 to 2x + 1, so edited columns 5
    // and 6 change samples 2 and 3, giving {2, 4}. A level-1 node x also spans its own samples x
    // and x + 1, so dirty samples 2 and 3 reach nodes 1 to 3, giving {1, 4}.
    const FieldUpdate update = field.updateRect({5, 3, 7, 4});
    // 16 halves four times to reach 1, so there are five levels.
    EXPECT_EQ(update.levels, 5u);
    expectPlan(update, {{0, {5, 3, 7, 4}, {}},
                        {1, {2, 1, 4, 3}, {1, 0, 4, 3}},
                        {2, {0, 0, 3, 2}, {0, 0, 3, 2}},
                        {3, {0, 0, 2, 2}, {0, 0, 2, 2}},
                        {4, {0, 0, 1, 1}, {0, 0, 1, 1}}});
    for (uint32_t l = 5; l < kMaxFieldLevels; ++l) {
        EXPECT_EQ(update.heightRects[l], FieldRect{});
        EXPECT_EQ(update.boundsRects[l], FieldRect{});
    }
}

TEST(HeightField, UpdateRectanglesPastTheRightEdge)
{
    // Clamping: the edit is cut at x = 256 and spreads by the filter's reach.
    DisplacementField clamped(256, 4, std::vector<uint16_t>(1024, 0), true);
    const FieldUpdate cut = clamped.updateRect({250, 1, 300, 2});
    // 256 needs eight halvings to reach 1, so nine levels, while the 4 rows are used up after two
    // halvings.
    EXPECT_EQ(cut.levels, 9u);
    // The edit is cut to x < 256. At each level the bounds start one node further left than the
    // heights, because node x also spans sample x + 1 of its own level.
    expectPlan(cut, {{0, {250, 1, 256, 2}, {}},
                     {1, {124, 0, 128, 2}, {123, 0, 128, 2}},
                     {2, {61, 0, 64, 1}, {60, 0, 64, 1}},
                     {3, {30, 0, 32, 1}, {29, 0, 32, 1}}});

    // Tiling: the edit wraps, so every level becomes the whole extent.
    DisplacementField tiled(256, 4, std::vector<uint16_t>(1024, 0), false);
    const FieldUpdate whole = tiled.updateRect({250, 1, 300, 2});
    expectPlan(whole, {{0, {0, 1, 256, 2}, {}},
                       {1, {0, 0, 128, 2}, {0, 0, 128, 2}},
                       {2, {0, 0, 64, 1}, {0, 0, 64, 1}},
                       {8, {0, 0, 1, 1}, {0, 0, 1, 1}}});

    // Wholly past the edge of a clamping field: nothing changes, and every
    // rectangle is zero rather than an inverted range.
    const FieldUpdate nothing = clamped.updateRect({300, 0, 400, 4});
    // The level count is still reported when nothing is dirty.
    EXPECT_EQ(nothing.levels, 9u);
    for (uint32_t l = 0; l < kMaxFieldLevels; ++l) {
        EXPECT_EQ(nothing.heightRects[l], FieldRect{}) << l;
        EXPECT_EQ(nothing.boundsRects[l], FieldRect{}) << l;
    }
}

TEST(HeightField, SetHeightsRebuildsEveryLevel)
{
    std::mt19937 rng(5);
    const std::vector<uint16_t> first = randomHeights(rng, 32 * 16);
    const std::vector<uint16_t> second = randomHeights(rng, 32 * 16);
    DisplacementField field(32, 16, std::span<const uint16_t>(first), false);
    // setHeights replaces level 0 and must leave the same pyramid and bounds as constructing the
    // field from those heights.
    field.setHeights(second);
    const DisplacementField fresh(32, 16, std::span<const uint16_t>(second), false);
    EXPECT_EQ(field.heights, fresh.heights);
    EXPECT_EQ(field.bounds, fresh.bounds);
}

// ---------------------------------------------------------------- construction errors

struct ErrorCase {
    const char* name;
    std::function<void()> action;
    const char* message;
};

TEST(HeightField, ConstructorAndSetterErrorsCarryTheirMessages)
{
    // Zero-filled vectors of n entries: only their sizes matter to the checks.
    auto u16 = [](size_t n) { return std::vector<uint16_t>(n, 0); };
    auto f32 = [](size_t n) { return std::vector<float>(n, 0.0f); };
    auto field4 = [&] { return DisplacementField(4, 4, u16(16), true); };
    // The cases pin the order of the checks: uint16 data has width checked before size, while
    // float data has size checked first. 65536 wide needs 17 levels, one too many.
    const ErrorCase cases[] = {
        {"width 0", [&] { DisplacementField(0, 4, u16(0), true); }, "field width must be a power of two"},
        {"width 3", [&] { DisplacementField(3, 4, u16(12), true); }, "field width must be a power of two"},
        {"width checked before size", [&] { DisplacementField(3, 4, u16(5), true); }, "field width must be a power of two"},
        {"height 0", [&] { DisplacementField(4, 0, u16(0), true); }, "field height must be a power of two"},
        {"height 6", [&] { DisplacementField(4, 6, u16(24), true); }, "field height must be a power of two"},
        {"size", [&] { DisplacementField(4, 4, u16(15), true); }, "height data size mismatch"},
        {"17 levels", [&] { DisplacementField(65536, 1, u16(65536), true); }, "field too large"},
        {"float size first", [&] { DisplacementField(3, 4, f32(5), true); }, "height data size mismatch"},
        {"float width", [&] { DisplacementField(3, 4, f32(12), true); }, "field width must be a power of two"},
        {"float height", [&] { DisplacementField(4, 5, f32(20), true); }, "field height must be a power of two"},
        {"setHeights", [&] { field4().setHeights(u16(17)); }, "height data size mismatch"},
        {"albedo width 0", [&] { field4().setAlbedo(0, 4, std::vector<uint32_t>{}); }, "albedo width must be a power of two"},
        {"albedo width 6", [&] { field4().setAlbedo(6, 4, std::vector<uint32_t>(24)); }, "albedo width must be a power of two"},
        {"albedo height 3", [&] { field4().setAlbedo(4, 3, std::vector<uint32_t>(2)); }, "albedo height must be a power of two"},
        {"albedo size", [&] { field4().setAlbedo(4, 4, std::vector<uint32_t>(15)); }, "albedo size mismatch"},
        {"albedo levels", [&] { field4().setAlbedo(65536, 1, std::vector<uint32_t>(65536)); }, "albedo too large"},
        {"materials", [&] { field4().setMaterials(std::vector<uint8_t>(15)); }, "material size mismatch"},
    };
    // Each action must throw std::invalid_argument with exactly the listed message. No exception,
    // or one of another type, is recorded as a failure, and the loop goes on to the next case.
    for (const ErrorCase& c : cases) {
        try {
            c.action();
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        } catch (...) {
            ADD_FAILURE() << c.name << ": wrong exception type";
        }
    }
}

TEST(HeightField, LargestFieldsFitSixteenLevels)
{
    // 32768 is 2^15, so the levels run 32768 down to 1, sixteen in all.
    const DisplacementField wide(32768, 1, std::vector<uint16_t>(32768, 7), true);
    EXPECT_EQ(wide.levels, 16u);
    EXPECT_EQ(wide.log2Width, 15u);
    EXPECT_EQ(wide.log2Height, 0u);
    // The top level of a constant field keeps the constant, because the filter weights sum to 1.
    EXPECT_EQ(wide.texel(15, 0, 0), 7);
}

TEST(HeightField, FloatHeightsAreClampedAndRoundedHalfAway)
{
    // Heights are given in [0, 1]: -1 and NaN become 0, 2 saturates at 65535, and 0.25 * 65535 =
    // 16383.75 rounds to 16384.
    const std::vector<float> values = {-1.0f, 0.0f, 0.5f, 1.0f, 2.0f, std::nanf(""), 1.0f / 131070.0f, 0.25f};
    const DisplacementField field(8, 1, std::span<const float>(values), true);
    // 0.5 * 65535 = 32767.5 rounds away from zero; 1/131070 * 65535 = 0.5 rounds to 1.
    const uint16_t expected[] = {0, 0, 32768, 65535, 65535, 0, 1, 16384};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(field.texel(0, i, 0), expected[i]) << "value " << values[i];
    }
}

TEST(HeightField, OneByOneFieldHasOneLevelAndOneNode)
{
    const DisplacementField field(1, 1, std::vector<uint16_t>{1234}, false);
    EXPECT_EQ(field.levels, 1u);
    // One sample plus 8 padding entries; the bounds hold their one reserved node plus 8 padding
    // entries.
    EXPECT_EQ(field.heights.size(), 9u);
    EXPECT_EQ(field.bounds.size(), 9u);
    // On a 1x1 tiling field any position wraps onto the one sample.
    EXPECT_EQ(field.texel(0, 5, -3), 1234);
    // updateRect is called on a copy, because field is const.
    const FieldUpdate update = DisplacementField(field).updateRect({0, 0, 1, 1});
    EXPECT_EQ(update.levels, 1u);
    EXPECT_EQ(update.heightRects[0], (FieldRect{0, 0, 1, 1}));
    EXPECT_EQ(update.heightRects[1], FieldRect{});
}

TEST(HeightField, RowFieldFiltersOnlyAlongX)
{
    std::vector<uint16_t> row(256, 0);
    row[100] = 40000;
    const DisplacementField field(256, 1, std::span<const uint16_t>(row), true);
    EXPECT_EQ(field.levels, 9u);
    // The height stays 1 at every level; only the width halves.
    for (uint32_t l = 0; l < field.levels; ++l) EXPECT_EQ(field.levelHeight(l), 1u);
    // Level 1 sample 50 centres on 100: 40000 / 2; its neighbours take a quarter.
    EXPECT_EQ(field.texel(1, 50, 0), 20000);
    // Sample 49 filters columns 97 to 99, which are all zero.
    EXPECT_EQ(field.texel(1, 49, 0), 0);
    EXPECT_EQ(field.texel(1, 50, 7), 20000); // rows clamp onto the only row
}

// ---------------------------------------------------------------- lookups

TEST(HeightField, TexelClampsOrWraps)
{
    std::vector<uint16_t> data(16);
    for (int i = 0; i < 16; ++i) data[i] = uint16_t(i * 100);
    const DisplacementField clamped(4, 4, std::span<const uint16_t>(data), true);
    const DisplacementField tiled(4, 4, std::span<const uint16_t>(data), false);
    EXPECT_EQ(clamped.texel(0, -1, 1), 400);  // column 0 of row 1
    EXPECT_EQ(tiled.texel(0, -1, 1), 700);    // column 3 of row 1
    // Both coordinates clamp to 3: row 3, column 3 is index 15, holding 1500.
    EXPECT_EQ(clamped.texel(0, 9, 9), 1500);
    EXPECT_EQ(tiled.texel(0, 5, -1), 1300);   // column 1 of row 3
    // texelHeight scales the stored value by 1/65535, about 1.5259022e-5.
    EXPECT_FLOAT_EQ(clamped.texelHeight(0, 3, 3), 1500.0f * 1.5259022e-5f);
}

TEST(HeightField, SampleHeightIsBilinearWithoutHalfSampleShift)
{
    const std::vector<uint16_t> data = {0, 65535, 0, 0};
    const DisplacementField tiled(2, 2, std::span<const uint16_t>(data), false);
    const DisplacementField clamped(2, 2, std::span<const uint16_t>(data), true);
    EXPECT_FLOAT_EQ(tiled.sampleHeight(0, 0.5f, 0.0f), 1.0f);   // exactly on sample (1, 0)
    // Halfway between samples 0 and 1 of row 0: (0 + 1) / 2.
    EXPECT_FLOAT_EQ(tiled.sampleHeight(0, 0.25f, 0.0f), 0.5f);
    // Halfway in both directions: 0.5 on row 0 blended equally with 0 on row 1 gives 0.25.
    EXPECT_FLOAT_EQ(tiled.sampleHeight(0, 0.25f, 0.25f), 0.25f);
    // Between the last column and the wrapped first one.
    EXPECT_FLOAT_EQ(tiled.sampleHeight(0, 0.75f, 0.0f), 0.5f);
    // When clamped, the column after the last is column 1 again, so the blend stays at 1.
    EXPECT_FLOAT_EQ(clamped.sampleHeight(0, 0.75f, 0.0f), 1.0f);
}

TEST(HeightField, MaterialsAreNearestSample)
{
    DisplacementField field(4, 4, std::vector<uint16_t>(16, 0), true);
    // Before setMaterials the list is empty and every lookup returns 0.
    EXPECT_EQ(field.materialAt(0.3f, 0.3f), 0); // no materials yet
    std::vector<uint8_t> bytes(16);
    for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(i + 1);
    field.setMaterials(bytes);
    EXPECT_EQ(field.materialAt(0.3f, 0.0f), 2);   // 1.2 + 0.5 -> column 1
    EXPECT_EQ(field.materialAt(0.4f, 0.0f), 3);   // 1.6 + 0.5 -> column 2
    EXPECT_EQ(field.materialAt(0.99f, 0.99f), 16); // 4.46 -> clamped to 3
    DisplacementField tiled(4, 4, std::vector<uint16_t>(16, 0), false);
    tiled.setMaterials(bytes);
    EXPECT_EQ(tiled.materialAt(0.99f, 0.0f), 1);  // column 4 wraps to 0
}

TEST(HeightField, MaterialListsAssignedByHandOfAnotherSizeReadAsNone)
{
    // The list is public; one that does not hold a byte per cell is not read
    // past (sanitizer builds see the overread; plain builds read neighbours).
    struct Case {
        const char* name;
        size_t bytes;
    };
    const Case cases[] = {{"one byte", 1}, {"one row", 8}, {"one cell short", 63}, {"one cell over", 65}};
    for (const Case& c : cases) {
        DisplacementField field(8, 8, std::vector<uint16_t>(64, 0), true);
        // Assigned directly, bypassing the size check that setMaterials makes.
        field.materials.assign(c.bytes, 5);
        for (float u : {0.0f, 0.5f, 0.99f})
            EXPECT_EQ(field.materialAt(u, 0.99f), 0) << c.name << " u " << u;
    }
    DisplacementField whole(8, 8, std::vector<uint16_t>(64, 0), true);
    whole.materials.assign(64, 5);
    // A list of exactly width * height bytes is read normally.
    EXPECT_EQ(whole.materialAt(0.99f, 0.99f), 5);
}

TEST(HeightField, SnapMovesToTheCentreOfThePixelCell)
{
    DisplacementField field(64, 64, std::vector<uint16_t>(64 * 64, 0), true);
    float u = 0.1f, v = 0.1f;
    // With pixelGrid 0 the coordinates are left as they were and the call returns false.
    EXPECT_FALSE(field.snapToPixelGrid(u, v));
    EXPECT_EQ(u, 0.1f);
    field.pixelGrid = 4;
    EXPECT_TRUE(field.snapToPixelGrid(u, v));
    EXPECT_FLOAT_EQ(u, 5.5f / 64.0f); // sample 6.4 lies in cell 4..7
    EXPECT_FLOAT_EQ(v, 5.5f / 64.0f);
    // Offsets shift where cells start: x cells begin at 2 modulo 4 and y cells at -1 modulo 4,
    // that is at 3.
    field.pixelGridOffsetX = 2;
    field.pixelGridOffsetY = -1;
    u = 0.1f;
    v = 0.1f;
    EXPECT_TRUE(field.snapToPixelGrid(u, v));
    EXPECT_FLOAT_EQ(u, 7.5f / 64.0f); // cells 2..5, 6..9
    EXPECT_FLOAT_EQ(v, 4.5f / 64.0f); // cells 3..6
}

TEST(HeightField, EdgeFadeZeroesTheBorderAndKeepsTheCentre)
{
    std::mt19937 rng(3);
    DisplacementField field(64, 32, std::vector<uint16_t>(64 * 32, 50000), false);
    std::vector<uint32_t> texels(16 * 16);
    for (uint32_t& t : texels) t = rng();
    field.setAlbedo(16, 16, texels);
    field.setMaterials(std::vector<uint8_t>(64 * 32, 9));
    field.pixelGrid = 4;
    // The border is a fraction of each dimension: 0.125 of 64 is 8 samples in x and 0.125 of 32 is
    // 4 in y. The faded copy here comes back clamped and without a pixel grid.
    const DisplacementField faded = field.withEdgeFade(0.125f);
    EXPECT_TRUE(faded.clampEdges);
    EXPECT_EQ(faded.pixelGrid, 0u);
    for (int x = 0; x < 64; ++x) {
        EXPECT_EQ(faded.texel(0, x, 0), 0);
        EXPECT_EQ(faded.texel(0, x, 31), 0);
    }
    for (int y = 0; y < 32; ++y) {
        EXPECT_EQ(faded.texel(0, 0, y), 0);
        EXPECT_EQ(faded.texel(0, 63, y), 0);
    }
    EXPECT_EQ(faded.texel(0, 32, 16), 50000);
    // One sample in: tx = 1/8, smoothstep = 0.04296875; ty = 1/4, 0.15625.
    EXPECT_EQ(faded.texel(0, 1, 1), uint16_t(std::lroundf(50000.0f * (0.15625f * 0.04296875f))));
    // Albedo and materials are expected to pass into the faded copy unchanged.
    EXPECT_EQ(faded.albedo, DisplacementField(field).albedo);
    EXPECT_EQ(faded.materials, field.materials);
}

TEST(HeightField, EdgeFadeRefusesABorderThatIsNoNumber)
{
    const DisplacementField field(16, 16, std::vector<uint16_t>(256, 40000), true);
    try {
        (void)field.withEdgeFade(std::numeric_limits<float>::quiet_NaN());
        FAIL() << "a NaN border was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "edge fade border must be a number");
    }
    // Borders that are numbers, however odd, give the smoothstep's result:
    // at or below one sample only the edge drops, an endless one flattens all.
    struct Case {
        float border;
        uint16_t centre;
    };
    const Case cases[] = {{-std::numeric_limits<float>::infinity(), 40000}, {-1.0f, 40000},
                          {std::numeric_limits<float>::denorm_min(), 40000}, {0.0f, 40000},
                          {std::numeric_limits<float>::infinity(), 0}};
    for (const Case& c : cases) {
        const DisplacementField faded = field.withEdgeFade(c.border);
        // Sample (0, 7) lies on the left edge, which every one of these borders zeroes.
        EXPECT_EQ(faded.texel(0, 0, 7), 0) << c.border;
        EXPECT_EQ(faded.texel(0, 8, 8), c.centre) << c.border;
    }
}

// ---------------------------------------------------------------- albedo

uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | (g << 8) | (b << 16) | (a << 24); }

TEST(HeightField, AlbedoMipsRoundTheAverage)
{
    DisplacementField field(4, 4, std::vector<uint16_t>(16, 0), true);
    const std::vector<uint32_t> texels = {rgba(0, 0, 0, 255), rgba(1, 0, 255, 255), rgba(1, 1, 255, 255),
                                          rgba(1, 1, 255, 254)};
    // A 2x2 albedo has two levels, 2x2 and 1x1, and both are reported whole.
    const AlbedoUpdate update = field.setAlbedo(2, 2, texels);
    EXPECT_EQ(update.levels, 2u);
    EXPECT_EQ(update.rects[0], (FieldRect{0, 0, 2, 2}));
    EXPECT_EQ(update.rects[1], (FieldRect{0, 0, 1, 1}));
    // r 3/4 -> 1, g 2/4 -> 1, b 765/4 -> 191, a 1019/4 -> 255.
    EXPECT_EQ(field.albedoLevel(1)[0], rgba(1, 1, 191, 255));

    // A row halves along x only: pairs are averaged with (sum + 1) / 2.
    const AlbedoUpdate row = field.setAlbedo(4, 1, std::vector<uint32_t>{rgba(0, 9, 0, 0), rgba(1, 9, 0, 0),
                                                                          rgba(2, 9, 0, 0), rgba(3, 9, 0, 0)});
    EXPECT_EQ(row.levels, 3u);
    // Level offsets into the albedo array: 4 texels at level 0, then 2, then 1.
    EXPECT_EQ(field.albedoOffsets, (std::vector<uint32_t>{0, 4, 6}));
    // Red pairs (0, 1) and (2, 3) give (0 + 1 + 1) / 2 = 1 and (2 + 3 + 1) / 2 = 3.
    EXPECT_EQ(field.albedoLevel(1)[0], rgba(1, 9, 0, 0));
    EXPECT_EQ(field.albedoLevel(1)[1], rgba(3, 9, 0, 0));
    // (1 + 3 + 1) / 2 = 2.
    EXPECT_EQ(field.albedoLevel(2)[0], rgba(2, 9, 0, 0));
}

// The texels given to setAlbedo may be the field's own albedo, e.g. its
// level 0 after an edit in place, or a coarser level to start over from:
// they are read before the field's albedo is replaced, whatever shape the
// new albedo has.
TEST(HeightField, AlbedoSetFromTheFieldsOwnTexelsKeepsThem)
{
    struct Case {
        const char* name;
        uint32_t level;  // the field's albedo level the new texels come from
        uint32_t width;  // the new albedo's shape
        uint32_t height;
    };
    const Case cases[] = {
        {"level 0, same shape", 0, 8, 8},
        {"level 0 as a row", 0, 64, 1},
        {"level 0 as a column", 0, 1, 64},
        {"level 1", 1, 4, 4},
        {"level 2 as a row", 2, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplacementField field(8, 8, std::vector<uint16_t>(64, 0), true);
        std::vector<uint32_t> texels(64);
        for (uint32_t i = 0; i < texels.size(); ++i) {
            texels[i] = rgba(i * 4, 255 - i, i * 3 % 256, 128 + i);
        }
        field.setAlbedo(8, 8, texels);
        const uint32_t count = c.width * c.height;
        // Copied first, since after the call the field's own albedo holds the new texels.
        const std::vector<uint32_t> expected(field.albedoLevel(c.level), field.albedoLevel(c.level) + count);

        // The span points into field.albedo itself, the very storage that setAlbedo replaces.
        field.setAlbedo(c.width, c.height, std::span<const uint32_t>(field.albedoLevel(c.level), count));

        ASSERT_EQ(field.albedoWidth, c.width);
        ASSERT_EQ(field.albedoHeight, c.height);
        // Level 0 must hold the copied texels, and every level must match a field given an
        // independent copy.
        EXPECT_EQ(std::vector<uint32_t>(field.albedoLevel(0), field.albedoLevel(0) + count), expected);
        DisplacementField fresh(8, 8, std::vector<uint16_t>(64, 0), true);
        fresh.setAlbedo(c.width, c.height, expected);
        EXPECT_EQ(field.albedo, fresh.albedo);
    }
}

TEST(HeightField, AlbedoRectangleEditsMatchAFreshAlbedo)
{
    std::mt19937 rng(9);
    DisplacementField field(8, 8, std::vector<uint16_t>(64, 0), false);
    std::vector<uint32_t> texels(8 * 8);
    for (uint32_t& t : texels) t = rng();
    field.setAlbedo(8, 8, texels);
    for (uint32_t y = 2; y < 5; ++y)
        for (uint32_t x = 3; x < 6; ++x) field.albedoLevel(0)[y * 8 + x] = texels[y * 8 + x] = rng();
    const AlbedoUpdate update = field.updateAlbedoRect({3, 2, 6, 5});
    // 8x8 gives four levels: 8, 4, 2 and 1.
    EXPECT_EQ(update.levels, 4u);
    EXPECT_EQ(update.rects[0], (FieldRect{3, 2, 6, 5}));
    // Columns 3 to 5 and rows 2 to 4 halve to 1 to 2. The albedo levels average plain 2x2 blocks,
    // so there is no extra filter reach.
    EXPECT_EQ(update.rects[1], (FieldRect{1, 1, 3, 3}));
    EXPECT_EQ(update.rects[2], (FieldRect{0, 0, 2, 2}));
    EXPECT_EQ(update.rects[3], (FieldRect{0, 0, 1, 1}));
    EXPECT_EQ(update.rects[4], FieldRect{});
    DisplacementField fresh(8, 8, std::vector<uint16_t>(64, 0), false);
    fresh.setAlbedo(8, 8, texels);
    EXPECT_EQ(field.albedo, fresh.albedo);

    const AlbedoUpdate cut = field.updateAlbedoRect({6, 0, 20, 1});
    // Cut at the albedo's width of 8.
    EXPECT_EQ(cut.rects[0], (FieldRect{6, 0, 8, 1}));
    // A rectangle starting past the edge gives zero rectangles but still reports the four levels.
    const AlbedoUpdate none = field.updateAlbedoRect({9, 0, 20, 1});
    EXPECT_EQ(none.levels, 4u);
    EXPECT_EQ(none.rects[0], FieldRect{});
    EXPECT_EQ(none.rects[1], FieldRect{});

    DisplacementField bare(8, 8, std::vector<uint16_t>(64, 0), false);
    const AlbedoUpdate empty = bare.updateAlbedoRect({0, 0, 8, 8});
    // A field without albedo reports zero levels.
    EXPECT_EQ(empty.levels, 0u);
    EXPECT_EQ(empty.rects[0], FieldRect{});
}

// The albedo's members are public; each case changes them by hand so that
// they no longer agree. Such an albedo reads as none instead of past its
// texels (sanitizer builds see the overreads; plain builds crash or read
// whatever lies there).
struct BrokenAlbedo {
    const char* name;
    std::function<void(DisplacementField&)> breakIt;
};

// Each entry breaks one agreement between texels, level offsets and size, starting from the 4x4
// albedo that fieldWithAlbedo builds.
const BrokenAlbedo kBrokenAlbedos[] = {
    {"texels emptied", [](DisplacementField& f) { f.albedo.clear(); }},
    {"texels cut short", [](DisplacementField& f) { f.albedo.resize(f.albedo.size() - 1); }},
    {"level offsets emptied", [](DisplacementField& f) { f.albedoOffsets.clear(); }},
    {"level offset moved", [](DisplacementField& f) { f.albedoOffsets[2] += 1; }},
    {"width doubled", [](DisplacementField& f) { f.albedoWidth *= 2; }},
    {"height not a power of two", [](DisplacementField& f) { f.albedoHeight = 3; }},
    {"size set without texels",
     [](DisplacementField& f) {
         f.albedo.clear();
         f.albedoOffsets.clear();
     }},
};

DisplacementField fieldWithAlbedo()
{
    DisplacementField field(8, 8, std::vector<uint16_t>(64, 0), true);
    std::vector<uint32_t> texels(16);
    // Opaque texels, with a different colour for each index.
    for (uint32_t i = 0; i < 16; ++i) texels[i] = 0xFF000000u | (i * 0x0F0F0Fu);
    // A 4x4 albedo has three levels, so albedoOffsets[2] exists for the moved-offset case.
    field.setAlbedo(4, 4, texels);
    return field;
}

TEST(HeightField, AlbedoWhosePartsDisagreeReadsAsNone)
{
    const DisplacementField whole = fieldWithAlbedo();
    EXPECT_TRUE(whole.hasAlbedo());
    EXPECT_FALSE(DisplacementField(8, 8, std::vector<uint16_t>(64, 0), true).hasAlbedo());
    // The colour returned by every albedo lookup on a field with no usable albedo.
    const std::array<float, 4> grey = {0.7f, 0.7f, 0.7f, 1.0f};
    for (const BrokenAlbedo& c : kBrokenAlbedos) {
        DisplacementField field = fieldWithAlbedo();
        c.breakIt(field);
        EXPECT_FALSE(field.hasAlbedo()) << c.name;
        for (float lod : {0.0f, 0.5f, 1.0f, 2.0f, 100.0f})
            for (float u : {0.0f, 0.6f, 0.99f})
                EXPECT_EQ(field.sampleAlbedo(u, 0.99f, lod), grey) << c.name << " lod " << lod << " u " << u;
        // A refused edit must report no levels, only empty rectangles, and leave the texels as
        // they were.
        const std::vector<uint32_t> before = field.albedo;
        const AlbedoUpdate update = field.updateAlbedoRect(FieldRect{0, 0, 4, 4});
        EXPECT_EQ(update.levels, 0u) << c.name;
        for (const FieldRect& r : update.rects)
            EXPECT_TRUE(r.empty()) << c.name;
        EXPECT_EQ(field.albedo, before) << c.name;
        // Fading drops a broken albedo altogether rather than copying it.
        const DisplacementField faded = field.withEdgeFade(0.25f);
        EXPECT_EQ(faded.albedoWidth, 0u) << c.name;
        EXPECT_TRUE(faded.albedo.empty()) << c.name;
    }
}

TEST(HeightField, AlbedoSamplingBlendsTexelsAndLevels)
{
    DisplacementField field(4, 4, std::vector<uint16_t>(16, 0), false);
    // With no albedo, sampling returns the grey (0.7, 0.7, 0.7, 1) at any lod.
    const auto grey = field.sampleAlbedo(0.3f, 0.6f, 2.0f);
    EXPECT_EQ(grey, (std::array<float, 4>{0.7f, 0.7f, 0.7f, 1.0f}));

    field.setAlbedo(2, 2, std::vector<uint32_t>{rgba(0, 0, 0, 255), rgba(255, 0, 0, 255), rgba(0, 255, 0, 255),
                                                rgba(0, 0, 255, 255)});
    // There is no half-texel shift, so u = v = 0.25 lies midway between all four texels. Red,
    // green and blue each come from one of the four texels: 255 / 4 / 255 = 0.25.
    const auto c = field.sampleAlbedoLevel(0, 0.25f, 0.25f);
    EXPECT_NEAR(c[0], 0.25f, 1e-6f);
    EXPECT_NEAR(c[1], 0.25f, 1e-6f);
    EXPECT_NEAR(c[2], 0.25f, 1e-6f);
    EXPECT_NEAR(c[3], 1.0f, 1e-6f);
    // Wrapping: u = 0.75 blends column 1 with column 0.
    const auto w = field.sampleAlbedoLevel(0, 0.75f, 0.0f);
    EXPECT_NEAR(w[0], 0.5f, 1e-6f);

    // Level 1 is the rounded average (64, 64, 64, 255).
    const auto top = field.sampleAlbedo(0.0f, 0.0f, 5.0f);
    EXPECT_NEAR(top[0], 64.0f * 0.003921569f, 1e-6f);
    // lod 0.5 blends levels 0 and 1 equally; level 0 at (0, 0) is black, so half of level 1's red
    // remains.
    const auto half = field.sampleAlbedo(0.0f, 0.0f, 0.5f);
    EXPECT_NEAR(half[0], 0.5f * 64.0f * 0.003921569f, 1e-6f);
    // A negative lod clamps to level 0.
    EXPECT_EQ(field.sampleAlbedo(0.0f, 0.0f, -3.0f), field.sampleAlbedoLevel(0, 0.0f, 0.0f));
}

// Coordinates so far outside the grid that their sample index does not fit
// an integer still clamp to the nearest edge on a clamping field and wrap
// onto the grid on a tiling one, for heights, albedo and materials alike.
TEST(HeightField, LookupsFarOutsideTheGridClampOrWrap)
{
    // One row whose last column stands out: heights 0, 0, 0, 1; albedo red
    // 0, 0, 0, 255; materials 1, 2, 3, 4.
    const std::vector<uint16_t> heights = {0, 0, 0, 65535};
    const std::vector<uint32_t> texels = {rgba(0, 0, 0, 255), rgba(0, 0, 0, 255), rgba(0, 0, 0, 255),
                                          rgba(255, 0, 0, 255)};
    const std::vector<uint8_t> bytes = {1, 2, 3, 4};
    struct Case {
        float u;
        bool clamp;
        float height; // also the albedo's red
        uint8_t material;
    };
    // On the tiling field 4 u is a whole multiple of 4 (floats this large are
    // whole and even), so every far u lands on column 0.
    const Case cases[] = {
        {1e10f, true, 1.0f, 4}, {-1e10f, true, 0.0f, 1}, {1e19f, true, 1.0f, 4}, {-1e19f, true, 0.0f, 1},
        {1e30f, true, 1.0f, 4}, {1e10f, false, 0.0f, 1}, {-1e10f, false, 0.0f, 1},
    };
    // On the clamped field every huge positive u, 1e30 included, lands on column 3 and every huge
    // negative u lands on column 0.
    for (const Case& c : cases) {
        DisplacementField field(4, 1, std::span<const uint16_t>(heights), c.clamp);
        field.setAlbedo(4, 1, texels);
        field.setMaterials(bytes);
        const std::string where = "u " + std::to_string(c.u) + (c.clamp ? " clamped" : " tiled");
        EXPECT_EQ(field.sampleHeight(0, c.u, 0.0f), c.height) << where;
        EXPECT_NEAR(field.sampleAlbedoLevel(0, c.u, 0.0f)[0], c.height, 1e-6f) << where;
        EXPECT_EQ(field.materialAt(c.u, 0.0f), c.material) << where;
    }
}
// ---------------------------------------------------------------- view and sizes

TEST(HeightField, ViewAndByteCountsDescribeTheStorage)
{
    DisplacementField field(16, 4, std::vector<uint16_t>(64, 1), false);
    const FieldView view = field.view();
    EXPECT_EQ(view.heights, field.heights.data());
    EXPECT_EQ(view.bounds, field.bounds.data());
    EXPECT_EQ(view.heightOffsets, field.heightOffsets);
    EXPECT_EQ(view.boundsOffsets, field.boundsOffsets);
    EXPECT_EQ(view.log2Width, 4u);
    EXPECT_EQ(view.log2Height, 2u);
    EXPECT_EQ(view.levels, 5u);
    // wrap is 1 for a tiling field and 0 for a clamping one.
    EXPECT_EQ(view.wrap, 1u);
    EXPECT_EQ(DisplacementField(4, 4, std::vector<uint16_t>(16), true).view().wrap, 0u);

    // Levels 16x4, 8x2, 4x1, 2x1, 1x1: 64 + 16 + 4 + 2 + 1 samples, 23 nodes.
    EXPECT_EQ(field.heightBytes(), (87u + 8u) * 2u);
    // Each count includes the 8 padding entries, at 2 bytes per height and 4 bytes per bound node.
    EXPECT_EQ(field.boundsBytes(), (23u + 8u) * 4u);
    field.setAlbedo(2, 2, std::vector<uint32_t>(4));
    field.setMaterials(std::vector<uint8_t>(64));
    // memoryBytes also counts the albedo at 4 bytes per texel, 2x2 plus 1x1 = 5, and one byte per
    // material.
    EXPECT_EQ(field.memoryBytes(), (87u + 8u) * 2u + (23u + 8u) * 4u + 5u * 4u + 64u);
}


// A field moved out of (into a scene, into another variable) keeps no
// sizes that claim storage it no longer holds: it describes no samples, an
// edit of the old size is refused instead of writing through level 0 of an
// empty array, and a lookup reads nothing. Assigning a field makes it whole.
TEST(HeightField, AMovedFromFieldDescribesNoSamples)
{
    const std::vector<uint16_t> data(64, 30000);
    const std::vector<std::function<DisplacementField(DisplacementField&)>> moves = {
        [](DisplacementField& source) { return DisplacementField(std::move(source)); },
        [](DisplacementField& source) {
            DisplacementField target(1, 1, std::vector<uint16_t>(1), true);
            target = std::move(source);
            return target;
        },
    };
    for (size_t m = 0; m < moves.size(); ++m) {
        SCOPED_TRACE(m);
        // The source carries albedo, materials and a pixel grid, so the test can check that each
        // is handed over and cleared.
        DisplacementField source(8, 8, data, false);
        source.setAlbedo(4, 4, std::vector<uint32_t>(16, 0xFF336699u));
        source.setMaterials(std::vector<uint8_t>(64, 7));
        source.pixelGrid = 2;
        const DisplacementField target = moves[m](source);
        EXPECT_EQ(target.width, 8u);
        EXPECT_EQ(target.levels, 4u);
        EXPECT_EQ(target.texel(0, 3, 3), 30000u);
        EXPECT_EQ(target.materialAt(0.5f, 0.5f), 7u);

        ASSERT_EQ(source.baseHeights().size(), 0u);
        EXPECT_EQ(source.width, 0u);
        EXPECT_EQ(source.height, 0u);
        EXPECT_EQ(source.levels, 0u);
        EXPECT_EQ(source.albedoWidth, 0u);
        EXPECT_EQ(source.albedoLevels(), 0u);
        EXPECT_EQ(source.pixelGrid, 0u);
        EXPECT_EQ(source.memoryBytes(), 0u);
        try {
            // The source's size is now zero, so 64 heights no longer match and are refused.
            source.setHeights(data);
            ADD_FAILURE() << "an edit of the old size was taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "height data size mismatch");
        }
        EXPECT_TRUE(source.updateRect({0, 0, 8, 8}).heightRects[0].empty());
        EXPECT_EQ(source.texel(0, 1, 1), 0u);
        EXPECT_EQ(source.sampleHeight(0, 0.5f, 0.5f), 0.0f);
        EXPECT_EQ(source.materialAt(0.5f, 0.5f), 0u);
        EXPECT_EQ(source.sampleAlbedo(0.5f, 0.5f, 0.0f)[0], 0.7f);
        float u = 0.3f, v = 0.3f;
        EXPECT_FALSE(source.snapToPixelGrid(u, v));

        // Assigning a fresh 4x4 field makes the source usable again: three levels, with the
        // constant 500 at the top.
        source = DisplacementField(4, 4, std::vector<uint16_t>(16, 500), true);
        EXPECT_EQ(source.levels, 3u);
        EXPECT_EQ(source.texel(2, 0, 0), 500u);
    }
}

TEST(HeightField, AFieldMovedOntoItselfStaysAsItWas)
{
    DisplacementField field(8, 4, std::vector<uint16_t>(32, 1234), true);
    field.setMaterials(std::vector<uint8_t>(32, 3));
    DisplacementField& alias = field;
    // A self-move through an alias must leave heights, levels and materials intact.
    field = std::move(alias);
    ASSERT_EQ(field.baseHeights().size(), 32u);
    EXPECT_EQ(field.levels, 4u);
    EXPECT_EQ(field.texel(3, 0, 0), 1234u);
    EXPECT_EQ(field.materialAt(0.5f, 0.5f), 3u);
}

} // namespace
} // namespace qlmr
