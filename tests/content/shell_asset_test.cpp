/*
 * Tests makeShellAsset, which turns each quad of a cage into one prism over a displacement field
 * of the scene and returns the index of the field the prisms use. The tests check the prism frame:
 * origin at corner 0, U and V reaching corners 1 and 3, and a height axis of the given depth
 * perpendicular to both, pointing away from the cage centre. They also cover the faded copy of the
 * field appended when edge fading is on, and the refusals of non-parallelograms, bad indices,
 * quads without area and unusable depths.
 */
#include "content/shell_asset.h"

#include <cmath>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlmr {
namespace {

// Every test starts from a scene holding this one flat field of size × size heights at 0.8, so
// index 0 is the only valid field.
Scene sceneWithOneField(std::uint32_t size = 32)
{
    Scene scene;
    std::vector<float> heights(std::size_t(size) * size, 0.8f);
    scene.addField(DisplacementField(size, size, std::span<const float>(heights), false));
    return scene;
}

// Corners 0, 1 and 3 stay fixed; only corner 2 moves, so p2 = (2, 2, 0) gives an exact square and
// any other value bends or skews it.
QuadCage squareCage(Vec3 p2)
{
    QuadCage cage;
    cage.vertices = {{0, 0, 0}, {2, 0, 0}, p2, {0, 2, 0}};
    cage.quads = {{0, 1, 2, 3}};
    return cage;
}

// An empty string means the call returned normally; exceptions not derived from std::exception are
// not caught and escape the test.
std::string messageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(MakeShellAsset, OnePrismPerQuadBasedOnTheQuadWithHeightAlongUCrossV)
{
    Scene scene = sceneWithOneField();
    const std::array<Vec3, 3> identity{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    const Vec3 centre{3, 4, 5};
    const QuadCage cage = cageFromQuad(centre, {1.5f, 3.5f, 1.5f}, identity, 2, false);
    ShellAssetOptions options;
    options.depth = 0.25f;
    // Without fading no field is copied, so the returned index is the one passed in.
    const std::uint32_t used = makeShellAsset(scene, cage, 0, options);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(scene.fields.size(), 1u); // no fade, no copy
    ASSERT_EQ(scene.prisms.size(), cage.quads.size());
    for (std::size_t q = 0; q < cage.quads.size(); ++q) {
        const Prism& prism = scene.prisms[q];
        const auto& quad = cage.quads[q];
        EXPECT_EQ(prism.origin, cage.vertices[quad[0]]);
        EXPECT_EQ(prism.axisU, cage.vertices[quad[1]] - cage.vertices[quad[0]]);
        EXPECT_EQ(prism.axisV, cage.vertices[quad[3]] - cage.vertices[quad[0]]);
        EXPECT_NEAR(length(prism.axisH), 0.25f, 1e-6f);
        EXPECT_NEAR(dot(prism.axisH, prism.axisU), 0.0f, 1e-5f);
        EXPECT_NEAR(dot(prism.axisH, prism.axisV), 0.0f, 1e-5f);
        const Vec3 middle = prism.origin + prism.axisU * 0.5f + prism.axisV * 0.5f;
        // The quad's middle lies on the side of the cage centre's face, so a positive dot means
        // axisH leaves the cage.
        EXPECT_GT(dot(prism.axisH, middle - centre), 0.0f) << "quad " << q; // outward
        EXPECT_EQ(prism.fieldIndex, 0u);
    }
    // Refreshing must accept the prisms as built; a throw here fails the test.
    scene.refreshPrisms();
}

TEST(MakeShellAsset, FadedCopyIsAppendedAndUsed)
{
    Scene scene = sceneWithOneField(64);
    ShellAssetOptions options;
    options.fadeEdges = true;
    options.border = 0.1f;
    const std::uint32_t used = makeShellAsset(scene, squareCage({2, 2, 0}), 0, options);
    ASSERT_EQ(scene.fields.size(), 2u);
    EXPECT_EQ(used, 1u);
    EXPECT_EQ(scene.prisms.at(0).fieldIndex, 1u);
    const DisplacementField& faded = scene.fields[1];
    EXPECT_TRUE(faded.clampEdges);
    // With a border of 0.1 on a 64-wide field, texels on the outer rows and columns fade to 0,
    // while the middle texel keeps the source height.
    EXPECT_EQ(faded.texel(0, 0, 17), 0);
    EXPECT_EQ(faded.texel(0, 63, 40), 0);
    EXPECT_EQ(faded.texel(0, 32, 32), scene.fields[0].texel(0, 32, 32));
}

TEST(MakeShellAsset, ParallelogramCheckToATenThousandthOfTheLongerEdge)
{
    const std::string notFlat = "shell asset: quad is not a parallelogram (curved shells are stage S2)";
    struct Case {
        Vec3 p2;
        bool accepted;
    };
    // Edges are 2 long: the tolerance is 0.0002.
    const Case cases[] = {
        {{2, 2, 0}, true},
        {{2, 2, 0.00015f}, true},
        {{2.00025f, 2, 0}, false},
        {{2, 2, 0.0003f}, false},
        {{2, 2.5f, 0}, false},
    };
    // Each case gets a fresh scene so a refused case can be shown to add no prism.
    for (const Case& c : cases) {
        Scene scene = sceneWithOneField();
        const std::string message = messageOf([&] { makeShellAsset(scene, squareCage(c.p2), 0, {}); });
        if (c.accepted) {
            EXPECT_EQ(message, "") << c.p2.x << " " << c.p2.z;
            EXPECT_EQ(scene.prisms.size(), 1u);
        } else {
            EXPECT_EQ(message, notFlat) << c.p2.x << " " << c.p2.z;
            EXPECT_TRUE(scene.prisms.empty());
        }
    }
}

TEST(MakeShellAsset, RejectsBadIndicesAndQuadsWithoutArea)
{
    Scene scene = sceneWithOneField();
    QuadCage cage = squareCage({2, 2, 0});
    // The second quad points at vertex 4 of a four-vertex cage; it throws only after the first
    // quad's prism was added.
    cage.quads.push_back({0, 1, 2, 4});
    EXPECT_THROW(
        {
            try {
                makeShellAsset(scene, cage, 0, {});
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "invalid vector subscript");
                throw;
            }
        },
        std::out_of_range);
    EXPECT_EQ(scene.prisms.size(), 1u); // the first quad's prism stays

    ShellAssetOptions fade;
    fade.fadeEdges = true;
    // Field index 5 does not exist, and the faded copy reads the field by index, giving the same
    // out-of-range message.
    EXPECT_EQ(messageOf([&] { makeShellAsset(scene, squareCage({2, 2, 0}), 5, fade); }), "invalid vector subscript");

    QuadCage collapsed;
    collapsed.vertices = {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {2, 0, 0}}; // V along U: a parallelogram of no area
    collapsed.quads = {{0, 1, 2, 3}};
    EXPECT_THROW(makeShellAsset(scene, collapsed, 0, {}), std::invalid_argument);
    QuadCage point;
    point.vertices = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    point.quads = {{0, 1, 2, 3}};
    // All four corners coincide, so U and V are both zero.
    EXPECT_EQ(messageOf([&] { makeShellAsset(scene, point, 0, {}); }), "shell asset: quad has no area");
}

// A depth of 0 gives prisms without volume, and an infinite or NaN one
// prisms without numbers: both would leave the scene singular matrices.
TEST(MakeShellAsset, RefusesADepthThatGivesNoPrismBeforeAddingAnything)
{
    // Both signed zeros and both infinities are tried, each with fading off and on.
    const float depths[] = {0.0f, -0.0f, std::nanf(""), INFINITY, -INFINITY};
    for (const float depth : depths) {
        for (const bool fade : {false, true}) {
            Scene scene = sceneWithOneField();
            ShellAssetOptions options;
            options.depth = depth;
            options.fadeEdges = fade;
            EXPECT_EQ(messageOf([&] { makeShellAsset(scene, squareCage({2, 2, 0}), 0, options); }),
                      "shell asset: depth must be a finite number other than 0")
                << depth << (fade ? " faded" : "");
            EXPECT_TRUE(scene.prisms.empty());
            // The field count staying at 1 shows the depth is refused before any faded copy is
            // appended.
            EXPECT_EQ(scene.fields.size(), 1u);
        }
    }
}

} // namespace
} // namespace qlmr
