#include "content/radial_source.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "content/quad_cage.h"
#include "scene/png_writer.h"
#include "support/test_support.h"

namespace qlmr {
namespace {

BakeHit castRay(const BakeSource& source, Vec3 o, Vec3 d, float maxT, bool wantColor)
{
    const float origin[3] = {o.x, o.y, o.z};
    const float dir[3] = {d.x, d.y, d.z};
    BakeHit hit;
    hit.t = -123.0f;
    hit.originOutside = true;
    hit.color = {1, 2, 3, 4};
    source.sample(hit, origin, dir, maxT, wantColor);
    return hit;
}

// Where a ray from inside leaves a sphere of radius r around the origin.
double sphereExit(Vec3 o, Vec3 d, double r)
{
    const double b = double(o.x) * d.x + double(o.y) * d.y + double(o.z) * d.z;
    const double c = double(o.x) * o.x + double(o.y) * o.y + double(o.z) * o.z - r * r;
    return -b + std::sqrt(b * b - c);
}

Vec3 randomDirection(std::mt19937& rng)
{
    std::normal_distribution<float> normal;
    return normalizeSafe({normal(rng), normal(rng), normal(rng)});
}

TEST(RadialSource, WithoutNoiseLeavesTheSphereWhereItShould)
{
    RadialSourceParams params;
    params.amplitude = 0.0f;
    params.radius = 1.5f;
    const RadialSource source(params);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> depth(0.0f, 1.45f);
    for (int k = 0; k < 200; ++k) {
        const Vec3 o = randomDirection(rng) * depth(rng);
        const Vec3 d = randomDirection(rng);
        const double exit = sphereExit(o, d, 1.5);
        const BakeHit full = castRay(source, o, d, 4.0f, false);
        EXPECT_FALSE(full.originOutside);
        EXPECT_NEAR(full.t, exit, 2e-5);
        // A ray too short to reach the surface reports its own length.
        const float shortLength = static_cast<float>(exit * 0.7);
        EXPECT_EQ(castRay(source, o, d, shortLength, false).t, shortLength);
    }
}

TEST(RadialSource, AStartOutsideGivesZeroAndTheFlag)
{
    const RadialSourceParams params;
    const RadialSource source(params);
    std::mt19937 rng(4);
    for (int k = 0; k < 50; ++k) {
        const Vec3 o = randomDirection(rng) * 1.2f; // beyond radius + amplitude
        const BakeHit hit = castRay(source, o, randomDirection(rng), 2.0f, false);
        EXPECT_TRUE(hit.originOutside);
        EXPECT_EQ(hit.t, 0.0f);
        EXPECT_EQ(hit.color, (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    }
    // From inside with no length to go, the length itself comes back.
    const BakeHit stuck = castRay(source, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, 0.0f, false);
    EXPECT_FALSE(stuck.originOutside);
    EXPECT_EQ(stuck.t, 0.0f);
}

// The first sign change found by small fixed steps: the slow, plain answer.
float scannedExit(const RadialSourceParams& params, Vec3 o, Vec3 d, float maxT, float step)
{
    for (float t = 0.0f; t < maxT; t += step) {
        if (radialDistance(params, o + d * t) >= 0.0f) {
            return t;
        }
    }
    return maxT;
}

TEST(RadialSource, NoisySurfaceExitMatchesAFineScan)
{
    RadialSourceParams params;
    params.seed = 3;
    const RadialSource source(params);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> depth(0.5f, 0.95f);
    const float step = 2e-4f;
    for (int k = 0; k < 40; ++k) {
        const Vec3 o = randomDirection(rng) * depth(rng);
        // Mostly outwards, sometimes grazing, like rays along shell normals.
        const Vec3 d = normalizeSafe(normalizeSafe(o) + randomDirection(rng) * 0.6f);
        const float maxT = source.maxDistance(0.05f);
        const BakeHit hit = castRay(source, o, d, maxT, false);
        const float scanned = scannedExit(params, o, d, maxT, step);
        EXPECT_LE(hit.t, scanned + 1e-5f) << "ray " << k;
        EXPECT_GT(hit.t, scanned - step - 1e-5f) << "ray " << k;
        EXPECT_GE(radialDistance(params, o + d * hit.t), 0.0f);
    }
}

TEST(RadialSource, ColourFollowsTheDisplacementWithAGrain)
{
    RadialSourceParams params;
    params.seed = 8;
    params.amplitude = 0.2f;
    const RadialSource source(params);
    std::mt19937 rng(29);
    for (int k = 0; k < 100; ++k) {
        const Vec3 o = randomDirection(rng) * 0.6f;
        const Vec3 d = randomDirection(rng);
        const BakeHit hit = castRay(source, o, d, 3.0f, true);
        EXPECT_EQ(castRay(source, o, d, 3.0f, false).color, (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
        const Vec3 p = o + d * hit.t;
        const double grain = std::sin(91.0 * p.x) * std::sin(77.0 * p.y) * std::sin(63.0 * p.z);
        const double s =
            std::clamp(double(radialNoise(params, normalizeSafe(p), params.octaves)) * 0.5 / 0.2 + 0.5, 0.0, 1.0);
        const double expected[3] = {0.22 + 0.2 * s + 0.04 * grain, 0.19 + 0.16 * s + 0.03 * grain, 0.16 + 0.12 * s};
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(hit.color[c], std::clamp(expected[c], 0.0, 1.0) * 255.0, 0.51) << "channel " << c;
        }
        EXPECT_EQ(hit.color[3], 255);
    }
}

TEST(RadialSource, RayLengthGrowsWithInsetAndAmplitude)
{
    RadialSourceParams params;
    params.radius = 2.0f;
    params.amplitude = 0.25f;
    const RadialSource source(params);
    EXPECT_FLOAT_EQ(source.maxDistance(0.0f), 2.0f);
    EXPECT_FLOAT_EQ(source.maxDistance(0.5f), 4.0f);
}

// Octaves below 1 leave the noise without a normalisation (0 / 0): every
// entry point refuses them by name before marching, baking or touching the scene.
// The step bound as written: amplitude times the weighted mean frequency of
// all octaves, over the smallest radius, plus one.
float plainStepBound(const RadialSourceParams& params)
{
    float weighted = 0.0f, weights = 0.0f, a = 1.0f, f = params.frequency;
    for (int i = 0; i < params.octaves; ++i) {
        weighted += a * f;
        weights += a;
        a *= 0.5f;
        f *= 2.0f;
    }
    return params.amplitude * (weighted / weights) * 6.5f * 1.6f / std::max(params.radius - params.amplitude, 0.001f) +
           1.0f;
}

// An octave count up to INT_MAX gives the bound of the formula without
// walking every octave (each ray of the march asks for it), and a march
// with such a source ends: the noise is NaN there, so the ray ends at maxT.
TEST(RadialSource, HugeOctaveCountsKeepTheFormulaAndEnd)
{
    const auto same = [](float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (const float frequency : {1.6f, 0.0f, 1e-45f, 3e38f}) {
        RadialSourceParams params;
        params.frequency = frequency;
        for (const int octaves : {7, 140, 150, 151, 300, 1000}) {
            params.octaves = octaves;
            EXPECT_TRUE(same(radialStepBound(params), plainStepBound(params)))
                << frequency << " " << octaves << ": " << radialStepBound(params) << " " << plainStepBound(params);
        }
        RadialSourceParams endless = params;
        endless.octaves = std::numeric_limits<std::int32_t>::max();
        EXPECT_TRUE(same(radialStepBound(endless), radialStepBound(params))) << frequency;
    }
    // A frequency of 0 never overflows: the displacement is the same in
    // every direction, and a ray from inside leaves that sphere.
    RadialSourceParams endless;
    endless.frequency = 0.0f;
    endless.octaves = std::numeric_limits<std::int32_t>::max();
    const RadialSource source(endless);
    const float origin[3] = {0.1f, 0.0f, 0.0f};
    const float dir[3] = {1.0f, 0.0f, 0.0f};
    BakeHit hit;
    source.sample(hit, origin, dir, 2.5f, true);
    const float radius = endless.radius + radialNoise(endless, Vec3{1.0f, 0.0f, 0.0f}, endless.octaves);
    ASSERT_TRUE(std::isfinite(radius));
    EXPECT_NEAR(hit.t, radius - 0.1f, 1e-4f);
}

// Parameters without a surface are refused by the source, by the cage made
// for it and by the bake, which adds nothing to the scene.
void expectRefusedEverywhere(const RadialSourceParams& params, const std::string& expected)
{
    try {
        const RadialSource source(params);
        ADD_FAILURE() << "the source was made";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }
    EXPECT_THROW(radialSourceCage(2, params, 1, 0.0f), std::invalid_argument);

    const QuadCage cage = cubeSphereCage(1, 0.5f);
    Scene scene;
    ThreadPool pool(2);
    ShellBakeOptions options;
    options.resolution = 16;
    EXPECT_THROW(bakeRadialShells(scene, cage, params, options, pool), std::invalid_argument);
    EXPECT_TRUE(scene.fields.empty());
    EXPECT_TRUE(scene.prisms.empty());
}

// Once the doubling frequency overflows, that octave's noise is NaN in
// every direction and the source has no surface (every ray ran to its full
// length, baking slabs): such parameters are refused by name.
TEST(RadialSource, FrequencyThatOverflowsOverTheOctavesIsRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    struct Case {
        float frequency;
        std::int32_t octaves;
        bool refused;
    };
    const Case cases[] = {
        {nan, 7, true},      {inf, 1, true},       {-inf, 3, true},      {1.6f, 129, true}, {1e-30f, 300, true},
        {3e38f, 2, true},    {1.6f, most, true},   {1.6f, 128, false},   {-1.6f, 128, false},
        {0.0f, most, false}, {1e-30f, 100, false}, {3e38f, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << " over " << c.octaves);
        RadialSourceParams params;
        params.frequency = c.frequency;
        params.octaves = c.octaves;
        if (!c.refused) {
            EXPECT_NO_THROW(RadialSource{params});
            continue;
        }
        expectRefusedEverywhere(params, "radial source frequency must stay finite over its octaves, got " +
                                            std::to_string(c.frequency) + " over " + std::to_string(c.octaves) +
                                            " octaves");
    }
}

TEST(RadialSource, OctavesBelowOneAreRefusedByName)
{
    for (const std::int32_t octaves : {0, -3}) {
        RadialSourceParams params;
        params.octaves = octaves;
        SCOPED_TRACE(octaves);
        expectRefusedEverywhere(params, "radial source octaves must be at least 1, got " + std::to_string(octaves));
    }
}

// A march whose distance is not a number would never reach its length: it
// ends there instead, whatever made the distance so.
TEST(RadialSource, MarchEndsWhenTheDistanceIsNotFinite)
{
    const Vec3 o{0.1f, 0.2f, 0.0f};
    const Vec3 d{0.0f, 0.0f, 1.0f};
    RadialSourceParams noOctaves;
    noOctaves.octaves = 0; // radialExit itself does not check the parameters
    EXPECT_EQ(radialExit(noOctaves, o, d, 3.0f), 3.0f);

    RadialSourceParams nanAmplitude;
    nanAmplitude.amplitude = std::numeric_limits<float>::quiet_NaN();
    const RadialSource source(nanAmplitude);
    const BakeHit hit = castRay(source, o, d, 3.0f, false);
    EXPECT_EQ(hit.t, 3.0f);
    // Its shade is not a number either, so no channel has a value: each
    // becomes 0, and the colour stays opaque.
    const BakeHit coloured = castRay(source, o, d, 3.0f, true);
    EXPECT_EQ(coloured.t, 3.0f);
    EXPECT_EQ(coloured.color, (std::array<std::uint8_t, 4>{0, 0, 0, 255}));

    RadialSourceParams nanRadius;
    nanRadius.radius = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(radialExit(nanRadius, o, d, 3.0f), 3.0f);
}

// RGBA pixels of a field's heights (grey) or albedo, each texel drawn as a
// block of zoom x zoom pixels so the small fields are easy to look at.
std::vector<std::uint8_t> zoomedPixels(const DisplacementField& field, bool albedo, std::uint32_t zoom)
{
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t y = 0; y < field.height * zoom; ++y) {
        for (std::uint32_t x = 0; x < field.width * zoom; ++x) {
            const std::uint32_t tx = x / zoom, ty = y / zoom;
            if (albedo) {
                const std::uint32_t w = field.albedoLevel(0)[ty * field.width + tx];
                pixels.insert(pixels.end(), {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), 255});
            } else {
                const auto g = static_cast<std::uint8_t>(field.texel(0, int(tx), int(ty)) >> 8);
                pixels.insert(pixels.end(), {g, g, g, 255});
            }
        }
    }
    return pixels;
}

// The shells scene's cage and settings, on a 2 x 2 patch of its quads: the
// cage stays inside the surface and the baked shells trace the surface.
TEST(BakeRadialShells, ShellsSceneCagePatchLiesOnTheNoisySurface)
{
    const RadialSourceParams params;
    const QuadCage full = radialSourceCage(8, params, 2, 0.03f);
    QuadCage patch;
    patch.vertices = full.vertices;
    for (std::uint32_t q : {27u, 28u, 35u, 36u}) { // the middle of the first face
        patch.quads.push_back(full.quads[q]);
    }
    ShellBakeOptions options;
    options.resolution = 64;
    options.innerExtent = 0.02f;
    Scene scene;
    ThreadPool pool(4);
    const ShellBakeStats stats = bakeRadialShells(scene, patch, params, options, pool);
    ASSERT_EQ(stats.prismsBaked, 4u);
    EXPECT_EQ(stats.outsideSamples, 0u);
    ASSERT_EQ(scene.prisms.size(), 4u);

    const std::uint32_t n = options.resolution;
    double worst = 0.0;
    for (const Prism& prism : scene.prisms) {
        const DisplacementField& field = scene.fields[prism.fieldIndex];
        const float texel = length(prism.axisU) / float(n);
        for (std::uint32_t y = 7; y + 7 < n; y += 3) {
            for (std::uint32_t x = 7; x + 7 < n; x += 3) {
                const float u = float(x) / float(n), v = float(y) / float(n);
                const Vec3 p = prism.origin + prism.axisU * u + prism.axisV * v
                               + prism.axisH * field.texelHeight(0, int(x), int(y));
                const double gap = std::fabs(radialDistance(params, p));
                worst = std::max(worst, gap / texel);
            }
        }
    }
    // Height quantisation and the distance estimate's slope keep this far
    // below one texel.
    EXPECT_LT(worst, 0.05);

    const DisplacementField& field = scene.fields[scene.prisms[0].fieldIndex];
    const std::string base = (test::artifactDir("content") / (std::string("radial_shell_") + QLMR_TEST_VARIANT)).string();
    EXPECT_TRUE(writePng(base + "_height.png", n * 4, n * 4, zoomedPixels(field, false, 4)));
    EXPECT_TRUE(writePng(base + "_albedo.png", n * 4, n * 4, zoomedPixels(field, true, 4)));
}

} // namespace
} // namespace qlmr
