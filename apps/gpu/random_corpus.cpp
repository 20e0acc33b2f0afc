/*
 * Renders a corpus of generated shape programs on each chosen Vulkan device and compares every
 * pixel with the CPU tracer's trace of the same ray. One instance lists the devices, and the
 * result path is checked for writability before any rendering starts. Each device then gets its
 * own context. For every seed it renders one frame, traces every pixel on the CPU and feeds each
 * pair to compareRandomPixel, which fills a per-device tally and a per-program comparison. The
 * tally decides pass or fail and becomes one JSON object. The whole JSON is built in memory and
 * put in place with replaceFile at the end.
 */
#include "random_corpus.h"

#include "device_choice.h"
#include "gpu/sdna_gpu_run.h"
#include "gpu/vulkan_context.h"
#include "json_number.h"
#include "worst_error.h"
#include "scene/camera.h"
#include "scene/file_replace.h"
#include "sdna/bounds_analysis.h"
#include "sdna/random_program.h"
#include "sdna/tracer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace qlmr {

namespace {

constexpr std::uint32_t kCorpusSeed = 0x53444E41u;  // added to every program's index by the generator
// Used both as the GPU view's trace limit and as the CPU trace's far distance, so the two sides
// give up at the same distance.
constexpr float kTraceLimit = 14.0f;

std::array<float, 3> pixelDirection(const ProgramCamera& cam, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                    std::uint32_t height)
{
    // v runs from +tanHalfFov at the top row to -tanHalfFov at the bottom, through pixel centres.
    // For width 32, x = 0 gives u = (1/32 - 1) = -0.96875 times tanHalfFov * aspect.
    const float v = (1.0f - 2.0f * (static_cast<float>(y) + 0.5f) / static_cast<float>(height)) * cam.tanHalfFov;
    const float u =
        (2.0f * (static_cast<float>(x) + 0.5f) / static_cast<float>(width) - 1.0f) * cam.tanHalfFov * cam.aspect;
    const Vec3 ray = cam.forward + cam.right * u + cam.up * v;
    // The 1e-30 floor keeps a zero ray from dividing by zero.
    const Vec3 d = ray / std::sqrt(std::max(dot(ray, ray), 1e-30f));
    return {d.x, d.y, d.z};
}

// Whether the result file can be written at path, checked before the run
// so that a corpus is not rendered for a result that has nowhere to go: not
// where a folder stands, nor over a file or into a folder that may not be
// written.
bool resultFileWritable(const std::string& path)
{
    namespace fs = std::filesystem;
    // The error_code form does not throw. A path that does not exist yields a not-found status and
    // falls through to the folder check.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status))
        return false;
    if (fs::exists(status))
        return ::access(path.c_str(), W_OK) == 0;
    // A new file needs a writable parent folder. A bare file name has no parent, so the current
    // directory is checked.
    const fs::path folder = fs::path(path).parent_path();
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK) == 0;
}

} // namespace

bool randomDevicePassed(const RandomDeviceTally& t, std::uint64_t count)
{
    // Every program must have rendered, with no mismatch of any kind. At least one hit is also
    // required, so a corpus in which every pixel missed on both sides does not pass. CPU-uncertain
    // pixels are counted but do not fail the device.
    return t.renders == count && t.visibility == 0 && t.depth == 0 && t.material == 0 && t.normal == 0 &&
           t.status == 0 && t.hits > 0;
}

