/*
 * Renders one posed shape program into an image with a single compute run. sdnaGpuView turns a
 * program camera into the view record, and packSdnaGpuBuffers lays out the host copies of every
 * buffer in binding order. renderSdnaGpu first refuses an empty image, a colour plane too large
 * for one storage binding, or an inconsistent brick cache. Only then does it allocate the output
 * planes, pack the buffers and pick the plain or brick kernel. It then copies the run's status,
 * timings and byte counts into the frame.
 */
#include "gpu/sdna_gpu_run.h"

#include "gpu/embedded_shaders.h"
#include "gpu/one_shot_compute.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace qlmr {

namespace {

using gpu_layout::vec4;

// Widens a three-float vector to a vec4. Directions get w = 0, while a bone position carries its
// scale in w.
vec4 withW(const std::array<float, 3>& v, float w) { return {v[0], v[1], v[2], w}; }
std::array<float, 3> toArray(Vec3 v) { return {v.x, v.y, v.z}; }

// The three helpers differ only in their two flags: output sets the first, uniform the second.
// Each points into the caller's storage, so that storage must not be resized while the
// ComputeBuffer is in use.
template <typename T>
ComputeBuffer input(std::vector<T>& items)
{
    return {items.data(), items.size() * sizeof(T), false, false};
}

template <typename T>
ComputeBuffer uniform(T& block)
{
    return {&block, sizeof(T), false, true};
}

template <typename T>
ComputeBuffer output(std::vector<T>& items)
{
    return {items.data(), items.size() * sizeof(T), true, false};
}

// Why the brick kernel cannot read `bricks` safely: it indexes the grid by
// the block coordinates within gridSize and the brick records by a grid
// entry's index, neither checked on the device. Empty when it can, and for
// a cache without brick records, which binds none of its own.
std::string brickCacheError(const Bricks& bricks)
{
    if (bricks.bricks.empty())
        return {};
    if (bricks.grid.size() < bricks.gridEntryCount())
        return "brick grid of " + std::to_string(bricks.grid.size()) + " entries is smaller than its " +
            std::to_string(bricks.gridSize[0]) + "x" + std::to_string(bricks.gridSize[1]) + "x" +
            std::to_string(bricks.gridSize[2]) + " blocks";
    // Indices at or above kBrickNotBuilt mark blocks without a brick and are skipped. Only smaller
    // indices must name an existing record: with 3 records, an entry of 5 is refused.
    for (const BrickGridEntry& entry : bricks.grid)
        if (entry.index < kBrickNotBuilt && entry.index >= bricks.bricks.size())
            return "brick grid entry names brick " + std::to_string(entry.index) + " of " +
                std::to_string(bricks.bricks.size());
    return {};
}

} // namespace

SdnaGpuView sdnaGpuView(const ProgramCamera& camera)
{
    SdnaGpuView view;
    view.position = toArray(camera.position);
    view.forward = toArray(camera.forward);
    view.right = toArray(camera.right);
    view.up = toArray(camera.up);
    view.params = {camera.tanHalfFov, camera.aspect, camera.pixelSpread, 0.0f};
    // This is the length of (0.5, 0.8, 0.35): 0.25 + 0.64 + 0.1225 = 1.0125. Dividing by it makes
    // sunDir a unit vector.
    const float sunNorm = std::sqrt(1.0125f);
    view.sunDir = {0.5f / sunNorm, 0.8f / sunNorm, 0.35f / sunNorm};
    return view;
}

SdnaGpuBuffers packSdnaGpuBuffers(const SdnaProgram& program, std::span<const BonePose> pose,
                                  const SdnaGpuView& view, std::uint32_t width, std::uint32_t height,
                                  const Bricks* bricks, std::uint32_t brickMode, const ProgramBounds* bounds)
{
    SdnaGpuBuffers buffers;
    const std::size_t count = program.instructions.size();
    if (bounds != nullptr) {
        buffers.code = packProgramWithBounds(program, *bounds);
    } else {
        buffers.code.resize(count);
        if (count > 0)
            std::memcpy(static_cast<void*>(buffers.code.data()), program.instructions.data(), count * sizeof(SdnaInstruction));
    }
    // A zero-sized storage buffer cannot be bound: an empty program still
    // uploads one entry, which the kernel never reads.
    if (buffers.code.empty())
        buffers.code.resize(1);

    // Each pose takes two entries: the rotation's four components, then the position with the
    // scale in w. Three poses give 6 entries, and no poses give 2 zeroed ones, so the buffer is
    // never empty.
    buffers.pose.resize(2 * std::max<std::size_t>(1, pose.size()));
    for (std::size_t i = 0; i < pose.size(); ++i) {
        const BonePose& p = pose[i];
        buffers.pose[2 * i] = {p.rotation[0], p.rotation[1], p.rotation[2], p.rotation[3]};
        buffers.pose[2 * i + 1] = withW(p.position, p.scale);
    }

    // These are the real counts, not the padded sizes: an empty program reports 0 instructions
    // although code holds one entry.
    buffers.program.dims = {static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(pose.size()), 0, 0};
    buffers.program.lo = withW(program.boundsMin, 0.0f);
    buffers.program.hi = withW(program.boundsMax, 0.0f);

    buffers.frame.camPos = withW(view.position, 0.0f);
    buffers.frame.camForward = withW(view.forward, 0.0f);
    buffers.frame.camRight = withW(view.right, 0.0f);
    buffers.frame.camUp = withW(view.up, 0.0f);
    buffers.frame.params = {view.params[0], view.params[1], view.params[2], view.params[3]};
    buffers.frame.sunDir = withW(view.sunDir, 0.0f);
    buffers.frame.dims = {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height), 0, 0};

    buffers.materials.resize(std::max<std::size_t>(1, program.materials.size()));
    for (std::size_t i = 0; i < program.materials.size(); ++i) {
        const SdnaMaterial& m = program.materials[i];
        buffers.materials[i] = {m.red, m.green, m.blue, m.roughness};
    }

    // With no cache the brick buffers stay empty; the plain kernel binds only the first nine
    // buffers. A cache without records gets one not-built grid entry and one zeroed record so its
    // bindings are not empty, and brickParams.dims keeps its default.
    if (bricks != nullptr) {
        const bool hasRecords = !bricks->bricks.empty();
        if (hasRecords) {
            buffers.brickGrid = bricks->grid;
            buffers.brickData = bricks->bricks;
            buffers.brickParams.dims = {bricks->gridSize[0], bricks->gridSize[1], bricks->gridSize[2], 0};
        } else {
            buffers.brickGrid.assign(1, BrickGridEntry{kBrickNotBuilt, -std::numeric_limits<float>::infinity()});
            buffers.brickData.assign(1, BrickRecord{});
        }
        // Only brickMode 1 sets the third parameter. Any other mode gives 0.
        buffers.brickParams.params = {bricks->cellSize, bricks->lipschitz, brickMode == 1 ? 1.0f : 0.0f, 0.0f};
    }
    return buffers;
}

