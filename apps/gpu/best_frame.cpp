/*
 * Repeats a render and keeps the fastest successful frame for timing. keepBestFrame does the
 * choosing, and the two wrappers give it a tracer or rasterizer call bound to one camera and one
 * set of settings.
 */
#include "best_frame.h"

#include <utility>

namespace qlmr {

GpuFrame keepBestFrame(int frames, const std::function<GpuFrame()>& render)
{
    // This render happens before the loop, so a frame count of 0 or below still renders once.
    GpuFrame kept = render();
    for (int i = 1; i < frames; ++i) {
        GpuFrame frame = render();
        if (frame.ok && (!kept.ok || frame.gpuMs < kept.gpuMs))
            kept = std::move(frame);
    }
    return kept;
}

GpuFrame renderBestOf(GpuRenderer& renderer, const Camera& camera, const RenderSettings& settings,
                      const GpuViewData& view, float lodBias, bool shadingNormals, int frames)
{
    return keepBestFrame(frames,
                         [&] { return renderer.render(camera, settings, view, 1.0f, lodBias, shadingNormals, true); });
}

GpuFrame renderMeshBestOf(MeshRasterizer& mesh, const Camera& camera, const RenderSettings& settings, int frames)
{
    return keepBestFrame(frames, [&] { return mesh.render(camera, settings); });
}

} // namespace qlmr