void compareRandomPixel(std::uint32_t seed, const GpuFrame& gpu, std::size_t i, std::uint32_t width,
                        std::uint32_t height, const SdnaHit& hit, RandomDeviceTally& t, RandomProgramComparison& r)
{
    // Uncertain CPU pixels are tallied and then compared like any other.
    if (hit.status == kSdnaUncertain)
        ++t.uncertainCpu;
    // A frame that does not hold its whole image in every plane (a failed
    // frame, a lost read-back) or that has another size (rows of another
    // width, or as wide but of another height, and so rays through other
    // points of the view) has neither a status nor a hit in any pixel.
    const std::size_t framePixels = static_cast<std::size_t>(gpu.width) * gpu.height;
    // Every plane must hold the whole image before pixel i can be read: depth needs one float per
    // pixel and normal needs four.
    const bool present = gpu.width == width && gpu.height == height && i < framePixels &&
                         gpu.status.size() >= framePixels && gpu.depth.size() >= framePixels &&
                         gpu.normal.size() / 4 >= framePixels;
    // When the frame is not present, short-circuiting keeps gpu.status from being indexed, and the
    // pixel counts as a status mismatch.
    if (!present || gpu.status[i] != hit.status)
        ++t.status;
    // A GPU depth of 1e29 or more counts as a miss.
    const bool gpuHit = present && gpu.depth[i] < 1e29f;
    const bool cpuHit = hit.status != kSdnaMiss;
    // A visibility disagreement counts as differing but writes no detail line, because only one
    // side has a depth and normal.
    if (gpuHit != cpuHit) {
        ++t.visibility;
        ++r.differing;
        return;
    }
    if (!gpuHit)
        return;
    // Depth, normal and material are compared only where both sides hit.
    ++t.hits;
    const float* n = &gpu.normal[i * 4];
    const double depthError = std::fabs(static_cast<double>(gpu.depth[i]) - hit.t);
    t.maxDepthError = worseError(t.maxDepthError, depthError);
    const double dn[3] = {static_cast<double>(n[0]) - hit.normal[0], static_cast<double>(n[1]) - hit.normal[1],
                          static_cast<double>(n[2]) - hit.normal[2]};
    const double normalError = std::sqrt(dn[0] * dn[0] + dn[1] * dn[1] + dn[2] * dn[2]);
    t.maxNormalError = worseError(t.maxNormalError, normalError);
    // Written so that a NaN error counts as a mismatch.
    const bool depthBad = !(depthError <= 0.0002);
    // The normal error is the Euclidean distance between the two normal vectors, not an angle.
    const bool normalBad = !(normalError <= 0.001);
    // The material travels in the fourth normal channel and must equal the CPU material exactly as
    // a float.
    const bool materialBad = n[3] != static_cast<float>(hit.material);
    t.depth += depthBad ? 1 : 0;
    t.normal += normalBad ? 1 : 0;
    t.material += materialBad ? 1 : 0;
    if (!depthBad && !normalBad && !materialBad)
        return;
    // Details are written only while fewer than two differing pixels have been counted, including
    // visibility ones. For example, with width 32, i = 70 prints pixel 6,2.
    if (r.differing < 2) {
        char line[256];
        // Each pair prints the CPU value first, then the GPU value.
        std::snprintf(line, sizeof line,
                      "    seed %u pixel %u,%u t %.8g / %.8g n %.5g %.5g %.5g / %.5g %.5g %.5g residual %.4g\n", seed,
                      static_cast<std::uint32_t>(i % width), static_cast<std::uint32_t>(i / width), hit.t,
                      gpu.depth[i], hit.normal[0], hit.normal[1], hit.normal[2], n[0], n[1], n[2], hit.distance);
        r.details += line;
    }
    ++r.differing;
}

std::string randomDeviceJson(std::uint32_t index, const RandomDeviceTally& t, bool passed)
{
    std::ostringstream json;
    // The error maxima and GPU time go through jsonNumber, so a NaN or infinity is written as
    // null.
    json << "{\"index\":" << index << ",\"renders\":" << t.renders << ",\"hits\":" << t.hits
         << ",\"uncertain_cpu\":" << t.uncertainCpu << ",\"visibility\":" << t.visibility << ",\"depth\":" << t.depth
         << ",\"material\":" << t.material << ",\"normal\":" << t.normal << ",\"status_mismatch\":" << t.status
         << ",\"max_depth_error\":" << jsonNumber(t.maxDepthError, "%g")
         << ",\"max_normal_error\":" << jsonNumber(t.maxNormalError, "%g")
         << ",\"gpu_ms\":" << jsonNumber(t.gpuMs, "%g") << ",\"passed\":" << (passed ? "true" : "false") << "}";
    return json.str();
}

