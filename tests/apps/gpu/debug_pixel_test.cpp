// The per-pixel diagnosis lines of the standard comparison, for pixels
// inside and outside the frames they read.
#include "debug_pixel.h"

#include "scene/camera.h"
#include "scene/gbuffer.h"
#include "scene/scene.h"
#include "scene/scene_tracer.h"
#include "scene/thread_pool.h"
#include "scene/tile_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace qlmr {
namespace {

constexpr std::uint32_t kEdge = 4;

Camera camera()
{
    return Camera::lookAt(Vec3{0.0f, 1.0f, 3.0f}, Vec3{0.0f, 0.0f, 0.0f}, Vec3{0.0f, 1.0f, 0.0f}, 40.0f, kEdge,
                          kEdge);
}

GpuFrame keptFrame()
{
    GpuFrame f;
    f.ok = true;
    f.width = kEdge;
    f.height = kEdge;
    f.color.assign(kEdge * kEdge * 4, 0.5f);
    f.depth.assign(kEdge * kEdge, 2.0f);
    f.normal.assign(kEdge * kEdge * 4, 0.0f);
    return f;
}

struct Pixel {
    int x;
    int y;
};

const Pixel kOutside[] = {{-1, 0}, {0, -1}, {static_cast<int>(kEdge), 0}, {0, static_cast<int>(kEdge)}};

// Outside the reference frame (or in a frame never rendered) the CPU side
// has nothing to say; inside it traces the pixel and says so.
TEST(DebugPixel, CpuLineOnlyForAPixelOfTheFrame)
{
    const Scene scene;
    const SceneTracer tracer(scene, TraceSettings{});
    const RenderSettings settings;
    GBuffer frame;
    ASSERT_TRUE(frame.resize(kEdge, kEdge));
    for (const Pixel p : kOutside)
        EXPECT_EQ(cpuDebugPixelLine("wide", tracer, nullptr, camera(), settings, {}, frame, p.x, p.y), "")
            << p.x << "," << p.y;
    EXPECT_EQ(cpuDebugPixelLine("wide", tracer, nullptr, camera(), settings, {}, GBuffer{}, 0, 0), "");
    const std::string inside = cpuDebugPixelLine("wide", tracer, nullptr, camera(), settings, {}, frame, 1, 2);
    EXPECT_EQ(inside.rfind("  [wide  ] px (1,2) CPU: t=", 0), 0u) << inside;
}

// The GPU side reads the kept frame: a pixel outside it, or a kept frame
// whose planes do not hold the pixel (a failed frame), gives no line; debug
// views that fail show -1.
TEST(DebugPixel, GpuLineOnlyForAPixelTheKeptFrameHolds)
{
    GpuRenderer renderer;  // never initialised: every debug view fails
    const RenderSettings settings;
    const GpuViewData data;
    const GpuFrame kept = keptFrame();
    for (const Pixel p : kOutside)
        EXPECT_EQ(gpuDebugPixelLine("wide", renderer, camera(), settings, data, 0.0f, true, kept, p.x, p.y), "")
            << p.x << "," << p.y;
    GpuFrame failed;
    failed.width = kEdge;
    failed.height = kEdge;
    for (const GpuFrame& empty : {GpuFrame{}, failed})
        EXPECT_EQ(gpuDebugPixelLine("wide", renderer, camera(), settings, data, 0.0f, true, empty, 0, 0), "");
    const std::string inside = gpuDebugPixelLine("wide", renderer, camera(), settings, data, 0.0f, true, kept, 3, 3);
    EXPECT_EQ(inside.rfind("  [wide  ] px (3,3) GPU: t=2.00000 ", 0), 0u) << inside;
    EXPECT_NE(inside.find("albedo=(-1.0000,-1.0000,-1.0000)"), std::string::npos) << inside;
}

// A debug-view value is the frame's colour channel at the pixel, and -1
// where the frame failed or has no such pixel or channel.
TEST(DebugPixel, DebugValueReadsThePixelsChannelOrMinusOne)
{
    GpuFrame frame = keptFrame();
    for (std::size_t i = 0; i < frame.color.size(); ++i)
        frame.color[i] = static_cast<float>(i);
    // Pixel (1, 2) of a 4-wide frame is pixel 9: channels 36 to 39.
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(debugValue(frame, 1, 2, c), static_cast<float>(36 + c)) << c;
    for (const Pixel p : kOutside)
        EXPECT_EQ(debugValue(frame, p.x, p.y, 0), -1.0f) << p.x << "," << p.y;
    EXPECT_EQ(debugValue(frame, 0, 0, 4), -1.0f);
    EXPECT_EQ(debugValue(frame, 0, 0, -1), -1.0f);

    GpuFrame failed = frame;
    failed.ok = false;
    EXPECT_EQ(debugValue(failed, 1, 2, 0), -1.0f);
    GpuFrame shortColour = frame;  // says 4x4 but holds one row of colour
    shortColour.color.resize(kEdge * 4);
    EXPECT_EQ(debugValue(shortColour, 1, 0, 2), 6.0f);
    EXPECT_EQ(debugValue(shortColour, 1, 2, 0), -1.0f);
}

// One wavy field laid twice side by side, the left as land and the right
// as a water surface, seen from above.
Scene landAndWater()
{
    constexpr std::uint32_t n = 64;
    std::vector<float> heights(n * n);
    for (std::uint32_t y = 0; y < n; ++y)
        for (std::uint32_t x = 0; x < n; ++x)
            heights[y * n + x] = 0.5f + 0.3f * std::sin(float(x) * 0.4f) * std::cos(float(y) * 0.3f);
    DisplacementField field(n, n, std::span<const float>(heights), true);
    field.setAlbedo(n, n, std::vector<std::uint32_t>(n * n, 0x80406080u));
    Scene scene;
    scene.addField(std::move(field));
    scene.addPrism(makePrism({-20.0f, 0.0f, 10.0f}, {1, 0, 0}, {0, 0, -1}, 20.0f, 20.0f, 4.0f, 0));
    Prism water = makePrism({0.0f, 0.0f, 10.0f}, {1, 0, 0}, {0, 0, -1}, 20.0f, 20.0f, 4.0f, 0);
    water.waterDepthScale = 1.0f;
    scene.addPrism(water);
    scene.refreshPrisms();
    return scene;
}

struct DebugNormal {
    int prism = -1;
    float n[3] = {};
};

DebugNormal debugNormal(const std::string& line)
{
    DebugNormal d;
    const std::size_t at = line.find(" n=(");
    const std::size_t prism = line.find(" prism=");
    EXPECT_NE(at, std::string::npos) << line;
    EXPECT_NE(prism, std::string::npos) << line;
    if (at == std::string::npos || prism == std::string::npos)
        return d;
    EXPECT_EQ(std::sscanf(line.c_str() + at, " n=(%f,%f,%f)", &d.n[0], &d.n[1], &d.n[2]), 3) << line;
    EXPECT_EQ(std::sscanf(line.c_str() + prism, " prism=%d", &d.prism), 1) << line;
    return d;
}

// With normal refinement asked for, the CPU line shows the normal the tile
// renderer shades with: refined on land, the march normal on water, which
// the renderer never refines.
TEST(DebugPixel, CpuNormalIsRefinedAsTheTileRendererShades)
{
    RenderSettings settings;
    settings.normalRefine = 1.0f;
    const Camera view =
        Camera::lookAt(Vec3{0.0f, 30.0f, 5.0f}, Vec3{0.0f, 0.0f, 0.0f}, Vec3{0.0f, 1.0f, 0.0f}, 60.0f, 32, 16);
    const Scene scene = landAndWater();
    const SceneTracer tracer(scene, TraceSettings{});
    ThreadPool pool(1);
    TileRenderer renderer(&pool, &tracer);
    GBuffer frame;
    renderer.render(view, settings, frame);

    int landRefined = 0, water = 0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::string line =
                cpuDebugPixelLine("wide", tracer, nullptr, view, settings, renderer.bins(), frame, x, y);
            const DebugNormal d = debugNormal(line);
            const float march[3] = {frame.at(GBuffer::NormalX, x, y), frame.at(GBuffer::NormalY, x, y),
                                    frame.at(GBuffer::NormalZ, x, y)};
            float apart = 0.0f;
            for (int c = 0; c < 3; ++c)
                apart = std::max(apart, std::fabs(d.n[c] - march[c]));
            if (d.prism == 1) {
                ++water;
                EXPECT_LE(apart, 1e-4f) << line;
            } else if (d.prism == 0 && apart > 1e-3f) {
                ++landRefined;
            }
        }
    }
    EXPECT_GT(water, 0);
    EXPECT_GT(landRefined, 0);
}

} // namespace
} // namespace qlmr
