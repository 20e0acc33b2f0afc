/*
 * Builds one-line reports that compare a single pixel between the CPU tile renderer and the GPU
 * renderer. cpuDebugPixelLine traces the pixel's primary ray again on one SIMD lane and reports
 * the hit, the surface, the normal, the sun term and an estimated texture level. gpuDebugPixelLine
 * reads the kept GPU frame, then renders six debug views through renderDebugView and samples each
 * with debugValue. Each debug view is a full extra render, so one GPU line costs six renders.
 */
#include "debug_pixel.h"

#include "common/format_text.h"
#include "scene/surface_shading.h"
#include "scene/tile_renderer.h"
#include "scene/tone_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

namespace qlmr {

std::string cpuDebugPixelLine(const std::string& view, const SceneTracer& tracer, const SdnaInstance* solid,
                              const Camera& camera, const RenderSettings& settings,
                              const std::vector<std::vector<std::uint32_t>>& bins, const GBuffer& frame, int x,
                              int y)
{
    // A pixel outside the reference frame has nothing to diagnose.
    if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= frame.width || static_cast<std::uint32_t>(y) >= frame.height)
        return {};
    using VF = simd::vfloat<1>;
    const RayPacketOf<1> rays = primaryRays<1>(camera, VF(static_cast<float>(x)), VF(static_cast<float>(y)));
    // The tile count across is taken from the camera width, rounded up, so a partial tile at the
    // right edge counts. The tile index is row-major over tiles.
    const std::uint32_t tilesX = (camera.width + kTileSize - 1) / kTileSize;
    const std::size_t tile = static_cast<std::size_t>(y / kTileSize) * tilesX + static_cast<std::size_t>(x) / kTileSize;
    // A tile index beyond bins gives an empty prism list, not a read past the vector.
    const std::span<const std::uint32_t> prisms =
        tile < bins.size() ? std::span<const std::uint32_t>(bins[tile]) : std::span<const std::uint32_t>();

    PacketResult<1> result;
    // The mask is all true, so the single lane is always active.
    renderPacket<1>(tracer, solid, rays, simd::vmask<1>(true), prisms, settings, result);
    const HitPacketOf<1>& hit = result.record;
    SurfacePacketOf<1> surface;
    fetchSurface<1>(tracer, surface, hit, rays);

    // Refined as the tile renderer shades: a water surface keeps its march
    // normal.
    Vec3 n{hit.normalX.v, hit.normalY.v, hit.normalZ.v};
    if (settings.normalRefine > 0.0f) {
        // Land is a hit lane whose water flag is not above 0.5, and only that mask is passed to
        // refineNormals.
        const simd::vmask<1> land = simd::andNot(hit.mask, surface.waterFlag > simd::vfloat<1>(0.5f));
        const LaneVec3<1> refined = refineNormals<1>(tracer, hit, land, settings.normalRefine);
        n = {refined.x.v, refined.y.v, refined.z.v};
    }
    // This uses the refined normal when refinement is on, and is clamped at 0 where the surface
    // faces away from the sun.
    const float ndl = std::max(0.0f, dot(n, settings.sunDir));

    // A miss (prism below 0) reports field 0 and lod -1.
    const int prism = hit.prism.v;
    std::uint32_t field = 0;
    float lod = -1.0f;
    if (prism >= 0) {
        const Prism& p = tracer.scene->prisms[static_cast<std::size_t>(prism)];
        field = p.fieldIndex;
        const Vec3 d{rays.dirX.v, rays.dirY.v, rays.dirZ.v};
        // The ray direction's length is floored at 1e-15 (the root of 1e-30), so the cosine never
        // divides by zero.
        const float dirLength = std::sqrt(std::max(dot(d, d), 1e-30f));
        const float cosine = std::fabs(dot(Vec3{hit.normalX.v, hit.normalY.v, hit.normalZ.v}, d) / dirLength);
        const float footprint = rays.coneSpread.v * hit.t.v + rays.coneRadius.v;
        // The level estimate is the cone's footprint at t, widened by 1/cosine (at most 5x because
        // of the 0.2 floor), in units of the prism's albedo texel and then passed through log2.
        // For example, footprint 0.02, cosine 0.5 and texel 0.01 give log2(4) = 2. The 1e-6 floor
        // keeps log2 finite.
        lod = std::log2(std::max((footprint / std::max(cosine, 0.2f)) / p.albedoTexelSize, 1e-6f));
    }
    const std::string line =
        formatText("  [%-6s] px (%d,%d) CPU: t=%.5f uv=(%.5f,%.5f,%.5f) n=(%.4f,%.4f,%.4f) albedo=(%.4f,%.4f,%.4f) "
                   "cavity=%.4f ndl=%.4f prism=%d field=%u lod=%.3f color=(%d,%d,%d)\n",
                   view.c_str(), x, y, hit.t.v, hit.u.v, hit.v.v, hit.h.v, n.x, n.y, n.z, surface.albedoR.v,
                   surface.albedoG.v, surface.albedoB.v, surface.cavity.v, ndl, prism, field, lod,
                   toneMap8(frame.at(GBuffer::ColorR, x, y)), toneMap8(frame.at(GBuffer::ColorG, x, y)),
                   toneMap8(frame.at(GBuffer::ColorB, x, y)));
    return line;
}

