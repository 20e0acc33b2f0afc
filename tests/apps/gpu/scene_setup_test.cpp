// The scene builds of the scene modes: the critter on the diorama terrain, the
// diorama settings and the --water lake.
#include "scene_setup.h"

#include "content/diorama_world.h"
#include "sdna/tracer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qlmr {
namespace {

TEST(PlacedCritter, InstancePointsIntoItsOwnRecordAndSinkLowersIt)
{
    const DioramaWorld world;
    const auto standing = placeCritter(world, 0.5f, -0.25f, 0.3f, 1.0f, 0.0f);
    const auto sunk = placeCritter(world, 0.5f, -0.25f, 0.3f, 1.0f, 0.1f);
    const SdnaInstance& instance = standing->instance;
    EXPECT_EQ(instance.program, &standing->program);
    EXPECT_EQ(instance.pose, standing->pose.data());
    EXPECT_EQ(instance.poseCount, standing->pose.size());
    EXPECT_EQ(instance.bounds, &standing->bounds);
    EXPECT_FALSE(standing->program.instructions.empty());
    EXPECT_EQ(instance.translation[0], 0.5f);
    EXPECT_EQ(instance.translation[2], -0.25f);
    EXPECT_TRUE(std::isfinite(instance.translation[1]));
    EXPECT_NEAR(sunk->instance.translation[1], instance.translation[1] - 0.1f, 1e-6f);
    EXPECT_NEAR(instance.rotation[1], std::sin(0.15f), 1e-7f);
    EXPECT_NEAR(instance.rotation[3], std::cos(0.15f), 1e-7f);
}

// The critter stands on the terrain by itself: rays straight down through
// its body hit it, rays down onto the terrain around it reach the ground.
TEST(PlacedCritter, StandsOnTheTerrainWithoutAGroundOfItsOwn)
{
    const DioramaWorld world;
    const auto critter = defaultCritter(world);
    const SdnaInstance& instance = critter->instance;
    const float x = instance.translation[0];
    const float z = instance.translation[2];
    auto downAt = [&](float px, float pz) {
        return traceInstance(instance, {px, 10.0f, pz}, {0.0f, -1.0f, 0.0f}, 0.0f, 20.0f, SdnaTraceOptions{});
    };
    const SdnaHit body = downAt(x, z);
    ASSERT_TRUE(body.hit);
    EXPECT_GT(body.position[1], world.heightAt(x, z));
    for (int i = 0; i < 8; ++i) {
        const float angle = static_cast<float>(i) * 0.785398f;
        const float px = x + 1.5f * std::cos(angle);
        const float pz = z + 1.5f * std::sin(angle);
        EXPECT_FALSE(downAt(px, pz).hit) << "at (" << px << ", " << pz << ")";
    }
}

TEST(DioramaSettings, SunIsUnitLengthAndFogIsOff)
{
    const RenderSettings s = dioramaRenderSettings();
    EXPECT_NEAR(length(s.sunDir), 1.0f, 1e-6f);
    EXPECT_EQ(s.fogDensity, 0.0f);
    EXPECT_EQ(s.specular, 0.35f);
    EXPECT_EQ(s.roughness, 0.45f);
    EXPECT_TRUE(s.shadows);
}

// A record built before is built anew: whatever the earlier build made (its
// world and critter, its scene's fields and prisms, its views, settings and
// size) must not carry into the next one, in either order.
TEST(GpuTestSceneBuild, SecondBuildIntoTheSameRecordStartsOver)
{
    GpuTestOptions diorama;
    diorama.scene = "diorama";
    diorama.assets = QLMR_SPRITE_DIR;
    diorama.time = 0.0f;
    GpuTestOptions shells;
    shells.scene = "shells";
    shells.res = 2;
    shells.noShadows = true;
    const struct {
        const char* name;
        GpuTestOptions first;
        GpuTestOptions second;
    } cases[] = {{"diorama, then shells", diorama, shells},
                 {"shells, then diorama", shells, diorama},
                 {"shells twice", shells, shells}};
    ThreadPool pool(2);
    std::FILE* report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuTestScene fresh;
        ASSERT_EQ(buildGpuTestScene(c.second, pool, fresh, report), 0);
        GpuTestScene reused;
        ASSERT_EQ(buildGpuTestScene(c.first, pool, reused, report), 0);
        ASSERT_EQ(buildGpuTestScene(c.second, pool, reused, report), 0);
        EXPECT_EQ(reused.diorama, fresh.diorama);
        EXPECT_EQ(reused.world != nullptr, fresh.world != nullptr);
        EXPECT_EQ(reused.critter != nullptr, fresh.critter != nullptr);
        EXPECT_EQ(reused.scene().fields.size(), fresh.scene().fields.size());
        EXPECT_EQ(reused.scene().prisms.size(), fresh.scene().prisms.size());
        ASSERT_EQ(reused.views.size(), fresh.views.size());
        for (std::size_t v = 0; v < fresh.views.size(); ++v)
            EXPECT_EQ(std::string(reused.views[v].name), fresh.views[v].name);
        EXPECT_EQ(reused.width, fresh.width);
        EXPECT_EQ(reused.height, fresh.height);
        EXPECT_EQ(reused.settings.shadows, fresh.settings.shadows);
        EXPECT_EQ(reused.settings.fogDensity, fresh.settings.fogDensity);
        EXPECT_EQ(reused.settings.specular, fresh.settings.specular);
    }
    std::fclose(report);
}

