/*
 * Runs the device comparisons over a set of view presets. A triangle mesh is rasterized at three
 * levels and compared against its finest level and against the tracer. Half-resolution frames are
 * upscaled two ways and compared against native. A temporal test runs per view. compareGBuffers is
 * the shared measure: it counts pixels that one frame covers and the other does not, and averages
 * depth and normal differences where both hit. Each run reports to `out` and returns its failure
 * count. prepareBins replaces the shared tiles' bins, so bins read from the tiles belong to the
 * last camera prepared.
 */
#include "device_variants.h"

#include "best_frame.h"
#include "depth_error.h"
#include "normal_angle.h"
#include "gpu/mesh_rasterizer.h"
#include "gpu/temporal_upscale.h"
#include "image_output.h"
#include "scene/tone_map.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qlmr {

namespace {

Camera viewCamera(const ViewPreset& view, std::uint32_t width, std::uint32_t height)
{
    // World up is fixed at +Y, and the width and height set the image size, so one preset serves
    // both native and half size.
    return Camera::lookAt(view.eye, view.target, Vec3{0.0f, 1.0f, 0.0f}, view.fovDegrees, width, height);
}

} // namespace

GBufferDifference compareGBuffers(const GpuFrame& reference, const GpuFrame& test)
{
    std::size_t mismatches = 0;
    std::size_t both = 0;
    double depthSum = 0.0;
    double angleSum = 0.0;
    // The test frame's depth plane sets the pixel count, so a test frame with no depth gives zero
    // pixels and a coverage of 0.
    const std::size_t pixels = test.depth.size();
    // A frame that does not hold every pixel's depth and normal (a failed
    // frame, a frame of another size) is a miss in every pixel, rather than
    // read past its planes; so is a reference of another width or height
    // than the test frame, whose pixels show other places even where it
    // holds as many.
    auto holdsAll = [&](const GpuFrame& f) { return f.depth.size() >= pixels && f.normal.size() / 4 >= pixels; };
    const bool referencePresent =
        holdsAll(reference) && reference.width == test.width && reference.height == test.height;
    const bool testPresent = holdsAll(test);
    for (std::size_t i = 0; i < pixels; ++i) {
        // A depth of 1e29 or more counts as a miss.
        const bool a = referencePresent && reference.depth[i] < 1e29f;
        const bool b = testPresent && test.depth[i] < 1e29f;
        if (a != b) {
            ++mismatches;
        } else if (a) {
            ++both;
            depthSum += relativeDepthError(reference.depth[i], test.depth[i]);
            angleSum += normalAngleDegrees(&reference.normal[i * 4], &test.normal[i * 4]);
        }
    }
    GBufferDifference d;
    // For example, 1000 pixels with 7 covered by only one frame give a coverage of 0.7%.
    d.coveragePercent = pixels > 0 ? static_cast<double>(mismatches) * 100.0 / static_cast<double>(pixels) : 0.0;
    // The divisor is at least 1, so frames with no shared hits give averages of 0 instead of NaN.
    d.depthRel = depthSum / static_cast<double>(std::max<std::size_t>(both, 1));
    d.normalDegrees = angleSum / static_cast<double>(std::max<std::size_t>(both, 1));
    return d;
}

