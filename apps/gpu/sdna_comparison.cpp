/*
 * Compares a GPU render of a shape program with its processor reference pixel by pixel, and turns
 * the result into a report line, verdict measures and a JSON benchmark line. compareSdnaFrame
 * walks every reference pixel once and counts coverage, normal, depth, material and colour
 * differences into an SdnaComparison. It re-encodes the GPU's linear colour with sdnaDisplayByte
 * so that it can be set against the reference's display bytes. The report, measure and JSON
 * functions only read that struct, while sdnaVerdict and printSdnaGpuJson run the comparison
 * first.
 */
#include "sdna_comparison.h"

#include "depth_error.h"
#include "json_number.h"
#include "normal_angle.h"
#include "worst_error.h"
#include "common/format_text.h"
#include "peak_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace qlmr {

// For example, c = 1 gives x = 0.5, s of about 0.735 and the byte 188, and c = 0 gives 0.
std::uint8_t sdnaDisplayByte(float c)
{
    // An infinite channel takes the curve's limit 1 (inf / inf would be
    // NaN) and a NaN channel shows as 0, as on the processor side, so both
    // images of such a program agree and the byte conversion stays defined.
    float x = std::isinf(c) ? 1.0f : c / (c + 1.0f);
    // Clamping to [0, 1] also sends NaN, which fails x > 0, to 0.
    x = x > 0.0f ? std::min(x, 1.0f) : 0.0f;
    // The linear segment below 0.0031308 and the power segment above it make up the sRGB encoding
    // curve.
    const float s = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
    return static_cast<std::uint8_t>(std::lround(255.0f * s));
}

SdnaComparison compareSdnaFrame(const GpuFrame& gpu, const SdnaCpuResult& cpu)
{
    SdnaComparison r;
    // Every pixel the reference holds is compared. A GPU frame that does
    // not hold them all (a failed frame) or that is of another size than
    // the reference (its rows fall elsewhere, even where it holds as many
    // pixels) has no value for any of them: each counts as a GPU miss with
    // the farthest colour, so the verdict fails instead of the comparison
    // reading past the frame's planes or pairing pixels of other places.
    const std::size_t pixels = std::min({cpu.depth.size(), cpu.normal.size() / 4, cpu.colour.size() / 4});
    const bool gpuPresent = gpu.width == cpu.width && gpu.height == cpu.height && gpu.depth.size() >= pixels &&
                            gpu.status.size() >= pixels && gpu.normal.size() / 4 >= pixels &&
                            gpu.color.size() / 4 >= pixels;
    r.pixels = pixels;
    // Alpha stays 255, since only the three colour channels are written below.
    r.gpuImage.assign(pixels * 4, 255);
    for (std::size_t i = 0; i < pixels; ++i) {
        const float dg = gpuPresent ? gpu.depth[i] : std::numeric_limits<float>::infinity();
        const float dc = cpu.depth[i];
        // A depth of 1e29 or more is a miss, so the reference's 1e30, an infinite GPU depth and an
        // absent frame all count as misses, and a NaN depth does too.
        const bool gpuHit = dg < 1e29f;
        const bool cpuHit = dc < 1e29f;
        // Uncertain GPU pixels are counted whether or not either side hit.
        if (gpuPresent && gpu.status[i] == kSdnaUncertain)
            ++r.uncertainGpu;
        // A pixel hit on one side only adds nothing to the normal, depth or material measures.
        if (gpuHit != cpuHit) {
            ++r.coverageMismatch;
        } else if (gpuHit) {
            ++r.hits;
            const float* ng = &gpu.normal[i * 4];
            const float* nc = &cpu.normal[i * 4];
            const double angle = normalAngleDegrees(ng, nc);
            r.angleSum += angle;
            // A NaN normal (hence angle) is as wrong as any normal can be.
            if (!(angle <= 5.0))
                ++r.normalOver5;
            // Both float depths are widened before subtracting, so their difference is exact.
            const double depthError = std::fabs(static_cast<double>(dg) - dc);
            r.depthRelSum += relativeDepthError(dg, dc);
            r.depthErrorMax = worseError(r.depthErrorMax, depthError);
            // The Euclidean length of the difference of the first three normal components.
            const double dn[3] = {static_cast<double>(ng[0]) - nc[0], static_cast<double>(ng[1]) - nc[1],
                                  static_cast<double>(ng[2]) - nc[2]};
            r.normalErrorMax = worseError(r.normalErrorMax, std::sqrt(dn[0] * dn[0] + dn[1] * dn[1] + dn[2] * dn[2]));
            // The fourth component holds the material index, and it must match exactly.
            if (ng[3] != nc[3])
                ++r.materialMismatch;
        }
        // The colour plane's fourth channel holds the GPU step count; misses add to the sum too,
        // so the view line averages it over all pixels.
        r.gpuStepsSum += gpuPresent ? gpu.color[i * 4 + 3] : 0.0f;

        bool differs = false;
        bool off = false;
        for (int ch = 0; ch < 3; ++ch) {
            const std::uint8_t c = cpu.colour[i * 4 + ch];
            // Without a GPU frame, each channel takes the byte farthest from the reference, so
            // every channel differs by at least 128.
            const std::uint8_t g = gpuPresent ? sdnaDisplayByte(gpu.color[i * 4 + ch]) : (c < 128 ? 255 : 0);
            r.gpuImage[i * 4 + ch] = g;
            const int diff = std::abs(static_cast<int>(g) - static_cast<int>(c));
            r.squaredSum += static_cast<double>(diff) * diff;
            r.maxChannelDiff = std::max(r.maxChannelDiff, diff);
            differs |= diff != 0;
            off |= diff >= 25;
        }
        r.differing += differs ? 1 : 0;
        r.off += off ? 1 : 0;
    }
    return r;
}