// What a build printed on its report stream.
std::string reportText(std::FILE* report)
{
    std::string text;
    std::rewind(report);
    for (int c = std::fgetc(report); c != EOF; c = std::fgetc(report))
        text += static_cast<char>(c);
    return text;
}

// --water lays a lake over field 0: a field of its size whose surface lies
// at the 35th percentile of the terrain's heights (at most 0.12) and 0.004
// below the terrain elsewhere, whose albedo is the terrain's with the water
// depth in alpha (full at 0.05 below the surface), on a copy of the
// terrain's prism held inside its edges and made a water surface.
TEST(GpuTestSceneBuild, LakeLiesAtTheTerrainsThirtyFifthPercentileOnACopyOfItsPrism)
{
    GpuTestOptions dry;
    dry.terrain = 64;
    GpuTestOptions wet = dry;
    wet.water = true;
    ThreadPool pool(2);
    std::FILE* report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    GpuTestScene plain;
    ASSERT_EQ(buildGpuTestScene(dry, pool, plain, report), 0);
    std::FILE* lakeReport = std::tmpfile();
    ASSERT_NE(lakeReport, nullptr);
    GpuTestScene built;
    ASSERT_EQ(buildGpuTestScene(wet, pool, built, lakeReport), 0);
    const Scene& scene = built.scene();
    ASSERT_EQ(scene.fields.size(), plain.scene().fields.size() + 1);
    ASSERT_EQ(scene.prisms.size(), plain.scene().prisms.size() + 1);

    const DisplacementField& terrain = scene.fields[0];
    const DisplacementField& lake = scene.fields.back();
    const std::uint32_t n = terrain.width;
    ASSERT_EQ(lake.width, n);
    ASSERT_EQ(lake.height, terrain.height);
    std::vector<float> heights;
    for (std::uint32_t y = 0; y < terrain.height; ++y)
        for (std::uint32_t x = 0; x < n; ++x)
            heights.push_back(static_cast<float>(terrain.texel(0, x, y)) / 65535.0f);
    std::vector<float> sorted = heights;
    std::sort(sorted.begin(), sorted.end());
    const float level = std::min(sorted[sorted.size() * 35 / 100], 0.12f);

    ASSERT_EQ(lake.albedoWidth, n);
    ASSERT_EQ(lake.albedoHeight, terrain.height);
    const std::uint32_t* terrainAlbedo = terrain.albedoLevel(0);
    const std::uint32_t* lakeAlbedo = lake.albedoLevel(0);
    std::size_t flooded = 0;
    std::size_t wrongSurface = 0;
    std::size_t wrongDepth = 0;
    std::size_t wrongColour = 0;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const float h = heights[i];
        const float surface = h < level ? level : std::max(h - 0.004f, 0.0f);
        const std::uint32_t x = static_cast<std::uint32_t>(i % n);
        const std::uint32_t y = static_cast<std::uint32_t>(i / n);
        flooded += h < level ? 1 : 0;
        wrongSurface += std::fabs(static_cast<float>(lake.texel(0, x, y)) / 65535.0f - surface) > 0.6f / 65535.0f;
        const long alpha = std::lround(255.0f * std::clamp((level - h) / 0.05f, 0.0f, 1.0f));
        wrongDepth += (lakeAlbedo[i] >> 24) != static_cast<std::uint32_t>(alpha);
        wrongColour += (lakeAlbedo[i] & 0x00FFFFFFu) != (terrainAlbedo[i] & 0x00FFFFFFu);
    }
    EXPECT_EQ(wrongSurface, 0u);
    EXPECT_EQ(wrongDepth, 0u);
    EXPECT_EQ(wrongColour, 0u);
    EXPECT_GT(flooded, 0u);
    EXPECT_LT(flooded, heights.size());

    const Prism& ground = scene.prisms[0];
    const Prism& water = scene.prisms.back();
    EXPECT_EQ(water.fieldIndex, scene.fields.size() - 1);
    EXPECT_EQ(water.uMin, 1.0f / static_cast<float>(n));
    EXPECT_EQ(water.vMin, 1.0f / static_cast<float>(n));
    EXPECT_EQ(water.uMax, 1.0f - 2.0f / static_cast<float>(n));
    EXPECT_EQ(water.vMax, 1.0f - 2.0f / static_cast<float>(n));
    EXPECT_FLOAT_EQ(water.waterDepthScale, 0.2f * length(ground.axisH));
    EXPECT_EQ(ground.waterDepthScale, 0.0f);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(water.origin[a], ground.origin[a]);
        EXPECT_EQ(water.axisU[a], ground.axisU[a]);
        EXPECT_EQ(water.axisV[a], ground.axisV[a]);
        EXPECT_EQ(water.axisH[a], ground.axisH[a]);
    }
    EXPECT_EQ(water.hMin, ground.hMin);
    EXPECT_EQ(water.hMax, ground.hMax);

    char line[96];
    std::snprintf(line, sizeof line, "water: lake at height %.3f over the terrain\n", level);
    const std::string printed = reportText(lakeReport);
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    std::fclose(lakeReport);
    std::fclose(report);
}