int runMeshComparison(const VariantContext& v, std::FILE* out)
{
    int failures = 0;
    std::uint64_t fieldBytes = 0;
    for (const DisplacementField& field : v.scene->fields)
        fieldBytes += field.memoryBytes();
    const std::vector<ViewPreset>& views = *v.views;
    std::vector<GpuFrame> reference(views.size());
    // This is set only at level 0. A view whose L0 render failed has no reference, and the later
    // levels and the tracer skip it.
    std::vector<bool> hasReference(views.size(), false);

    for (std::uint32_t lod = 0; lod < 3; ++lod) {
        MeshRasterizer mesh;
        std::string error;
        // A level whose mesh fails to build counts one failure and renders no views. If L0 fails,
        // no view gets a reference.
        if (!mesh.init(*v.context, *v.scene, lod, &error)) {
            std::fprintf(out, "  mesh L%u: %s\n", lod, error.c_str());
            ++failures;
            continue;
        }
        // Triangles are indexCount / 3, shown in millions, and bytes are shown in MiB.
        std::fprintf(out, "  mesh L%u: %.1f M triangles, %.0f MB (vertices + indices)\n", lod,
                     static_cast<double>(mesh.indexCount()) / 3.0 * 1e-6,
                     static_cast<double>(mesh.meshBytes()) / 1048576.0);
        for (std::size_t i = 0; i < views.size(); ++i) {
            const char* name = views[i].name;
            const Camera camera = viewCamera(views[i], v.width, v.height);
            GpuFrame frame = renderMeshBestOf(mesh, camera, *v.settings, v.frames);
            if (!frame.ok) {
                std::fprintf(out, "    [%-6s] mesh render failed: %s\n", name, frame.error.c_str());
                ++failures;
                continue;
            }
            if (lod == 0) {
                std::fprintf(out, "    [%-6s] mesh L0 %7.2f ms (reference)\n", name, frame.gpuMs);
                reference[i] = std::move(frame);
                hasReference[i] = true;
            } else if (hasReference[i]) {
                const GBufferDifference d = compareGBuffers(reference[i], frame);
                std::fprintf(out, "    [%-6s] mesh L%u %7.2f ms | vs L0: coverage %.3f%%, depth %.1e, normal %.2f deg\n",
                             name, lod, frame.gpuMs, d.coveragePercent, d.depthRel, d.normalDegrees);
            }
        }
    }

    std::fprintf(out, "  tracer: %.0f MB (fields: heights + bounds + albedo + materials)\n",
                 static_cast<double>(fieldBytes) / 1048576.0);
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (!hasReference[i])
            continue;
        const Camera camera = viewCamera(views[i], v.width, v.height);
        // The bins are rebuilt for this view's camera in 16-pixel tiles, rounded up. data points
        // at the tiles' own storage, so it is used before the next prepareBins.
        v.tiles->prepareBins(camera, (v.width + 15) / 16, (v.height + 15) / 16);
        GpuViewData data;
        data.bins = &v.tiles->bins();
        const GpuFrame frame =
            renderBestOf(*v.renderer, camera, *v.settings, data, v.lodBias, v.shadingNormals, v.frames);
        if (!frame.ok) {
            std::fprintf(out, "    [%-6s] tracer render failed: %s\n", views[i].name, frame.error.c_str());
            ++failures;
            continue;
        }
        const GBufferDifference d = compareGBuffers(reference[i], frame);
        std::fprintf(out, "    [%-6s] tracer %7.2f ms | vs mesh L0: coverage %.3f%%, depth %.1e, normal %.2f deg\n",
                     views[i].name, frame.gpuMs, d.coveragePercent, d.depthRel, d.normalDegrees);
    }
    return failures;
}