std::string sdnaViewLine(const std::string& view, double gpuMs, const SdnaCpuResult& cpu, const SdnaComparison& c)
{
    // Both counts are raised to at least 1, so an empty comparison prints zero averages instead of
    // dividing by zero, while PSNR gets the true channel count.
    const double pixels = static_cast<double>(std::max<std::size_t>(c.pixels, 1));
    const double hits = static_cast<double>(std::max<std::size_t>(c.hits, 1));
    const std::string psnr = psnrText(c.squaredSum, static_cast<double>(c.pixels) * 3.0);
    const std::string line =
        formatText("  [%-5s] GPU %7.2f ms (CPU %6.1f ms, x%.0f) | PSNR %s, %zu px differ (max %d) | "
                   "coverage mismatch %.4f%% | depth rel %.1e | normal %.3f deg (>5: %.3f%%) | material mismatch %zu | "
                   "color off %.3f%% | steps GPU %.2f CPU %.2f\n",
                   view.c_str(), gpuMs, cpu.ms, cpu.ms / gpuMs, psnr.c_str(), c.differing, c.maxChannelDiff,
                   static_cast<double>(c.coverageMismatch) * 100.0 / pixels, c.depthRelSum / hits, c.angleSum / hits,
                   static_cast<double>(c.normalOver5) * 100.0 / hits, c.materialMismatch,
                   static_cast<double>(c.off) * 100.0 / pixels, c.gpuStepsSum / pixels,
                   static_cast<double>(cpu.totalSteps) / pixels);
    return line;
}

std::string sdnaBrickWalkLine(bool inDouble)
{
    return inDouble ? "  GPU brick walk: double precision\n"
                    : "  GPU brick walk: single precision (the device has no shaderFloat64)\n";
}