// The diorama's critter is its solid object: placed with its culling table,
// traced without it under --no-cull, left out under --no-solid, and named
// on the scene line only when it stands there.
TEST(GpuTestSceneBuild, DioramaCritterKeepsItsCullingTableUnlessTold)
{
    const struct {
        bool noSolid;
        bool noCull;
        bool critter;
        bool culled;
    } cases[] = {{false, false, true, true}, {false, true, true, false}, {true, false, false, false},
                 {true, true, false, false}};
    ThreadPool pool(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.noSolid ? "--no-solid " : "") + (c.noCull ? "--no-cull" : ""));
        GpuTestOptions options;
        options.scene = "diorama";
        options.assets = QLMR_SPRITE_DIR;
        options.time = 0.0f;
        options.noSolid = c.noSolid;
        options.noCull = c.noCull;
        std::FILE* report = std::tmpfile();
        ASSERT_NE(report, nullptr);
        GpuTestScene built;
        ASSERT_EQ(buildGpuTestScene(options, pool, built, report), 0);
        const std::string printed = reportText(report);
        std::fclose(report);
        ASSERT_EQ(built.critter != nullptr, c.critter);
        EXPECT_EQ(printed.find(", the critter (sDNA) on the terrain;") != std::string::npos, c.critter) << printed;
        if (!built.critter)
            continue;
        const PlacedCritter& critter = *built.critter;
        EXPECT_EQ(critter.instance.bounds, c.culled ? &critter.bounds : nullptr);
        EXPECT_EQ(critter.instance.program, &critter.program);
        EXPECT_EQ(critter.instance.pose, critter.pose.data());
    }
}

// The diorama runs its steps of 1/15 s while a step's start time lies below
// --time. The timeline's first impact, at 0.5 s, falls in the step that
// starts at 7/15 s: a time of exactly 7/15 s stops before that step and
// leaves the terrain whole, the next larger time takes it and its crater.
TEST(GpuTestSceneBuild, DioramaStepsOnlyWhileTheStepStartsBeforeTheTime)
{
    const float step = 1.0f / 15.0f;
    const float seventh = 7.0f * step;
    const struct {
        float time;
        bool crater;
    } cases[] = {{0.0f, false}, {seventh, false}, {std::nextafter(seventh, 1.0f), true}};
    ThreadPool pool(2);
    float ground = 0.0f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        GpuTestOptions options;
        options.scene = "diorama";
        options.assets = QLMR_SPRITE_DIR;
        options.noSolid = true;
        options.time = c.time;
        std::FILE* report = std::tmpfile();
        ASSERT_NE(report, nullptr);
        GpuTestScene built;
        ASSERT_EQ(buildGpuTestScene(options, pool, built, report), 0);
        std::fclose(report);
        const float height = built.world->heightAt(0.6f, -0.9f);
        if (c.time == 0.0f)
            ground = height;
        if (c.crater)
            EXPECT_LT(height, ground - 0.01f);
        else
            EXPECT_EQ(height, ground);
    }
}

} // namespace
} // namespace qlmr