bool sdnaBrickWalkInDouble(const VulkanContext& context)
{
    return context.shaderFloat64;
}

GpuFrame renderSdnaGpu(VulkanContext& context, const SdnaProgram& program, std::span<const BonePose> pose,
                       const SdnaGpuView& view, std::uint32_t width, std::uint32_t height, const Bricks* bricks,
                       std::uint32_t brickMode, const ProgramBounds* bounds)
{
    GpuFrame frame;
    frame.width = width;
    frame.height = height;
    // Widened to size_t before multiplying, so the product does not wrap in 32 bits.
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (pixels == 0) {
        frame.error = "empty image";
        return frame;
    }
    // The colour and normal planes (16 bytes a pixel) are each bound as one
    // storage buffer, which the run refuses past the device's range. Refused
    // here, before the host planes are made: for the largest sizes they
    // alone would ask for more memory than any machine has.
    const std::uint64_t planeLimit = bufferBindingLimit(context, false);
    // Dividing the limit avoids overflowing pixels times 16. With a limit of 134217728 bytes,
    // 8388608 pixels fit: 4096x2048 passes, while 4096x2049 is refused.
    if (pixels > planeLimit / sizeof(gpu_layout::vec4)) {
        frame.error = "colour plane of a " + std::to_string(width) + "x" + std::to_string(height) +
            " image exceeds the device limit of " + std::to_string(planeLimit) + " bytes";
        return frame;
    }
    if (bricks != nullptr) {
        frame.error = brickCacheError(*bricks);
        if (!frame.error.empty())
            return frame;
    }
    // Colour and normal hold four floats a pixel; depth and status hold one value a pixel.
    frame.color.assign(pixels * 4, 0.0f);
    frame.depth.assign(pixels, 0.0f);
    frame.normal.assign(pixels * 4, 0.0f);
    frame.status.assign(pixels, 0u);

    SdnaGpuBuffers buffers = packSdnaGpuBuffers(program, pose, view, width, height, bricks, brickMode, bounds);
    // The order must match the kernels' bindings. The brick buffers come last so the plain kernel
    // can take the first nine.
    const ComputeBuffer list[] = {
        input(buffers.code),       input(buffers.pose),      uniform(buffers.program),
        uniform(buffers.frame),    input(buffers.materials), output(frame.color),
        output(frame.depth),       output(frame.normal),     output(frame.status),
        input(buffers.brickGrid),  input(buffers.brickData), uniform(buffers.brickParams),
    };
    const bool withBricks = bricks != nullptr;
    // No cache selects the plain kernel. A cache selects the double-precision brick kernel where
    // the device offers shaderFloat64, else the single-precision one.
    const SpirvCode shader = !withBricks                      ? sdnaPlainShader()
                             : sdnaBrickWalkInDouble(context) ? sdnaBricksF64Shader()
                                                              : sdnaBricksShader();
    const std::span<const ComputeBuffer> used(list, withBricks ? 12 : 9);

    const ComputeResult run = runCompute(context, shader, used, groupCount(width, QLMR_SDNA_GROUP_SIZE),
                                          groupCount(height, QLMR_SDNA_GROUP_SIZE));
    // The planes were filled in place through the output buffers. Here the run's error replaces
    // any earlier, empty message.
    frame.ok = run.ok;
    frame.error = run.error;
    frame.gpuMs = run.gpuMs;
    frame.hostMs = run.hostMs;
    frame.bufferBytes = run.bufferBytes;
    frame.deviceLocalBytes = run.deviceLocalBytes;
    return frame;
}

GpuFrame renderSdnaGpu(GpuFrame& result, VulkanContext& context, const SdnaProgram& program,
                       std::span<const BonePose> pose, const SdnaGpuView& view, std::uint32_t width,
                       std::uint32_t height, const Bricks* bricks, std::uint32_t brickMode,
                       const ProgramBounds* bounds)
{
    // Every field of result is replaced, including planes from an earlier frame. The return value
    // is a separate copy.
    result = renderSdnaGpu(context, program, pose, view, width, height, bricks, brickMode, bounds);
    return result;
}

} // namespace qlmr