// There is no solid region here, so solidDb stays NaN; depthRel is the mean over hits and is 0
// when there are none.
LevelsMeasures sdnaMeasures(const SdnaComparison& c)
{
    LevelsMeasures m;
    m.pixels = c.pixels;
    m.hits = c.hits;
    m.coverageMismatch = c.coverageMismatch;
    m.normalOver5 = c.normalOver5;
    m.materialMismatch = c.materialMismatch;
    m.depthRel = c.depthRelSum / static_cast<double>(std::max<std::size_t>(c.hits, 1));
    m.imageDb = psnrDb(c.squaredSum, static_cast<double>(c.pixels) * 3.0);
    m.solidDb = std::numeric_limits<double>::quiet_NaN();
    return m;
}

LevelsLimits sdnaLimits()
{
    return {"sdna", 0.0001, 0.00001, 0.0001, 0, 90.0, std::numeric_limits<double>::quiet_NaN()};
}

LevelsVerdict sdnaVerdict(const std::string& view, const SdnaComparison& c)
{
    return levelsVerdict(view, sdnaMeasures(c), sdnaLimits());
}

std::string sdnaGpuJsonLine(const SdnaJsonSample& s, const GpuFrame& frame, const SdnaCpuResult& cpu,
                            const SdnaComparison& c)
{
    // pixels is at least 1, so an empty comparison writes display_mse as 0; warmup is true only
    // for sample 0, and host_ms comes from the sample, while frame_ms and pipeline_ms come from
    // the frame.
    const double pixels = static_cast<double>(std::max<std::size_t>(c.pixels, 1));
    const std::string line =
        formatText("JSON {\"kind\":\"sdna_gpu\",\"device\":%u,\"view\":\"%s\",\"sample\":%d,\"warmup\":%s,"
                   "\"mode\":\"native\",\"width\":%u,\"height\":%u,\"frame_ms\":%.6f,\"host_ms\":%.6f,"
                   "\"pipeline_ms\":%.6f,\"gpu_buffer_peak_bytes\":%llu,\"device_local_buffer_bytes\":%llu,"
                   "\"rss_peak_bytes\":%llu,\"steps_per_pixel\":%s,\"uncertain_cpu\":%llu,\"uncertain_gpu\":%zu,"
                   "\"visibility_mismatch\":%zu,\"material_mismatch\":%zu,\"depth_error_max\":%s,"
                   "\"normal_error_max\":%s,\"display_mse\":%s}\n",
                   s.device, s.view.c_str(), s.sample, s.sample == 0 ? "true" : "false", s.width, s.height,
                   frame.gpuMs, s.hostMs, frame.hostMs, static_cast<unsigned long long>(frame.bufferBytes),
                   static_cast<unsigned long long>(frame.deviceLocalBytes),
                   static_cast<unsigned long long>(s.rssPeakBytes), jsonNumber(c.gpuStepsSum / pixels, "%.6f").c_str(),
                   static_cast<unsigned long long>(cpu.uncertain), c.uncertainGpu, c.coverageMismatch,
                   c.materialMismatch, jsonNumber(c.depthErrorMax, "%.9g").c_str(),
                   jsonNumber(c.normalErrorMax, "%.9g").c_str(), jsonNumber(c.squaredSum / (pixels * 3.0), "%.9g").c_str());
    return line;
}

void printSdnaGpuJson(std::FILE* out, std::uint32_t device, const GpuFrame& frame, const SdnaCpuResult& cpu,
                      const std::string& view, int sample, std::uint32_t width, std::uint32_t height, double hostMs)
{
    const SdnaJsonSample json{device, view, sample, width, height, hostMs, peakResidentBytes()};
    // The comparison is computed anew for each printed line, and the peak resident memory is read
    // at the time of the call.
    std::fputs(sdnaGpuJsonLine(json, frame, cpu, compareSdnaFrame(frame, cpu)).c_str(), out);
}

void printSdnaGpuJson(std::uint32_t device, const GpuFrame& frame, const SdnaCpuResult& cpu, const std::string& view,
                      int sample, std::uint32_t width, std::uint32_t height, double hostMs)
{
    printSdnaGpuJson(stdout, device, frame, cpu, view, sample, width, height, hostMs);
}

} // namespace qlmr