GpuFrame renderDebugView(GpuRenderer& renderer, const Camera& camera, const RenderSettings& settings,
                         const GpuViewData& data, float lodBias, bool modeSwitch, std::uint32_t mode)
{
    RenderSettings debug = settings;
    debug.debugView = mode;
    // Scale 1 and the final true match what renderBestOf passes, so the debug view differs from
    // the timed frames only in debugView.
    return renderer.render(camera, debug, data, 1.0f, lodBias, modeSwitch, true);
}

float debugValue(const GpuFrame& frame, int x, int y, int channel)
{
    if (!frame.ok || x < 0 || y < 0 || channel < 0 || channel > 3 ||
        static_cast<std::uint32_t>(x) >= frame.width || static_cast<std::uint32_t>(y) >= frame.height)
        return -1.0f;
    // The colour plane holds four floats per pixel, at (y * width + x) * 4 + channel.
    const std::size_t at = (static_cast<std::size_t>(y) * frame.width + static_cast<std::size_t>(x)) * 4 +
                           static_cast<std::size_t>(channel);
    // An index past the colour plane also gives -1, so a plane shorter than the frame size claims
    // is not read past.
    return at < frame.color.size() ? frame.color[at] : -1.0f;
}

std::string gpuDebugPixelLine(const std::string& view, GpuRenderer& renderer, const Camera& camera,
                              const RenderSettings& settings, const GpuViewData& data, float lodBias,
                              bool modeSwitch, const GpuFrame& kept, int x, int y)
{
    // A pixel outside the kept frame, or one its planes do not hold, has
    // nothing to diagnose; a debug view that failed or does not hold the
    // pixel gives -1 for its values.
    if (x < 0 || y < 0 || static_cast<std::uint32_t>(x) >= kept.width || static_cast<std::uint32_t>(y) >= kept.height)
        return {};
    const std::size_t pixel = static_cast<std::size_t>(y) * kept.width + static_cast<std::size_t>(x);
    // Colour and normal hold four floats per pixel, and depth holds one.
    if (kept.color.size() / 4 <= pixel || kept.depth.size() <= pixel || kept.normal.size() / 4 <= pixel)
        return {};
    // The array is indexed by mode number so that values[mode] is read directly. Only rows 8 and
    // 10 to 14 are filled, and the rest stay 0.
    float values[15][3] = {};
    // The line reads modes 8 and 10 as colours, 11 as uv, 12 as prism and level, 13 as slot, layer
    // and levels, and channel 0 of 14 as lod.
    for (const std::uint32_t mode : {8u, 10u, 11u, 12u, 13u, 14u}) {
        // A debug view of another size than the kept frame shows other places.
        const GpuFrame frame = renderDebugView(renderer, camera, settings, data, lodBias, modeSwitch, mode);
        const bool sameSize = frame.width == kept.width && frame.height == kept.height;
        for (int c = 0; c < 3; ++c)
            values[mode][c] = sameSize ? debugValue(frame, x, y, c) : -1.0f;
    }
    const std::string line =
        formatText("  [%-6s] px (%d,%d) GPU: t=%.5f n=(%.4f,%.4f,%.4f) albedo=(%.4f,%.4f,%.4f) "
                   "albedo0=(%.4f,%.4f,%.4f) uv=(%.5f,%.5f) prism=%.0f level=%.0f slot=%.0f layer=%.0f levels=%.0f "
                   "lod=%.3f color=(%d,%d,%d)\n",
                   view.c_str(), x, y, kept.depth[pixel], kept.normal[pixel * 4], kept.normal[pixel * 4 + 1],
                   kept.normal[pixel * 4 + 2], values[8][0], values[8][1], values[8][2], values[10][0], values[10][1],
                   values[10][2], values[11][0], values[11][1], values[12][0], values[12][1], values[13][0],
                   values[13][1], values[13][2], values[14][0], toneMap8(kept.color[pixel * 4]),
                   toneMap8(kept.color[pixel * 4 + 1]), toneMap8(kept.color[pixel * 4 + 2]));
    return line;
}

} // namespace qlmr
