#pragma once

#include "gpu/gpu_renderer.h"
#include "gpu/mesh_rasterizer.h"
#include "scene/camera.h"
#include "scene/settings.h"

#include <functional>

namespace qlmr {

// Renders `frames` times (at least once) and returns the kept frame: the
// first, replaced by a later frame only when that one succeeded and its GPU
// time is strictly lower, or when the kept one failed. A failed first frame
// stays when no later one succeeds.
GpuFrame keepBestFrame(int frames, const std::function<GpuFrame()>& render);

// The best of `frames` tracer frames of a view, with the per-call level of
// detail bias and normal switch of the device runs.
GpuFrame renderBestOf(GpuRenderer& renderer, const Camera& camera, const RenderSettings& settings,
                      const GpuViewData& view, float lodBias, bool shadingNormals, int frames);

// The best of `frames` rasterized frames of a view.
GpuFrame renderMeshBestOf(MeshRasterizer& mesh, const Camera& camera, const RenderSettings& settings, int frames);

} // namespace qlmr