int runRandomSdna(const RandomCorpusSettings& s, std::FILE* out, std::FILE* err)
{
    // Each edge is capped at 4096 and the count must be positive, which also makes the unsigned
    // cast below hold its value.
    if (s.count <= 0 || s.width == 0 || s.height == 0 || s.width > 4096 || s.height > 4096) {
        std::fputs("invalid random corpus dimensions/count\n", err);
        return 1;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(s.count);

    // This instance only lists devices. Each device is later rendered through a context of its
    // own.
    VulkanContext list;
    std::string error;
    if (!list.createInstance(&error)) {
        std::fprintf(err, "%s\n", error.c_str());
        return 1;
    }
    std::filesystem::create_directories(s.outDir);
    const std::string path = s.outDir + "/random-sdna.json";
    // The output is checked before any rendering, so a long corpus is not spent on a result that
    // cannot be stored.
    if (!resultFileWritable(path)) {
        std::fprintf(err, "cannot write %s\n", path.c_str());
        return 1;
    }
    // The result is kept in memory and written whole at the end, so that a
    // run that fails to write it, or stops part way, leaves the result of an
    // earlier run intact rather than an empty or half-written file.
    std::ostringstream file;
    file << "{\"seed\":" << kCorpusSeed << ",\"programs\":" << count << ",\"width\":" << s.width
         << ",\"height\":" << s.height << ",\"devices\":[";

    // The camera sits 7 units along +z and looks at the origin.
    const ProgramCamera camera = programCamera(Vec3{0.0f, 0.0f, 7.0f}, Vec3{0.0f, 0.0f, 0.0f}, s.width, s.height);
    SdnaGpuView view = sdnaGpuView(camera);
    // No footprint growth of the hit threshold, so the kernel's primary trace
    // uses the reference tracer's options; the fourth value is the trace limit.
    view.params = {camera.tanHalfFov, camera.aspect, 0.0f, kTraceLimit};

    // Normals are enabled so that hit.normal can be compared. A zero epsPerDistance matches the
    // view's third parameter of 0.
    SdnaTraceOptions options;
    options.maxSteps = 256;
    options.eps = 0.0001f;
    options.epsPerDistance = 0.0f;
    options.normals = true;
    const std::array<float, 3> origin{camera.position.x, camera.position.y, camera.position.z};

    const std::vector<VulkanDeviceInfo> listed = list.listDevices();
    const std::vector<VulkanDeviceInfo> chosen = chosenDevices(listed, s.gpu);
    // With no device chosen, tried stays 0, so the run fails but still writes its JSON.
    if (chosen.empty())
        std::fprintf(err, "%s\n", noDeviceMessage(s.gpu, listed.size()).c_str());
    std::uint32_t tried = 0;
    std::uint32_t failed = 0;
    bool firstObject = true;
    for (const VulkanDeviceInfo& device : chosen) {
        ++tried;
        // A comma goes before every device object but the first, keeping the array valid.
        if (!firstObject)
            file << ",";
        firstObject = false;

        auto context = std::make_unique<VulkanContext>();
        // A device that cannot be set up is recorded as setup_failed, counts as failed, and the
        // loop moves on to the next device.
        if (!context->createInstance(&error) || !context->createDevice(device.index, &error)) {
            std::fprintf(err, "%s: %s\n", device.name.c_str(), error.c_str());
            file << "{\"index\":" << device.index << ",\"setup_failed\":true}";
            ++failed;
            continue;
        }

        RandomDeviceTally t;
        for (std::uint32_t seed = 0; seed < count; ++seed) {
            const RandomProgram random = randomProgram(seed);
            // The bounds feed the kernel's culling table. With noCull, nullptr is passed and the
            // program is traced without one.
            const ProgramBounds bounds = analyzeProgramBounds(random.program, 1);
            const GpuFrame frame = renderSdnaGpu(*context, random.program, random.pose, view, s.width, s.height,
                                                 nullptr, 0, s.noCull ? nullptr : &bounds);
            if (!frame.ok) {
                std::fprintf(err, "%s seed %u: %s\n", device.name.c_str(), seed, frame.error.c_str());
                // A failed frame ends this device's run. Its renders then fall short of the count,
                // so randomDevicePassed fails it.
                break;
            }
            ++t.renders;
            t.gpuMs += frame.gpuMs;

            RandomProgramComparison compared;
            // Pixels are visited in row-major order, the same index layout compareRandomPixel
            // reads from the frame.
            for (std::uint32_t y = 0; y < s.height; ++y)
                for (std::uint32_t x = 0; x < s.width; ++x)
                    compareRandomPixel(seed, frame, static_cast<std::size_t>(y) * s.width + x, s.width, s.height,
                                       traceProgram(random.program, origin,
                                                    pixelDirection(camera, x, y, s.width, s.height), 0.0f,
                                                    kTraceLimit, options, random.pose.data(), random.pose.size()),
                                       t, compared);
            // Detail lines for this program are printed before its count of differing pixels.
            std::fputs(compared.details.c_str(), out);
            if (compared.differing > 0)
                std::fprintf(out, "  %s random seed %u: %zu differing hits\n", device.name.c_str(), seed,
                             compared.differing);
        }

        const bool passed = randomDevicePassed(t, count);
        if (!passed)
            ++failed;
        std::fprintf(out,
                     "[%s] random %zu/%u, hits %zu, uncertain %zu; visibility %zu depth %zu material %zu normal %zu "
                     "status %zu; max depth %.3g normal %.3g, GPU %.1f ms: %s\n",
                     device.name.c_str(), static_cast<std::size_t>(t.renders), count,
                     static_cast<std::size_t>(t.hits), static_cast<std::size_t>(t.uncertainCpu),
                     static_cast<std::size_t>(t.visibility), static_cast<std::size_t>(t.depth),
                     static_cast<std::size_t>(t.material), static_cast<std::size_t>(t.normal),
                     static_cast<std::size_t>(t.status), t.maxDepthError, t.maxNormalError, t.gpuMs,
                     passed ? "PASS" : "FAIL");
        file << randomDeviceJson(device.index, t, passed);
        // The context is released before the next device's context is created.
        context.reset();
    }
    // The run passes only if at least one device was tried and none failed.
    const bool passed = tried > 0 && failed == 0;
    file << "],\"passed\":" << (passed ? "true" : "false") << "}\n";
    const std::string text = file.str();
    // A failed write exits with 1 even when every device passed.
    if (!replaceFile(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
        std::fprintf(err, "cannot write %s\n", path.c_str());
        return 1;
    }
    return passed ? 0 : 1;
}

int runRandomSdna(std::int32_t count, std::uint32_t width, std::uint32_t height, std::int32_t gpu,
                  const std::string& outDir)
{
    // noCull keeps its default of false, so the culling table is in use.
    return runRandomSdna({.count = count, .width = width, .height = height, .gpu = gpu, .outDir = outDir}, stdout,
                         stderr);
}

} // namespace qlmr