int runUpscaleComparison(const VariantContext& v, std::FILE* out)
{
    int failures = 0;
    const std::vector<ViewPreset>& views = *v.views;
    const std::uint32_t w = v.width;
    const std::uint32_t h = v.height;
    // Odd sizes round down, so a 1281-wide target upscales from 640.
    const std::uint32_t hw = w / 2;
    const std::uint32_t hh = h / 2;
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    for (std::size_t i = 0; i < views.size(); ++i) {
        const char* name = views[i].name;
        const Camera camera = viewCamera(views[i], w, h);
        GpuViewData native;
        // The native frame uses the bins held per view in viewBins, and the half frame needs its
        // own.
        native.bins = (*v.viewBins)[i];
        const GpuFrame full =
            renderBestOf(*v.renderer, camera, *v.settings, native, v.lodBias, v.shadingNormals, v.frames);
        const Camera halfCamera = viewCamera(views[i], hw, hh);
        v.tiles->prepareBins(halfCamera, (hw + 15) / 16, (hh + 15) / 16);
        // The bins are copied, so halfData keeps them whatever the tiles hold next.
        const std::vector<std::vector<std::uint32_t>> halfBins = v.tiles->bins();
        GpuViewData halfData;
        halfData.bins = &halfBins;
        // The half frame adds halfLodBias to the level bias.
        const GpuFrame half = renderBestOf(*v.renderer, halfCamera, *v.settings, halfData,
                                           v.lodBias + v.halfLodBias, v.shadingNormals, v.frames);
        if (!full.ok || !half.ok) {
            std::fprintf(out, "  [%-6s] render failed: %s\n", name, (full.ok ? half : full).error.c_str());
            ++failures;
            continue;
        }
        std::fprintf(out, "  [%-6s] native %6.2f ms | half %6.2f ms", name, full.gpuMs, half.gpuMs);

        // Alpha stays at 255, and only colour is tone-mapped.
        std::vector<std::uint8_t> nativeImage(pixels * 4, 255);
        for (std::size_t p = 0; p < pixels; ++p)
            for (int c = 0; c < 3; ++c)
                nativeImage[p * 4 + c] = toneMap8(full.color[p * 4 + c]);

        // This is the upscale input: half-resolution colour with depth in the fourth component.
        std::vector<Texel4> low(static_cast<std::size_t>(hw) * hh);
        for (std::size_t p = 0; p < low.size(); ++p)
            low[p] = {half.color[p * 4], half.color[p * 4 + 1], half.color[p * 4 + 2], half.depth[p]};

        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> images;  // written after the line
        for (const UpscaleMode mode : {UpscaleMode::bilinear, UpscaleMode::edge}) {
            const char* modeName = mode == UpscaleMode::bilinear ? "bilinear" : "edge";
            std::vector<Texel4> result;
            ComputeResult best;
            std::vector<Texel4> kept;
            // The kernel runs frames times and keeps the fastest output. result is overwritten on
            // every run, so it is copied into kept when a run is fastest. The first failed run
            // stops the loop and its error is reported.
            for (int f = 0; f < v.frames; ++f) {
                const ComputeResult run = runUpscaleKernel(*v.context, low, hw, hh, w, h, mode, 0.03f, result);
                if (!run.ok) {
                    best = run;
                    break;
                }
                if (f == 0 || run.gpuMs < best.gpuMs) {
                    best = run;
                    kept = result;
                }
            }
            if (!best.ok) {
                std::fprintf(out, " | upscale failed: %s", best.error.c_str());
                ++failures;
                continue;
            }
            std::vector<std::uint8_t> image(pixels * 4, 255);
            double squared = 0.0;
            std::size_t off = 0;
            // A kept image shorter than the target stops early, and its remaining pixels stay 255.
            for (std::size_t p = 0; p < pixels && p < kept.size(); ++p) {
                bool pixelOff = false;
                for (int c = 0; c < 3; ++c) {
                    image[p * 4 + c] = toneMap8(kept[p][c]);
                    const int diff = std::abs(static_cast<int>(image[p * 4 + c]) - nativeImage[p * 4 + c]);
                    squared += static_cast<double>(diff) * diff;
                    // A pixel is off when any channel differs by more than 24 of 255.
                    pixelOff |= diff > 24;
                }
                off += pixelOff ? 1 : 0;
            }
            const double mse = squared / (static_cast<double>(pixels) * 3.0);
            // PSNR is taken over 8-bit values with a peak of 255 squared = 65025, and the 1e-9
            // floor keeps identical images finite. For example, an mse of 65.025 gives 10 *
            // log10(1000) = 30 dB.
            std::fprintf(out, " | %s +%.2f ms: PSNR %.2f dB, off %.2f%%", modeName, best.gpuMs,
                         10.0 * std::log10(65025.0 / std::max(mse, 1e-9)),
                         static_cast<double>(off) * 100.0 / static_cast<double>(pixels));
            // The paths are out/name_tag_mode.png, and they are written only after the view's line
            // ends.
            images.push_back({v.out + "/" + name + "_" + v.tag + "_" + modeName + ".png", std::move(image)});
        }
        images.push_back({v.out + "/" + name + "_" + v.tag + "_native.png", std::move(nativeImage)});
        // The view's line ends before any write failure is reported.
        std::fprintf(out, "\n");
        for (const auto& [path, image] : images)
            if (!writeImage(path, w, h, image, out))
                ++failures;
    }
    return failures;
}

int runTemporalComparison(const VariantContext& v, int frames, float speed, std::FILE* out)
{
    // The experiment prints on standard output; what `out` holds comes first.
    std::fflush(out);
    int failures = 0;
    // The tone map is wrapped in a std::function for runTemporalTest.
    const std::function<std::uint8_t(float)> tone = [](float c) { return toneMap8(c); };
    for (const ViewPreset& view : *v.views) {
        const std::string base = v.out + "/" + view.name + "_" + v.tag + "_moving";
        const struct {
            const char* suffix;
            VulkanContext* device;
            bool clamp;
        } methods[] = {{"_splat", nullptr, false}, {"_gpu", v.context, false}, {"_clamp", v.context, true}};
        for (const auto& method : methods)
            if (!runTemporalTest(*v.renderer, *v.tiles, view, *v.settings, v.width, v.height, frames, speed,
                                 v.halfLodBias, base + method.suffix, tone, method.device, method.clamp))
                ++failures;
    }
    std::fflush(stdout);
    return failures;
}

} // namespace qlmr
