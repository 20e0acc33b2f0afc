/*
 * Turns packets of N rays' hits into colour. fetchSurfaceOf reads albedo, water depth and cavity
 * for each lane from the displacement field of the prism it hit. traceSolid then intersects an
 * optional solid instance lane by lane and overwrites the hit and surface lanes where the solid is
 * nearer or is seen through water. shadeHits runs these two in that order, then normal refinement,
 * sun shadows, terrain or water lighting, fog, and the sky for lanes that missed. Work per prism
 * or per instance copies lanes into plain arrays, loops over the set bits and loads the results
 * back. Every template is compiled for width 1 and for the configured wider widths.
 */
#include "scene/surface_shading.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "scene/packet_march.h"
#include "sdna/tracer.h"

namespace qlmr {

namespace {

// A plain array view of one vector's lanes, so scalar loops can index them; lanesOf fills it and
// fromLanes loads it back.
template <int N>
struct Lanes {
    float f[N];
};

template <int N>
Lanes<N> lanesOf(simd::vfloat<N> v)
{
    Lanes<N> out;
    v.store(out.f);
    return out;
}

// The integer counterpart of lanesOf, for prism and level lanes.
template <int N>
std::array<std::int32_t, N> intLanesOf(simd::vint<N> v)
{
    std::array<std::int32_t, N> out;
    v.store(out.data());
    return out;
}

template <int N>
simd::vfloat<N> fromLanes(const float* f)
{
    return simd::vfloat<N>::load(f);
}

// Colour of a program material; out-of-range indices (a program that skipped
// validation) read as the default material.
Vec3 materialColor(const SdnaProgram& program, std::uint16_t index)
{
    // An index equal to or past the table size reads a default-constructed SdnaMaterial.
    const SdnaMaterial m = index < program.materials.size() ? program.materials[index] : SdnaMaterial{};
    return {m.red, m.green, m.blue};
}

// The solid object's lit colour seen in a reflection (no shadow test).
Vec3 reflectedSolidColor(Vec3 color, Vec3 n, const RenderSettings& s)
{
    // The sky weight follows the normal's height: 1.0 facing straight up, 0.1 facing straight
    // down.
    const float sky = 0.45f * n.y + 0.55f;
    // Sun only on the side facing it; no cavity and no shadow enter this colour.
    const float sun = std::max(dot(n, s.sunDir), 0.0f);
    return {color.x * (sky * s.ambient.x + sun * s.sunColor.x), color.y * (sky * s.ambient.y + sun * s.sunColor.y),
            color.z * (sky * s.ambient.z + sun * s.sunColor.z)};
}

} // namespace

// ---- surface fetch

// ---- field lookups on lanes

namespace {

// Index on a level of `size` samples: clamped to the edge or wrapped.
template <int N>
simd::vint<N> edgeIndex(simd::vint<N> i, simd::vint<N> size, bool clamp)
{
    using VI = simd::vint<N>;
    // Clamping keeps [0, size - 1]. Wrapping masks with size - 1, which equals a modulo only for
    // power-of-two sizes: with size 64, 64 gives 0 and -1 gives 63.
    return clamp ? simd::clamp(i, VI(0), size - VI(1)) : (i & (size - VI(1)));
}

// The field's albedo checked once here, not at every lookup: a table of no
// levels stands for a field without (usable) albedo.
LevelTable albedoTable(const DisplacementField& f)
{
    LevelTable t;
    if (!f.hasAlbedo())
        return t;
    // Capped at kMaxFieldLevels before the loop writes one width, height and offset entry per
    // level.
    t.levels = std::int32_t(std::min(f.albedoLevels(), kMaxFieldLevels));
    for (std::int32_t l = 0; l < t.levels; ++l) {
        t.width[l] = std::int32_t(f.albedoLevelWidth(l));
        t.height[l] = std::int32_t(f.albedoLevelHeight(l));
        t.offset[l] = std::int32_t(f.albedoOffsets[l]);
    }
    return t;
}

// One entry per height level: its size in samples and where it starts in the heights array.
LevelTable heightTable(const DisplacementField& f)
{
    LevelTable t;
    t.levels = std::int32_t(f.levels);
    for (std::uint32_t l = 0; l < f.levels; ++l) {
        t.width[l] = std::int32_t(f.levelWidth(l));
        t.height[l] = std::int32_t(f.levelHeight(l));
        t.offset[l] = std::int32_t(f.heightOffsets[l]);
    }
    return t;
}

} // namespace

// Builds both tables for one field. Callers can build one per field index once and pass them to
// fetchSurface instead of rebuilding them in every packet.
FieldLevelTables fieldLevelTables(const DisplacementField& field)
{
    return {albedoTable(field), heightTable(field)};
}

namespace {

// The four texel indices and the fractions of a bilinear lookup on each
// lane's level, with the field's edge rule.
template <int N>
struct BilinearTaps {
    // i00 is (x0, y0), i10 is (x1, y0), i01 is (x0, y1) and i11 is (x1, y1). fx and fy are the
    // weights toward x1 and y1.
    simd::vint<N> i00, i10, i01, i11;
    simd::vfloat<N> fx, fy;
};

// The lookups below are forced inline into the surface fetch: called at the
// pass width, they would take their lane vectors through memory and stall
// reloading them.
template <int N>
[[gnu::always_inline]] inline BilinearTaps<N> bilinearTaps(const LevelTable& table, bool clamp, simd::vint<N> level,
                                                           simd::vfloat<N> u, simd::vfloat<N> v)
{
    using VF = simd::vfloat<N>;
    using VI = simd::vint<N>;
    // Levels are below 16: table reads without a gather (every lane reads
    // its entry; the taps of lanes outside the caller's mask are not loaded).
    const VI lw = simd::lookup16(table.width, level);
    const VI lh = simd::lookup16(table.height, level);
    const VI offset = simd::lookup16(table.offset, level);
    // Positions in texel units of the lane's level: width 64 and u 0.3 give x 19.2.
    const VF x = simd::toFloat(lw) * u;
    const VF y = simd::toFloat(lh) * v;
    const VF flx = simd::floor(x);
    const VF fly = simd::floor(y);
    // Continuing the example, ix is 19 and fx becomes 0.2.
    const VI ix = simd::toInt(flx), iy = simd::toInt(fly);
    // The right tap follows the edge rule: at u near 1, ix 63 gives x1 64, which wraps to 0 or
    // clamps to 63.
    const VI x0 = edgeIndex(ix, lw, clamp), x1 = edgeIndex(ix + VI(1), lw, clamp);
    // A row starts at the level's offset plus row times width. mulU16 requires the row and the
    // width each to be below 65536.
    const VI row0 = offset + simd::mulU16(edgeIndex(iy, lh, clamp), lw);
    const VI row1 = offset + simd::mulU16(edgeIndex(iy + VI(1), lh, clamp), lw);
    // Fractions come from floor, so they lie in [0, 1) for finite coordinates.
    return {row0 + x0, row0 + x1, row1 + x0, row1 + x1, x - flx, y - fly};
}

} // namespace

namespace {

// `channels`: red, green and blue (3), or alpha as well (4); a skipped
// alpha reads 0.
template <int N>
[[gnu::always_inline]] inline AlbedoLanes<N> sampleAlbedoLevelLanes(const DisplacementField& f, const LevelTable& table,
                                                                    simd::vmask<N> lanes, simd::vint<N> level,
                                                                    simd::vfloat<N> u, simd::vfloat<N> v, int channels)
{
    using VF = simd::vfloat<N>;
    using VI = simd::vint<N>;
    // One set of taps serves every channel.
    const BilinearTaps<N> taps = bilinearTaps(table, f.clampEdges, level, u, v);
    const VF fx = taps.fx, fy = taps.fy;
    const std::uint32_t* texels = f.albedo.data();
    // Off-mask lanes come back 0 and read no texel memory of their own.
    const VI c00 = simd::gather(texels, taps.i00, lanes);
    const VI c10 = simd::gather(texels, taps.i10, lanes);
    const VI c01 = simd::gather(texels, taps.i01, lanes);
    const VI c11 = simd::gather(texels, taps.i11, lanes);
    const VF gx = VF(1.0f) - fx, gy = VF(1.0f) - fy;
    AlbedoLanes<N> out;
    for (int k = 0; k < channels; ++k) {
        // Channel k is byte k of the packed texel, lowest byte first, so c[0] is the lowest byte.
        const int shift = 8 * k;
        const VI byte(0xFF);
        const VF a00 = simd::toFloat(simd::shiftRightLogical(c00, shift) & byte);
        const VF a10 = simd::toFloat(simd::shiftRightLogical(c10, shift) & byte);
        const VF a01 = simd::toFloat(simd::shiftRightLogical(c01, shift) & byte);
        const VF a11 = simd::toFloat(simd::shiftRightLogical(c11, shift) & byte);
        // The weights are gx*gy, fx*gy, gx*fy and fx*fy, summing to 1. The constant scales byte
        // value 255 to about 1.0.
        out.c[k] = ((a11 * fx + a01 * gx) * fy + (a10 * fx + a00 * gx) * gy) * VF(0.003921569f);
    }
    return out;
}

// The two albedo levels around `lod`, blended; `table` is the field's albedo
// level table, built once by the caller instead of once per lookup. Without
// `withAlpha` the alpha of a field with albedo is left at 0 (only water
// prisms read it).
template <int N>
[[gnu::always_inline]] inline AlbedoLanes<N> sampleAlbedoLanes(const DisplacementField& f, const LevelTable& table,
                                                               simd::vmask<N> lanes, simd::vfloat<N> u,
                                                               simd::vfloat<N> v, simd::vfloat<N> lod,
                                                               bool withAlpha = true)
{
    using VF = simd::vfloat<N>;
    using VI = simd::vint<N>;
    AlbedoLanes<N> out;
    // A field with no usable albedo shades as opaque 0.7 grey.
    if (table.levels == 0) {
        out.c[0] = out.c[1] = out.c[2] = VF(0.7f);
        out.c[3] = VF(1.0f);
        return out;
    }
    const VI top(table.levels - 1);
    // A NaN level of detail becomes 0, then it is clamped: 7.5 with 5 levels becomes 4.
    lod = simd::clamp(simd::nanTo(lod, VF(0.0f)), VF(0.0f), simd::toFloat(top));
    // Truncation equals floor here, since lod is now non-negative.
    const VI l0 = simd::toInt(lod);
    const VI l1 = simd::min(l0 + VI(1), top);
    // lod 2.25 with top 4 gives l0 2, l1 3 and t 0.25.
    const VF t = lod - simd::toFloat(l0);
    const int channels = withAlpha ? 4 : 3;
    out = sampleAlbedoLevelLanes(f, table, lanes, l0, u, v, channels);
    // Blend only lanes with a fractional part and a different next level; at lod equal to top, l1
    // equals l0.
    const simd::vmask<N> blend = lanes & (t > VF(0.0f)) & (l1 != l0);
    // No lane needs a second level, so the second round of gathers is skipped.
    if (simd::none(blend))
        return out;
    const AlbedoLanes<N> c1 = sampleAlbedoLevelLanes(f, table, blend, l1, u, v, channels);
    for (int k = 0; k < channels; ++k)
        out.c[k] = simd::select(blend, out.c[k] + (c1.c[k] - out.c[k]) * t, out.c[k]);
    return out;
}

template <int N>
[[gnu::always_inline]] inline simd::vfloat<N> sampleHeightLanes(const DisplacementField& f, const LevelTable& table,
                                                                simd::vmask<N> lanes, simd::vint<N> level,
                                                                simd::vfloat<N> u, simd::vfloat<N> v)
{
    using VF = simd::vfloat<N>;
    const BilinearTaps<N> taps = bilinearTaps(table, f.clampEdges, level, u, v);
    const VF fx = taps.fx, fy = taps.fy;
    const std::uint16_t* heights = f.heights.data();
    // Scales sample value 65535 to about 1.0, so heights lie in [0, 1].
    const VF scale(1.5259022e-5f);
    const VF h00 = simd::toFloat(simd::gatherU16(heights, taps.i00, lanes)) * scale;
    const VF h10 = simd::toFloat(simd::gatherU16(heights, taps.i10, lanes)) * scale;
    const VF h01 = simd::toFloat(simd::gatherU16(heights, taps.i01, lanes)) * scale;
    const VF h11 = simd::toFloat(simd::gatherU16(heights, taps.i11, lanes)) * scale;
    const VF gx = VF(1.0f) - fx;
    // Bilinear mix: rows y0 and y1 each blended by fx, then blended by fy.
    return (h00 * gx + h10 * fx) * (VF(1.0f) - fy) + (h01 * gx + h11 * fx) * fy;
}

} // namespace

template <int N>
AlbedoLanes<N> sampleAlbedoLanes(const DisplacementField& f, simd::vmask<N> lanes, simd::vfloat<N> u,
                                 simd::vfloat<N> v, simd::vfloat<N> lod)
{
    // Builds the albedo table on every call; fetchSurfaceOf reuses tables built once.
    return sampleAlbedoLanes(f, albedoTable(f), lanes, u, v, lod);
}

template <int N>
simd::vfloat<N> sampleHeightLanes(const DisplacementField& f, simd::vmask<N> lanes, simd::vint<N> level,
                                  simd::vfloat<N> u, simd::vfloat<N> v)
{
    // Rebuilds the height table on every call.
    return sampleHeightLanes(f, heightTable(f), lanes, level, u, v);
}

// ---- surface fetch

namespace {

// The surface fetch; without `withMaterial` the material stays 0 (the
// shading never reads it, so the frame does not look it up).
template <int N>
void fetchSurfaceOf(const SceneTracer& tracer, SurfacePacketOf<N>& out, const HitPacketOf<N>& hits,
                    const RayPacketOf<N>& rays, std::span<const FieldLevelTables> tables, bool withMaterial)
{
    using VF = simd::vfloat<N>;
    using VI = simd::vint<N>;
    using VM = simd::vmask<N>;
    // Defaults for lanes with no field hit: cavity 1 means no darkening, and flag 0 means no
    // water.
    out.albedoR = VF(0.0f);
    out.albedoG = VF(0.0f);
    out.albedoB = VF(0.0f);
    out.cavity = VF(1.0f);
    out.material = VI(0);
    out.waterDepth = VF(0.0f);
    out.waterFlag = VF(0.0f);
    // A prism index of 0 or more marks a field hit; traceSolid writes -1 for solid hits.
    const VM fieldHits = hits.mask & (hits.prism >= VI(0));
    const unsigned hitBits = simd::bits(fieldHits);
    if (hitBits == 0)
        return;

    // Per-lane prism constants. A packet's hits are nearly always on one
    // prism: then each is one broadcast value (the same arithmetic, lane by
    // lane); otherwise they are gathered lane by lane.
    const Scene& scene = *tracer.scene;
    VF albedoTexel, heightScale, coarseCell, depthScale;
    VI coarse, fieldLane;
    // __builtin_ctz of 0 is undefined, which the return above prevents.
    const int firstHit = __builtin_ctz(hitBits);
    const int firstPrism = hits.prism.lane(firstHit);
    // True when no field-hit lane has a prism other than the first one.
    if (simd::none(simd::andNot(fieldHits, hits.prism == VI(firstPrism)))) {
        const Prism& p = scene.prisms[std::size_t(firstPrism)];
        const DisplacementField& field = scene.fields[p.fieldIndex];
        // Three levels coarser than the hit, capped at the coarsest: level 2 with 8 levels gives
        // 5, level 6 gives 7, and negative levels count as 0.
        const VI coarseLevel = simd::min(simd::maxZero(hits.level) + VI(3), VI(std::int32_t(field.levels) - 1));
        // Non-field lanes get neutral values: divisors of 1 keep later divisions finite, and field
        // -1 matches no field in the pass loop.
        albedoTexel = simd::select(fieldHits, VF(p.albedoTexelSize), VF(1.0f));
        heightScale = simd::select(fieldHits, VF(length(p.axisH)), VF(1.0f));
        depthScale = simd::select(fieldHits, VF(p.waterDepthScale), VF(0.0f));
        coarse = simd::select(fieldHits, coarseLevel, VI(0));
        // 2^level built in the exponent field (levels are below 16).
        coarseCell = simd::select(fieldHits, simd::exp2Int(coarseLevel) * VF(p.heightTexelSize), VF(1.0f));
        fieldLane = simd::select(fieldHits, VI(std::int32_t(p.fieldIndex)), VI(-1));
    } else {
        // The mixed-prism path fills plain arrays lane by lane.
        const auto prism = intLanesOf(hits.prism);
        const auto level = intLanesOf(hits.level);
        float texel[N], scale[N], cell[N], depth[N];
        std::int32_t coarseLevel[N], fieldOf[N];
        int lastPrism = -1;
        const Prism* p = nullptr;
        const DisplacementField* field = nullptr;
        float lastScale = 0.0f;
        for (int i = 0; i < N; ++i) {
            texel[i] = scale[i] = cell[i] = 1.0f;
            depth[i] = 0.0f;
            coarseLevel[i] = 0;
            fieldOf[i] = -1;
            if (!((hitBits >> i) & 1u))
                continue;
            // The prism and field are looked up again only when the prism changes from the
            // previous hit lane; the axis length is cached with them.
            if (prism[i] != lastPrism) {
                lastPrism = prism[i];
                p = &scene.prisms[lastPrism];
                field = &scene.fields[p->fieldIndex];
                lastScale = length(p->axisH);
            }
            fieldOf[i] = std::int32_t(p->fieldIndex);
            texel[i] = p->albedoTexelSize;
            scale[i] = lastScale;
            depth[i] = p->waterDepthScale;
            const std::uint32_t levelHere =
                std::min<std::uint32_t>(std::uint32_t(std::max(level[i], 0)) + 3u, field->levels - 1);
            coarseLevel[i] = std::int32_t(levelHere);
            // A float with exponent bits level + 127 and zero mantissa is 2^level: 5 gives 32.0,
            // the same as the broadcast path.
            cell[i] = std::bit_cast<float>((levelHere + 127u) << 23) * p->heightTexelSize;
        }
        albedoTexel = VF::load(texel);
        heightScale = VF::load(scale);
        coarseCell = VF::load(cell);
        depthScale = VF::load(depth);
        coarse = VI::load(coarseLevel);
        fieldLane = VI::load(fieldOf);
    }

    // Albedo level of detail from the footprint widened by the slant.
    const VF len2 = rays.dirX * rays.dirX + rays.dirY * rays.dirY + rays.dirZ * rays.dirZ;
    // The direction need not be unit length: dividing by its length gives |cos|. The 1e-30 floor
    // keeps a zero direction from dividing by zero.
    const VF cosine = simd::abs((hits.normalX * rays.dirX + hits.normalY * rays.dirY + hits.normalZ * rays.dirZ) /
                                simd::sqrt(simd::max(len2, VF(1e-30f))));
    // The cone's width at the hit grows linearly with distance.
    const VF footprint = rays.coneSpread * hits.t + rays.coneRadius;
    // Dividing by the cosine widens the footprint at grazing angles, by at most 5x because of the
    // 0.2 floor. Then it is measured in albedo texels. The 1e-6 floor keeps log2 finite. Footprint
    // 0.04, cosine 0.5 and texel 0.01 give 8, so lod 3.
    Lanes<N> lod = lanesOf(simd::max((footprint / simd::max(cosine, VF(0.2f))) / albedoTexel, VF(1e-6f)));
    // The sampler clamps the level of detail to [0, top]: where the ratio is
    // at most 1 its logarithm is at most 0 and the finest level is read
    // whatever its value, so the library call is left out there.
    for (int i = 0; i < N; ++i)
        lod.f[i] = (hitBits >> i) & 1u && lod.f[i] > 1.0f ? std::log2(lod.f[i]) : 0.0f;
    const VF lodA = VF::load(lod.f);

    // Water prisms read their depth from the albedo's alpha; elsewhere it
    // is not sampled.
    const VM water = depthScale > VF(0.0f);
    // One water lane makes the whole packet sample alpha.
    const bool anyWater = simd::any(water);

    // One pass per field that the packet's lanes hit (nearly always one).
    VF r(0.0f), g(0.0f), b(0.0f), alpha(0.0f), coarseHeight(0.0f);
    VI material(0);
    VM remaining = fieldHits;
    while (simd::any(remaining)) {
        // Serves the field of the lowest remaining lane. Each pass removes at least that lane, so
        // the loop runs once per distinct field.
        const std::int32_t fieldIndex = fieldLane.lane(__builtin_ctz(simd::bits(remaining)));
        const DisplacementField& f = scene.fields[std::size_t(fieldIndex)];
        FieldLevelTables own;
        // Without caller tables this field's tables are built for each pass. With them, the span
        // must have an entry for every field index.
        if (tables.empty())
            own = fieldLevelTables(f);
        const FieldLevelTables& levelTables = tables.empty() ? own : tables[std::size_t(fieldIndex)];
        const VM lanes = remaining & (fieldLane == VI(fieldIndex));
        remaining = simd::andNot(remaining, lanes);

        // Albedo and material are read at the centre of the pixel-grid cell.
        VF su = hits.u, sv = hits.v;
        // Snapping runs per lane in scalar code and only for this field's lanes.
        if (f.pixelGrid != 0) {
            Lanes<N> gu = lanesOf(su), gv = lanesOf(sv);
            for (int i = 0; i < N; ++i)
                if (lanes.lane(i))
                    f.snapToPixelGrid(gu.f[i], gv.f[i]);
            su = VF::load(gu.f);
            sv = VF::load(gv.f);
        }
        const AlbedoLanes<N> albedo = sampleAlbedoLanes(f, levelTables.albedo, lanes, su, sv, lodA, anyWater);
        // The selects keep lanes of other fields from earlier passes.
        r = simd::select(lanes, albedo.c[0], r);
        g = simd::select(lanes, albedo.c[1], g);
        b = simd::select(lanes, albedo.c[2], b);
        alpha = simd::select(lanes, albedo.c[3], alpha);
        // The current bytes are stored first, so lanes of other fields keep their material.
        if (withMaterial && !f.materials.empty()) {
            const Lanes<N> gu = lanesOf(su), gv = lanesOf(sv);
            std::int32_t bytes[N];
            material.store(bytes);
            for (int i = 0; i < N; ++i)
                if (lanes.lane(i))
                    bytes[i] = f.materialAt(gu.f[i], gv.f[i]);
            material = VI::load(bytes);
        }
        // Cavity compares against the coarse level at the unsnapped u and v.
        const VF coarseHere = sampleHeightLanes(f, levelTables.height, lanes, coarse, hits.u, hits.v);
        coarseHeight = simd::select(lanes, coarseHere, coarseHeight);
    }
    out.albedoR = r;
    out.albedoG = g;
    out.albedoB = b;
    out.material = material;

    // Water depth from the albedo alpha on water prisms.
    out.waterDepth = simd::select(water, depthScale * alpha, VF(0.0f));
    // Water lanes get depth scale times alpha, so alpha 0 means no depth. Other lanes get depth 0
    // and flag 0.
    out.waterFlag = simd::select(water, VF(1.0f), VF(0.0f));

    // Cavity: terrain below its coarse surroundings darkens, bumps never brighten.
    const VF cavity =
        simd::clamp((hits.h - coarseHeight) * heightScale * VF(0.8f) / coarseCell + VF(1.0f), VF(0.35f), VF(1.0f));
    // Example: h 0.01 below the coarse surface, height scale 10 and coarse cell 0.5 give 1 - 0.16
    // = 0.84. Higher terrain clamps to 1, and no lane drops below 0.35.
    out.cavity = simd::select(fieldHits, cavity, VF(1.0f));
}

} // namespace

template <int N>
void fetchSurface(const SceneTracer& tracer, SurfacePacketOf<N>& out, const HitPacketOf<N>& hits,
                  const RayPacketOf<N>& rays, std::span<const FieldLevelTables> tables)
{
    // The public fetch also looks up the material byte.
    fetchSurfaceOf(tracer, out, hits, rays, tables, true);
}

// ---- the solid object

template <int N>
void traceSolid(const SdnaInstance& solid, const RayPacketOf<N>& rays, simd::vmask<N> valid, HitPacketOf<N>& hits,
                SurfacePacketOf<N>& surface, const RenderSettings& settings, LaneVec3<N>& reflection,
                simd::vmask<N>& reflectionMask)
{
    using VF = simd::vfloat<N>;
    // The outputs are reset before the early return, so callers see no reflection on any lane.
    reflection = {VF(0.0f), VF(0.0f), VF(0.0f)};
    reflectionMask = simd::vmask<N>(false);
    const unsigned validBits = simd::bits(valid);
    // With no valid lane or no program, hits and surface are left untouched.
    if (validBits == 0 || solid.program == nullptr)
        return;

    const unsigned hitBits = simd::bits(hits.mask);
    // Lanes are copied into arrays, edited in the loop, and every array is loaded back at the end.
    const Lanes<N> ox = lanesOf(rays.originX), oy = lanesOf(rays.originY), oz = lanesOf(rays.originZ);
    const Lanes<N> dx = lanesOf(rays.dirX), dy = lanesOf(rays.dirY), dz = lanesOf(rays.dirZ);
    const Lanes<N> spread = lanesOf(rays.coneSpread);
    Lanes<N> t = lanesOf(hits.t), px = lanesOf(hits.posX), py = lanesOf(hits.posY), pz = lanesOf(hits.posZ);
    Lanes<N> nx = lanesOf(hits.normalX), ny = lanesOf(hits.normalY), nz = lanesOf(hits.normalZ);
    Lanes<N> gx = lanesOf(hits.offsetNormalX), gy = lanesOf(hits.offsetNormalY), gz = lanesOf(hits.offsetNormalZ);
    Lanes<N> iterations = lanesOf(hits.iterations);
    Lanes<N> ar = lanesOf(surface.albedoR), ag = lanesOf(surface.albedoG), ab = lanesOf(surface.albedoB);
    Lanes<N> cavity = lanesOf(surface.cavity), depth = lanesOf(surface.waterDepth), flag = lanesOf(surface.waterFlag);
    Lanes<N> rr = lanesOf(reflection.x), rg = rr, rb = rr;
    auto prism = intLanesOf(hits.prism);
    auto level = intLanesOf(hits.level);
    unsigned solidBits = 0;
    unsigned reflectBits = 0;

    const SdnaProgram& program = *solid.program;
    for (int i = 0; i < N; ++i) {
        if (!((validBits >> i) & 1u))
            continue;
        const std::array<float, 3> origin{ox.f[i], oy.f[i], oz.f[i]};
        const std::array<float, 3> dir{dx.f[i], dy.f[i], dz.f[i]};
        const SdnaTraceOptions primary{256, 0.0001f, 0.5f * spread.f[i], true};
        // Traces from the ray origin over its full range, whatever the field hit was.
        const SdnaHit s = traceInstance(solid, origin, dir, 0.0f, 1e30f, primary);
        // Steps are counted for every valid lane, whether it hit or missed.
        iterations.f[i] += float(s.steps);
        const bool fieldHit = ((hitBits >> i) & 1u) != 0;

        // The solid wins when it hits and the field missed or lies farther along the ray.
        if (s.status != kSdnaMiss && (!fieldHit || s.t < t.f[i])) {
            solidBits |= 1u << i;
            t.f[i] = s.t;
            px.f[i] = s.position[0];
            py.f[i] = s.position[1];
            pz.f[i] = s.position[2];
            // Both the shading normal and the offset normal take the solid's normal.
            nx.f[i] = gx.f[i] = s.normal[0];
            ny.f[i] = gy.f[i] = s.normal[1];
            nz.f[i] = gz.f[i] = s.normal[2];
            // Prism -1 makes fetch, refinement and water tests treat the lane as a solid hit.
            prism[i] = -1;
            level[i] = 0;
            const Vec3 c = materialColor(program, s.material);
            ar.f[i] = c.x;
            ag.f[i] = c.y;
            ab.f[i] = c.z;
            cavity.f[i] = 1.0f;
            depth.f[i] = 0.0f;
            flag.f[i] = 0.0f;
            continue;
        }
        // Only field hits on water go on to the see-through and mirror tests.
        if (!fieldHit || flag.f[i] < 0.5f)
            continue;

        // A water surface in front of the solid object (or no object on this ray).
        const Vec3 n{nx.f[i], ny.f[i], nz.f[i]};
        const Vec3 d{dx.f[i], dy.f[i], dz.f[i]};
        const float nd = dot(n, d);
        if (s.status != kSdnaMiss) {
            // The distance behind the water surface, scaled by |n·d|, gives the water depth seen
            // before the solid. 2 units behind at |n·d| 0.5 gives 1. The 0.05 floor keeps grazing
            // views from reaching zero.
            const float seen = (s.t - t.f[i]) * std::max(0.05f, std::fabs(nd));
            // Only a shallower depth replaces the water's; the body colour is then the solid's
            // material.
            if (depth.f[i] > seen) {
                depth.f[i] = seen;
                const Vec3 c = materialColor(program, s.material);
                ar.f[i] = c.x;
                ag.f[i] = c.y;
                ab.f[i] = c.z;
            }
        }
        // The start point moves off the surface in proportion to the footprint: spread 0.001 at t
        // 20 gives 0.04, and near hits use at least 0.01.
        const float offset = std::max(2.0f * spread.f[i] * t.f[i], 0.01f);
        const std::array<float, 3> reflOrigin{px.f[i] + gx.f[i] * offset, py.f[i] + gy.f[i] * offset,
                                              pz.f[i] + gz.f[i] * offset};
        // Mirror direction d - 2(n·d)n.
        const std::array<float, 3> reflDir{d.x - 2.0f * nd * n.x, d.y - 2.0f * nd * n.y, d.z - 2.0f * nd * n.z};
        const SdnaTraceOptions mirror{96, 0.0005f, 0.0f, true};
        const SdnaHit m = traceInstance(solid, reflOrigin, reflDir, 0.0f, 10000.0f, mirror);
        // Only mirror rays that hit the solid set a reflection colour and a bit in reflectionMask.
        if (m.status != kSdnaMiss) {
            reflectBits |= 1u << i;
            const Vec3 c = reflectedSolidColor(materialColor(program, m.material),
                                               Vec3{m.normal[0], m.normal[1], m.normal[2]}, settings);
            rr.f[i] = c.x;
            rg.f[i] = c.y;
            rb.f[i] = c.z;
        }
    }

    // The OR only adds solid lanes; field hits the solid did not beat stay set.
    hits.mask = hits.mask | simd::vmask<N>::fromBits(solidBits);
    hits.t = fromLanes<N>(t.f);
    hits.posX = fromLanes<N>(px.f);
    hits.posY = fromLanes<N>(py.f);
    hits.posZ = fromLanes<N>(pz.f);
    hits.normalX = fromLanes<N>(nx.f);
    hits.normalY = fromLanes<N>(ny.f);
    hits.normalZ = fromLanes<N>(nz.f);
    hits.offsetNormalX = fromLanes<N>(gx.f);
    hits.offsetNormalY = fromLanes<N>(gy.f);
    hits.offsetNormalZ = fromLanes<N>(gz.f);
    hits.prism = simd::vint<N>::load(prism.data());
    hits.level = simd::vint<N>::load(level.data());
    hits.iterations = fromLanes<N>(iterations.f);
    surface.albedoR = fromLanes<N>(ar.f);
    surface.albedoG = fromLanes<N>(ag.f);
    surface.albedoB = fromLanes<N>(ab.f);
    surface.cavity = fromLanes<N>(cavity.f);
    surface.waterDepth = fromLanes<N>(depth.f);
    surface.waterFlag = fromLanes<N>(flag.f);
    reflection = {fromLanes<N>(rr.f), fromLanes<N>(rg.f), fromLanes<N>(rb.f)};
    reflectionMask = simd::vmask<N>::fromBits(reflectBits);
}

// ---- normal refinement

template <int N>
LaneVec3<N> refineNormals(const SceneTracer& tracer, const HitPacketOf<N>& hits, simd::vmask<N> lanes, float weight)
{
    LaneVec3<N> result{hits.normalX, hits.normalY, hits.normalZ};
    const unsigned laneBits = simd::bits(lanes & hits.mask);
    // !(weight > 0) also returns for a NaN weight.
    if (!(weight > 0.0f) || laneBits == 0)
        return result;

    const auto prism = intLanesOf(hits.prism);
    const auto level = intLanesOf(hits.level);
    const Lanes<N> u = lanesOf(hits.u), v = lanesOf(hits.v);
    Lanes<N> nx = lanesOf(result.x), ny = lanesOf(result.y), nz = lanesOf(result.z);
    const Scene& scene = *tracer.scene;
    for (int i = 0; i < N; ++i) {
        // Solid hits (prism -1) keep their normal.
        if (!((laneBits >> i) & 1u) || prism[i] < 0)
            continue;
        const Prism& p = scene.prisms[prism[i]];
        const DisplacementField& field = scene.fields[p.fieldIndex];
        // Pixel-grid fields keep the march normal.
        if (field.pixelGrid != 0)
            continue;
        // Two levels coarser than the hit, capped at the coarsest.
        const std::uint32_t lr = std::min<std::uint32_t>(std::uint32_t(std::max(level[i], 0)) + 2u, field.levels - 1);
        // One texel step at that level: width 1024 at level 3 is 128 texels, so du is 1/128. The
        // max keeps a level narrower than one texel at one.
        const float du = 1.0f / float(std::max(field.width >> lr, 1u));
        const float dv = 1.0f / float(std::max(field.height >> lr, 1u));
        // Central differences give height change per unit u and v.
        const float gu = (field.sampleHeight(lr, u.f[i] + du, v.f[i]) - field.sampleHeight(lr, u.f[i] - du, v.f[i])) /
            (2.0f * du);
        const float gv = (field.sampleHeight(lr, u.f[i], v.f[i] + dv) - field.sampleHeight(lr, u.f[i], v.f[i] - dv)) /
            (2.0f * dv);
        // Tangents in world space: each surface axis tilted along axisH by the slope.
        const Vec3 tu = p.axisU + p.axisH * gu;
        const Vec3 tv = p.axisV + p.axisH * gv;
        const Vec3 hitNormal{nx.f[i], ny.f[i], nz.f[i]};
        Vec3 n = normalizeSafe(cross(tu, tv));
        // Flipped into the hit normal's hemisphere, so the blend below cannot cancel it.
        if (dot(n, hitNormal) < 0.0f)
            n = -n;
        // Weight 0.25 keeps 75% of the march normal.
        const Vec3 blended = normalizeSafe(hitNormal * (1.0f - weight) + n * weight);
        nx.f[i] = blended.x;
        ny.f[i] = blended.y;
        nz.f[i] = blended.z;
    }
    return {fromLanes<N>(nx.f), fromLanes<N>(ny.f), fromLanes<N>(nz.f)};
}

// ---- sun visibility

template <int N>
simd::vfloat<N> traceSolidShadow(const SdnaInstance& solid, const RayPacketOf<N>& shadowRays, simd::vmask<N> lanes,
                                 Vec3 sunDir, simd::vfloat<N> visibility)
{
    const unsigned laneBits = simd::bits(lanes);
    // With no lane or no program, the input visibility is returned unchanged.
    if (laneBits == 0 || solid.program == nullptr)
        return visibility;
    const Lanes<N> ox = lanesOf(shadowRays.originX), oy = lanesOf(shadowRays.originY), oz = lanesOf(shadowRays.originZ);
    Lanes<N> vis = lanesOf(visibility);
    const SdnaTraceOptions options{96, 0.0005f, 0.0f, false};
    const std::array<float, 3> dir{sunDir.x, sunDir.y, sunDir.z};
    for (int i = 0; i < N; ++i) {
        if (!((laneBits >> i) & 1u))
            continue;
        // Any hit toward the sun zeroes that lane; a miss keeps its input visibility.
        const SdnaHit s = traceInstance(solid, {ox.f[i], oy.f[i], oz.f[i]}, dir, 0.0f, 10000.0f, options);
        if (s.status != kSdnaMiss)
            vis.f[i] = 0.0f;
    }
    return fromLanes<N>(vis.f);
}

// ---- lighting

template <int N>
LaneVec3<N> lightTerrain(const LaneVec3<N>& dir, const LaneVec3<N>& normal, const LaneVec3<N>& albedo,
                         simd::vfloat<N> cavity, simd::vfloat<N> visibility, const RenderSettings& s)
{
    using VF = simd::vfloat<N>;
    const LaneVec3<N> sunDir = splat<N>(s.sunDir);
    // Light from behind the surface gives 0.
    const VF ndl = simd::max(dot(normal, sunDir), VF(0.0f));
    const VF sun = ndl * visibility;
    // Cavity scales direct sun from 0.6 to 1.0: cavity 0.35 gives 0.74.
    const VF sunTerm = sun * (VF(0.6f) + VF(0.4f) * cavity);
    // The sky fill has the same 0.1..1.0 normal weighting as reflectedSolidColor, times cavity.
    const VF skyTerm = cavity * (VF(0.55f) + VF(0.45f) * normal.y);
    LaneVec3<N> c{albedo.x * (sunTerm * VF(s.sunColor.x) + skyTerm * VF(s.ambient.x)),
                  albedo.y * (sunTerm * VF(s.sunColor.y) + skyTerm * VF(s.ambient.y)),
                  albedo.z * (sunTerm * VF(s.sunColor.z) + skyTerm * VF(s.ambient.z))};
    if (s.specular > 0.0f) {
        const LaneVec3<N> view{-dir.x, -dir.y, -dir.z};
        const LaneVec3<N> sum{sunDir.x + view.x, sunDir.y + view.y, sunDir.z + view.z};
        // The floor avoids dividing by zero when the sun and view directions are opposite.
        const VF length = simd::sqrt(simd::max(dot(sum, sum), VF(1e-30f)));
        const LaneVec3<N> half{sum.x / length, sum.y / length, sum.z / length};
        const VF a = powTwoPower(simd::max(dot(normal, half), VF(0.0f)), 3);
        // Cavities make the surface rougher, by up to 0.3 at cavity 0, within [0.15, 0.95].
        const VF rough = simd::clamp(VF(s.roughness) + VF(0.3f) * (VF(1.0f) - cavity), VF(0.15f), VF(0.95f));
        const VF a4 = powTwoPower(a, 2);
        // Roughness 0.95 keeps 95% of a; roughness 0.15 takes 85% of the sharper a4.
        const VF lobe = a + (a4 - a) * (VF(1.0f) - rough);
        const VF m = VF(1.0f) - simd::max(dot(normal, view), VF(0.0f));
        const VF m5 = powTwoPower(m, 2) * m;
        // Viewing along the normal gives m 0 and fresnel 0.04; it rises toward 1 as the view
        // grazes.
        const VF fresnel = VF(0.04f) + VF(0.96f) * m5;
        // Zero wherever the sun is behind, shadowed or in full cavity shade.
        const VF spec = lobe * fresnel * VF(s.specular) * ndl * visibility * cavity;
        c.x += spec * VF(s.sunColor.x);
        c.y += spec * VF(s.sunColor.y);
        c.z += spec * VF(s.sunColor.z);
    }
    return c;
}

template <int N>
LaneVec3<N> shadePacket(const LaneVec3<N>& dir, const LaneVec3<N>& normal, const LaneVec3<N>& albedo,
                        simd::vfloat<N> sun, simd::vfloat<N> waterDepth, simd::vfloat<N> visibility,
                        const RenderSettings& s, const LaneVec3<N>& reflection, simd::vmask<N> reflectionMask)
{
    using VF = simd::vfloat<N>;
    // A sky fill without cavity, since water has no cavity term.
    const VF sky = VF(0.55f) + VF(0.45f) * normal.y;
    const LaneVec3<N> light{sun * VF(s.sunColor.x) + sky * VF(s.ambient.x), sun * VF(s.sunColor.y) + sky * VF(s.ambient.y),
                            sun * VF(s.sunColor.z) + sky * VF(s.ambient.z)};
    // Builds the light from the sun term and forwards to the light-taking overload.
    return shadePacket(dir, normal, albedo, light, waterDepth, visibility, s, reflection, reflectionMask);
}

template <int N>
LaneVec3<N> shadePacket(const LaneVec3<N>& dir, const LaneVec3<N>& normal, const LaneVec3<N>& albedo,
                        const LaneVec3<N>& light, simd::vfloat<N> waterDepth, simd::vfloat<N> visibility,
                        const RenderSettings& s, const LaneVec3<N>& reflection, simd::vmask<N> reflectionMask)
{
    using VF = simd::vfloat<N>;
    const VF dn = dot(dir, normal);
    // The 0.05 floor keeps 1/c finite at grazing views.
    const VF c = simd::max(simd::abs(dn), VF(0.05f));
    const VF m = VF(1.0f) - c;
    // At normal incidence c is 1, so m is 0 and fresnel is 0.02.
    const VF fresnel = VF(0.02f) + VF(0.98f) * (powTwoPower(m, 2) * m);

    const LaneVec3<N> r{dir.x - VF(2.0f) * dn * normal.x, dir.y - VF(2.0f) * dn * normal.y,
                        dir.z - VF(2.0f) * dn * normal.z};
    const VF glow = visibility * sunGlow(simd::max(dot(r, splat<N>(s.sunDir)), VF(0.0f)));
    const LaneVec3<N> g = skyGradient(r.y, s);
    LaneVec3<N> reflected{g.x + glow * VF(s.sunColor.x), g.y + glow * VF(s.sunColor.y), g.z + glow * VF(s.sunColor.z)};
    // Where the solid was hit by the mirror ray, its colour replaces sky and sun glow.
    reflected = select(reflectionMask, reflection, reflected);

    // Beer-Lambert absorption along the path down and back up; the factors
    // are the per-channel absorption times log2(e).
    const VF path = (VF(1.0f) + VF(1.0f) / c) * waterDepth;
    // Depth 1 viewed at c 0.5 gives path 1 + 2 = 3.
    const VF tr = exp2Poly(-(path * VF(0.6492127f)));
    const VF tg = exp2Poly(-(path * VF(0.10820213f)));
    const VF tb = exp2Poly(-(path * VF(0.050494324f)));
    // With tr at 1 (depth 0) the body is albedo times light. Deep water tends to the light times
    // 0.012, 0.04 and 0.05.
    const LaneVec3<N> body{albedo.x * light.x * tr + light.x * VF(0.012f) * (VF(1.0f) - tr),
                           albedo.y * light.y * tg + light.y * VF(0.04f) * (VF(1.0f) - tg),
                           albedo.z * light.z * tb + light.z * VF(0.05f) * (VF(1.0f) - tb)};
    // Fresnel mixes the body with the reflection.
    const VF keep = VF(1.0f) - fresnel;
    return {body.x * keep + reflected.x * fresnel, body.y * keep + reflected.y * fresnel,
            body.z * keep + reflected.z * fresnel};
}

// ---- the whole packet

template <int N>
int shadeHits(const SceneTracer& tracer, const SdnaInstance* solid, const RayPacketOf<N>& rays, simd::vmask<N> valid,
              HitPacketOf<N>& hits, const RenderSettings& s, LaneVec3<N>& color,
              std::span<const FieldLevelTables> tables, const std::vector<std::uint32_t>* shadowPrisms,
              std::span<const ShadowHorizon> horizons)
{
    using VF = simd::vfloat<N>;
    using VM = simd::vmask<N>;
    SurfacePacketOf<N> surface;
    // The material byte reaches no colour: it is not looked up here.
    fetchSurfaceOf(tracer, surface, hits, rays, tables, false);

    LaneVec3<N> reflection{VF(0.0f), VF(0.0f), VF(0.0f)};
    VM reflectionMask(false);
    // Must run before the hit and water masks below, because it adds solid lanes and clears their
    // water flag.
    if (solid != nullptr)
        traceSolid(*solid, rays, valid, hits, surface, s, reflection, reflectionMask);

    const VM hit = hits.mask & valid;
    // Water lanes are shaded by shadePacket rather than lightTerrain.
    const VM water = hit & (surface.waterFlag > VF(0.5f));
    const LaneVec3<N> dir{rays.dirX, rays.dirY, rays.dirZ};
    // Water lanes keep their march normal.
    const LaneVec3<N> normal = s.normalRefine > 0.0f
        ? refineNormals(tracer, hits, simd::andNot(hit, water), s.normalRefine)
        : LaneVec3<N>{hits.normalX, hits.normalY, hits.normalZ};

    // Sun visibility: only lanes whose march normal faces the sun cast a ray.
    const LaneVec3<N> sunDir = splat<N>(s.sunDir);
    VF visibility(1.0f);
    int shadowRays = 0;
    // sunRays runs only when shadows are on; otherwise cast stays empty.
    const SunRays<N> cast = s.shadows ? sunRays(hits, rays, valid, s) : SunRays<N>{};
    if (s.shadows && simd::any(cast.lit)) {
        VM blocked(false);
        // Tests the given prism list, or every prism when none is given.
        traceShadows(tracer, blocked, cast.rays, cast.lit,
                     std::span<const uint32_t>(shadowPrisms != nullptr ? *shadowPrisms : tracer.allPrisms),
                     horizons);
        // Only lit lanes count as blocked.
        blocked = blocked & cast.lit;
        visibility = simd::select(blocked, VF(0.0f), visibility);
        if (solid != nullptr)
            visibility = traceSolidShadow(*solid, cast.rays, simd::andNot(cast.lit, blocked), s.sunDir, visibility);
        // The number of shadow rays cast is returned to the caller.
        shadowRays = simd::count(cast.lit);
    }

    const LaneVec3<N> albedo{surface.albedoR, surface.albedoG, surface.albedoB};
    LaneVec3<N> c = lightTerrain(dir, normal, albedo, surface.cavity, visibility, s);
    if (simd::any(water)) {
        // The water's sun term has no cavity factor.
        const VF sun = simd::max(dot(normal, sunDir), VF(0.0f)) * visibility;
        const LaneVec3<N> w =
            shadePacket(dir, normal, albedo, sun, surface.waterDepth, visibility, s, reflection, reflectionMask);
        c = select(water, w, c);
    }

    // Fog depends on the ray's height and direction and the hit distance.
    const VF transmittance = fogTransmittance(rays.originY, hits.t, rays.dirY, s);
    const VF fogged = VF(1.0f) - transmittance;
    // Fogged lanes fade toward the horizon colour.
    const LaneVec3<N> fog{c.x * transmittance + VF(s.skyHorizon.x) * fogged, c.y * transmittance + VF(s.skyHorizon.y) * fogged,
                          c.z * transmittance + VF(s.skyHorizon.z) * fogged};
    // Missed and invalid lanes show the sky; skyColor runs only when some lane did not hit.
    color = simd::all(hit) ? fog : select(hit, fog, skyColor(dir, s));
    return shadowRays;
}

// ---- the widths the library carries

#define QLMR_SHADING_INSTANTIATE(N)                                                                                   \
    template AlbedoLanes<N> sampleAlbedoLanes<N>(const DisplacementField&, simd::vmask<N>, simd::vfloat<N>,             \
                                                 simd::vfloat<N>, simd::vfloat<N>);                                    \
    template simd::vfloat<N> sampleHeightLanes<N>(const DisplacementField&, simd::vmask<N>, simd::vint<N>,              \
                                                  simd::vfloat<N>, simd::vfloat<N>);                                   \
    template void fetchSurface<N>(const SceneTracer&, SurfacePacketOf<N>&, const HitPacketOf<N>&,                      \
                                  const RayPacketOf<N>&, std::span<const FieldLevelTables>);                           \
    template void traceSolid<N>(const SdnaInstance&, const RayPacketOf<N>&, simd::vmask<N>, HitPacketOf<N>&,           \
                                SurfacePacketOf<N>&, const RenderSettings&, LaneVec3<N>&, simd::vmask<N>&);           \
    template LaneVec3<N> refineNormals<N>(const SceneTracer&, const HitPacketOf<N>&, simd::vmask<N>, float);           \
    template simd::vfloat<N> traceSolidShadow<N>(const SdnaInstance&, const RayPacketOf<N>&, simd::vmask<N>, Vec3,     \
                                                 simd::vfloat<N>);                                                     \
    template LaneVec3<N> shadePacket<N>(const LaneVec3<N>&, const LaneVec3<N>&, const LaneVec3<N>&, simd::vfloat<N>,   \
                                        simd::vfloat<N>, simd::vfloat<N>, const RenderSettings&, const LaneVec3<N>&,   \
                                        simd::vmask<N>);                                                               \
    template LaneVec3<N> shadePacket<N>(const LaneVec3<N>&, const LaneVec3<N>&, const LaneVec3<N>&,                    \
                                        const LaneVec3<N>&, simd::vfloat<N>, simd::vfloat<N>, const RenderSettings&,   \
                                        const LaneVec3<N>&, simd::vmask<N>);                                           \
    template LaneVec3<N> lightTerrain<N>(const LaneVec3<N>&, const LaneVec3<N>&, const LaneVec3<N>&, simd::vfloat<N>,  \
                                         simd::vfloat<N>, const RenderSettings&);                                      \
    template int shadeHits<N>(const SceneTracer&, const SdnaInstance*, const RayPacketOf<N>&, simd::vmask<N>,          \
                              HitPacketOf<N>&, const RenderSettings&, LaneVec3<N>&,                            \
                              std::span<const FieldLevelTables>, const std::vector<std::uint32_t>*,        \
                              std::span<const ShadowHorizon>);

// Width 1 is always built. The vector width is added when it differs from 1, and the wider pass
// width when more than one packet is shaded per pass.
QLMR_SHADING_INSTANTIATE(1)
#if QLMR_LANES != 1
QLMR_SHADING_INSTANTIATE(QLMR_LANES)
#endif
#if QLMR_PASS_PACKETS > 1
QLMR_SHADING_INSTANTIATE(QLMR_LANES * QLMR_PASS_PACKETS)
#endif

#undef QLMR_SHADING_INSTANTIATE

} // namespace qlmr
