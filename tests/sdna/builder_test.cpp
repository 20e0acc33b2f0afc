/*
 * Checks that SdnaBuilder turns primitive, combinator and frame calls into one SdnaProgram. Each
 * primitive appends one instruction. finish() derives the program's box, fills in a default
 * material, and either reports the first fault or hands the program over and starts the builder
 * over. Fixed cases compare instruction parameters, boxes and error strings. Random and
 * off-unit-quaternion programs are sampled through evaluateProgram on their box faces to confirm
 * that no part of the solid reaches past the reported bounds.
 */
#include "sdna/builder.h"
#include "sdna/evaluator.h"
#include "sdna/validator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace qlmr {
namespace {

using Vec3 = SdnaBuilder::Vec3;

// Bundles what finish() reports: whether it succeeded, the message it wrote on failure and the
// program it handed over.
struct Built {
    bool ok = false;
    std::string error;
    SdnaProgram program;
};

// Uses the overload that writes the error into a string reference; the pointer overload is
// exercised in LoosePartsBuildTheSameProgram.
Built finish(SdnaBuilder& builder)
{
    Built b;
    b.ok = builder.finish(b.program, b.error);
    return b;
}

// Compares the finished box axis by axis so a failure names the axis; the default tolerance suits
// exact cases, and rotated frames pass a looser one.
void expectBox(const SdnaProgram& p, Vec3 min, Vec3 max, float tolerance = 1e-6f)
{
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(p.boundsMin[axis], min[axis], tolerance) << "axis " << axis;
        EXPECT_NEAR(p.boundsMax[axis], max[axis], tolerance) << "axis " << axis;
    }
}

// Each primitive's parameter layout is pinned here, e.g. capsule as end a, end b, radius and
// tapered capsule as a, ra, b, rb; the box is centre ± extent, so the box primitive {0,1,0} with
// half extents {1,2,3} and rounding 0.5 spans y from 1-2-0.5 = -1.5 to 1+2+0.5 = 3.5.
TEST(SdnaBuilder, EachPrimitiveHasItsBoxAndRecord)
{
    struct Case {
        const char* name;
        void (*build)(SdnaBuilder&);
        SdnaInstruction expected;
        Vec3 min, max;
    };
    auto record = [](SdnaOp op, std::array<float, 8> p, std::uint16_t material) {
        SdnaInstruction in;
        in.op = op;
        in.p = p;
        in.material = material;
        return in;
    };
    const Case cases[] = {
        {"sphere", [](SdnaBuilder& b) { b.sphere({1, 2, 3}, 0.5f, 1); }, record(SdnaOp::Sphere, {1, 2, 3, 0.5f}, 1),
         {0.5f, 1.5f, 2.5f}, {1.5f, 2.5f, 3.5f}},
        {"capsule", [](SdnaBuilder& b) { b.capsule({0, 0, 0}, {2, -1, 0}, 0.25f, 1); },
         record(SdnaOp::Capsule, {0, 0, 0, 2, -1, 0, 0.25f}, 1), {-0.25f, -1.25f, -0.25f}, {2.25f, 0.25f, 0.25f}},
        {"tapered capsule", [](SdnaBuilder& b) { b.taperedCapsule({0, 0, 0}, 1.0f, {1, 0, 0}, 0.1f, 1); },
         record(SdnaOp::TaperedCapsule, {0, 0, 0, 1, 1, 0, 0, 0.1f}, 1), {-1, -1, -1}, {1.1f, 1, 1}},
        {"ellipsoid", [](SdnaBuilder& b) { b.ellipsoid({1, 0, 0}, {0.5f, 1, 2}, 1); },
         record(SdnaOp::Ellipsoid, {1, 0, 0, 0.5f, 1, 2}, 1), {0.5f, -1, -2}, {1.5f, 1, 2}},
        {"box", [](SdnaBuilder& b) { b.box({0, 1, 0}, {1, 2, 3}, 0.5f, 1); },
         record(SdnaOp::Box, {0, 1, 0, 1, 2, 3, 0.5f}, 1), {-1.5f, -1.5f, -3.5f}, {1.5f, 3.5f, 3.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdnaBuilder builder;
        // Two materials are registered so that index 1, which every case passes, names a real
        // material.
        builder.material({});
        builder.material({});
        c.build(builder);
        // Checked before finish() because a successful finish empties the builder's program.
        ASSERT_EQ(builder.program().instructions.size(), 1u);
        const SdnaInstruction& got = builder.program().instructions[0];
        EXPECT_EQ(got.op, c.expected.op);
        EXPECT_EQ(got.material, c.expected.material);
        EXPECT_EQ(got.p, c.expected.p);
        // Outside a bone frame the reserved fields and the bone index must all stay zero.
        EXPECT_EQ(got.reserved1 | got.reserved8 | got.reserved12 | got.bone, 0u);
        const Built b = finish(builder);
        ASSERT_TRUE(b.ok) << b.error;
        expectBox(b.program, c.min, c.max);
    }
}

// Boxes of derived values: a smooth union grows by a quarter of the blend (0.12 / 4 = 0.03, so -1
// becomes -1.03), an unbounded plane drops out of an intersection, and subtraction keeps the left
// operand's box however large the right one is.
TEST(SdnaBuilder, CombinatorsMergeBoxes)
{
    struct Case {
        const char* name;
        void (*build)(SdnaBuilder&);
        Vec3 min, max;
    };
    const Case cases[] = {
        {"union", [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).sphere({3, 0, 0}, 1).combine(SdnaOp::Union); },
         {-1, -1, -1}, {4, 1, 1}},
        {"smooth union grows by blend / 4",
         [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).sphere({3, 0, 0}, 1).combine(SdnaOp::SmoothUnion, 0.12f); },
         {-1.03f, -1.03f, -1.03f}, {4.03f, 1.03f, 1.03f}},
        {"opcode byte 33 is the smooth union",
         [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).sphere({3, 0, 0}, 1).combine(std::uint8_t{33}, 0.12f); },
         {-1.03f, -1.03f, -1.03f}, {4.03f, 1.03f, 1.03f}},
        {"negative blend does not shrink",
         [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).sphere({3, 0, 0}, 1).combine(SdnaOp::SmoothUnion, -0.4f); },
         {-1, -1, -1}, {4, 1, 1}},
        {"intersect keeps a bounded left box",
         [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).sphere({3, 0, 0}, 1).combine(SdnaOp::Intersect); },
         {-1, -1, -1}, {1, 1, 1}},
        {"intersect of a plane takes the sphere",
         [](SdnaBuilder& b) { b.plane({0, 1, 0}, 0).sphere({3, 0, 0}, 1).combine(SdnaOp::Intersect); },
         {2, -1, -1}, {4, 1, 1}},
        {"intersect with a plane keeps the sphere",
         [](SdnaBuilder& b) { b.sphere({3, 0, 0}, 1).plane({0, 1, 0}, 0).combine(SdnaOp::Intersect); },
         {2, -1, -1}, {4, 1, 1}},
        {"subtract keeps the left box",
         [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).sphere({0, 0, 0}, 5).combine(SdnaOp::Subtract); },
         {-1, -1, -1}, {1, 1, 1}},
        {"subtract a plane", [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).plane({1, 0, 0}, 0).combine(SdnaOp::Subtract); },
         {-1, -1, -1}, {1, 1, 1}},
        {"offset grows", [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).offset(0.5f); }, {-1.5f, -1.5f, -1.5f},
         {1.5f, 1.5f, 1.5f}},
        {"negative offset shrinks", [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).offset(-0.25f); },
         {-0.75f, -0.75f, -0.75f}, {0.75f, 0.75f, 0.75f}},
        {"onion grows", [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).onion(0.1f); }, {-1.1f, -1.1f, -1.1f},
         {1.1f, 1.1f, 1.1f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdnaBuilder builder;
        c.build(builder);
        const Built b = finish(builder);
        ASSERT_TRUE(b.ok) << b.error;
        expectBox(b.program, c.min, c.max);
    }
}

// combine() appends even when the stack holds one operand, so the fault surfaces only at finish.
TEST(SdnaBuilder, CombineRecordsTheBlendAndAlwaysAppends)
{
    SdnaBuilder builder;
    builder.sphere({0, 0, 0}, 1).combine(SdnaOp::SmoothUnion, 0.3f);
    ASSERT_EQ(builder.program().instructions.size(), 2u);
    EXPECT_EQ(builder.program().instructions[1].op, SdnaOp::SmoothUnion);
    // The blend goes into p[0]; the other seven parameters stay zero.
    EXPECT_EQ(builder.program().instructions[1].p, (std::array<float, 8>{0.3f}));
    // The lone box survives, so the bounds step passes and the validator reports the fault.
    const Built b = finish(builder);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "sdna: instruction 1: combinator needs two operands");
}

// A frame's box is the child box carried to the parent: translation (5,0,0) and scale 2 turn the
// unit sphere's box into 5 ± 2 on x and ± 2 on the other axes.
TEST(SdnaBuilder, FramesMapTheBoxOut)
{
    SdnaBuilder scaled;
    SdnaBuilder::Transform t;
    t.translation = {5, 0, 0};
    t.scale = 2;
    scaled.pushTransform(t).sphere({0, 0, 0}, 1).pop();
    Built b = finish(scaled);
    ASSERT_TRUE(b.ok) << b.error;
    expectBox(b.program, {3, -2, -2}, {7, 2, 2});
    // The first record holds the frame in the Transform's order: identity rotation (0,0,0,1) with
    // w last, then translation (5,0,0), then scale 2.
    EXPECT_EQ(b.program.instructions[0].p, (std::array<float, 8>{0, 0, 0, 1, 5, 0, 0, 2}));

    // A quarter turn about z maps local +x to parent +y.
    SdnaBuilder turned;
    const float h = std::sqrt(0.5f);
    t = {};
    // The local box spans x 1..3, y -0.5..0.5 and z -0.25..0.25; the turn sends x to y and y to
    // -x, and the z shift of 1 gives z 0.75..1.25.
    t.rotation = {0, 0, h, h};
    t.translation = {0, 0, 1};
    turned.pushTransform(t).box({2, 0, 0}, {1, 0.5f, 0.25f}, 0).pop();
    b = finish(turned);
    ASSERT_TRUE(b.ok) << b.error;
    // The looser tolerance absorbs rounding in sqrt(0.5).
    expectBox(b.program, {-0.5f, 1, 0.75f}, {0.5f, 3, 1.25f}, 1e-5f);

    // A bone frame is the identity, grown by the bone margin.
    SdnaBuilder bone;
    bone.setBoneMargin(0.5f);
    bone.pushBone(7).sphere({0, 0, 0}, 1).pop();
    // boneCount is the highest bone index plus one, raised as soon as the bone is pushed.
    EXPECT_EQ(bone.program().boneCount, 8u);
    EXPECT_EQ(bone.program().instructions[0].bone, 7u);
    b = finish(bone);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.program.boneCount, 8u);
    expectBox(b.program, {-1.5f, -1.5f, -1.5f}, {1.5f, 1.5f, 1.5f});

    SdnaBuilder smaller;
    smaller.pushBone(7).pushBone(2);
    // A lower bone index never lowers the count.
    EXPECT_EQ(smaller.program().boneCount, 8u);
}

// Each axis takes min(a - ra, b - rb) and max(a + ra, b + rb), so with ends {0,0,0} r 0.25 and
// {2,0.5,0} r 1 the y range is min(-0.25, -0.5) = -0.5 to max(0.25, 1.5) = 1.5.
TEST(SdnaBuilder, SegmentBoundsIsTheBoxOfBothSpheres)
{
    struct Case {
        const char* name;
        Vec3 a;
        float ra;
        Vec3 b;
        float rb;
        Vec3 min;
        Vec3 max;
    };
    const Case cases[] = {
        // Each end decides the sides it reaches furthest on.
        {"larger first", {0, 0, 0}, 1.0f, {2, 0.5f, 0}, 0.25f, {-1, -1, -1}, {2.25f, 1, 1}},
        {"larger second", {0, 0, 0}, 0.25f, {2, 0.5f, 0}, 1.0f, {-0.25f, -0.5f, -1}, {3, 1.5f, 1}},
        {"ends swapped", {2, 0.5f, 0}, 0.25f, {0, 0, 0}, 1.0f, {-1, -1, -1}, {2.25f, 1, 1}},
        {"points", {1, -2, 3}, 0.0f, {-1, 2, 3}, 0.0f, {-1, -2, 3}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SdnaBox box = segmentBounds(c.a, c.ra, c.b, c.rb);
        // Two finite spheres always give a bounded box; exact equality holds since only sums and
        // differences are taken.
        EXPECT_FALSE(box.unbounded);
        EXPECT_EQ(box.min, c.min);
        EXPECT_EQ(box.max, c.max);
    }
}

// The transform and the material may also come as loose parts, and the error
// string by address.
TEST(SdnaBuilder, LoosePartsBuildTheSameProgram)
{
    const float h = std::sqrt(0.5f);
    SdnaBuilder::Transform t;
    t.rotation = {0, 0, h, h};
    t.translation = {5, 0, 1};
    t.scale = 2;
    SdnaBuilder whole;
    whole.material(SdnaMaterial{0.1f, 0.2f, 0.3f, 0.4f});
    whole.pushTransform(t).box({1, 0, 0}, {1, 0.5f, 0.25f}, 0).pop();
    const Built expected = finish(whole);
    ASSERT_TRUE(expected.ok) << expected.error;

    SdnaBuilder parts;
    const std::array<float, 4> rgba{0.1f, 0.2f, 0.3f, 0.4f};
    // The array overload returns the new material's index like the SdnaMaterial one.
    EXPECT_EQ(parts.material(rgba), 0u);
    parts.pushTransform({0, 0, h, h}, {5, 0, 1}, 2).box({1, 0, 0}, {1, 0.5f, 0.25f}, 0).pop();
    SdnaProgram program;
    std::string error = "untouched";
    // With the pointer overload a successful finish leaves the string as it was.
    ASSERT_TRUE(parts.finish(program, &error)) << error;
    EXPECT_EQ(error, "untouched");
    ASSERT_EQ(program.instructions.size(), expected.program.instructions.size());
    EXPECT_EQ(program.instructions[0].p, expected.program.instructions[0].p);
    ASSERT_EQ(program.materials.size(), 1u);
    EXPECT_EQ(program.materials[0].blue, 0.3f);
    EXPECT_EQ(program.materials[0].roughness, 0.4f);
    EXPECT_EQ(program.boundsMin, expected.program.boundsMin);
    EXPECT_EQ(program.boundsMax, expected.program.boundsMax);

    // The successful finish above emptied the builder, so this plane is the whole program and has
    // no bounds.
    parts.plane({0, 1, 0}, 0);
    EXPECT_FALSE(parts.finish(program, &error));
    EXPECT_EQ(error, "program is unbounded (plane): call bounds()");
}

// Each case is a separate fresh builder, so each message is the first fault finish() meets for
// that program alone.
TEST(SdnaBuilder, FinishMessages)
{
    struct Case {
        const char* name;
        void (*build)(SdnaBuilder&);
        const char* message;
    };
    const Case cases[] = {
        {"plane without bounds", [](SdnaBuilder& b) { b.plane({0, 1, 0}, 0); },
         "program is unbounded (plane): call bounds()"},
        {"two values", [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).sphere({1, 0, 0}, 1); },
         "program does not reduce to one value"},
        {"nothing appended", [](SdnaBuilder&) {}, "program does not reduce to one value"},
        {"negative radius", [](SdnaBuilder& b) { b.sphere({0, 0, 0}, -1); },
         "sdna: instruction 0: negative radius"},
        {"unclosed frame", [](SdnaBuilder& b) { b.pushTransform({}).sphere({0, 0, 0}, 1); },
         "sdna: unclosed frame"},
    };
    for (const Case& c : cases) {
        SdnaBuilder builder;
        c.build(builder);
        const Built b = finish(builder);
        EXPECT_FALSE(b.ok) << c.name;
        EXPECT_EQ(b.error, c.message) << c.name;
    }
}

// Material indices are 16-bit: the 65536th material still gets its own
// index, 65535; a 65537th would get 0, the first one's, and a primitive
// given it would wear the wrong material, so finish refuses the program.
TEST(SdnaBuilder, MaterialsPastSixteenBitIndicesAreRefused)
{
    // 65536 is the largest count whose indices 0..65535 all fit in a uint16_t; the loop stores i
    // as red so the last material's identity can be read back.
    for (const std::size_t count : {std::size_t(65536), std::size_t(65537)}) {
        SdnaBuilder builder;
        std::uint16_t last = 0;
        for (std::size_t i = 0; i < count; ++i)
            last = builder.material(SdnaMaterial{float(i), 0.5f, 0.5f, 0.5f});
        builder.sphere({0, 0, 0}, 1, last);
        const Built b = finish(builder);
        if (count == 65536) {
            ASSERT_TRUE(b.ok) << b.error;
            EXPECT_EQ(last, 65535);
            // 65535 is exactly representable in a float, so exact comparison is sound.
            EXPECT_EQ(b.program.materials[last].red, 65535.0f);
        } else {
            EXPECT_FALSE(b.ok);
            EXPECT_EQ(b.error, "program has more materials than a 16-bit index can name");
        }
    }
}

// A failed finish leaves instructions in place, so calls made afterwards complete the same
// program.
TEST(SdnaBuilder, FailedFinishKeepsTheProgramSoTheCallerCanComplete)
{
    SdnaBuilder builder;
    builder.plane({0, 1, 0}, 0);
    Built b = finish(builder);
    EXPECT_FALSE(b.ok);
    EXPECT_EQ(b.error, "program is unbounded (plane): call bounds()");
    ASSERT_EQ(builder.program().instructions.size(), 1u);

    // Explicit bounds supply the box that the plane cannot.
    builder.bounds({-1, -2, -3}, {1, 2, 3});
    b = finish(builder);
    ASSERT_TRUE(b.ok) << b.error;
    ASSERT_EQ(b.program.instructions.size(), 1u);
    EXPECT_EQ(b.program.instructions[0].op, SdnaOp::Plane);
    // The plane named material 0, and finish supplied the default since none was given.
    EXPECT_EQ(b.program.materials.size(), 1u);
    expectBox(b.program, {-1, -2, -3}, {1, 2, 3});

    // A successful finish starts over.
    EXPECT_TRUE(builder.program().instructions.empty());
    builder.sphere({0, 0, 0}, 1);
    b = finish(builder);
    ASSERT_TRUE(b.ok) << b.error;
    expectBox(b.program, {-1, -1, -1}, {1, 1, 1});

    // Two values fail; combining them afterwards completes the program.
    builder.sphere({0, 0, 0}, 1).sphere({1, 0, 0}, 1);
    b = finish(builder);
    EXPECT_FALSE(b.ok);
    builder.combine(SdnaOp::Union);
    b = finish(builder);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.program.instructions.size(), 3u);
    // The union of spheres at x 0 and x 1, each radius 1, spans x -1..2.
    expectBox(b.program, {-1, -1, -1}, {2, 1, 1});
}

// The default material is read back by its red 0.8 and roughness 0.6.
TEST(SdnaBuilder, FinishAddsTheDefaultMaterialOnlyWhenNoneWasGiven)
{
    SdnaBuilder builder;
    builder.sphere({0, 0, 0}, 1);
    Built b = finish(builder);
    ASSERT_TRUE(b.ok) << b.error;
    ASSERT_EQ(b.program.materials.size(), 1u);
    EXPECT_EQ(b.program.materials[0].red, 0.8f);
    EXPECT_EQ(b.program.materials[0].roughness, 0.6f);

    // After the earlier successful finish, indices count from 0 again.
    EXPECT_EQ(builder.material({0.1f, 0.2f, 0.3f, 0.4f}), 0u);
    EXPECT_EQ(builder.material({0.5f, 0.6f, 0.7f, 0.8f}), 1u);
    builder.sphere({0, 0, 0}, 1, 1);
    b = finish(builder);
    ASSERT_TRUE(b.ok) << b.error;
    ASSERT_EQ(b.program.materials.size(), 2u);
    EXPECT_EQ(b.program.materials[1].blue, 0.7f);
}

// A failed finish leaves no material and no bounds of its own behind: the
// first material added afterwards is material 0, the one the primitives
// already name, and the program finished then holds it alone.
TEST(SdnaBuilder, FailedFinishAddsNothingToTheProgram)
{
    struct Case {
        const char* name;
        void (*build)(SdnaBuilder&);
        void (*complete)(SdnaBuilder&);
    };
    const Case cases[] = {
        {"plane without bounds", [](SdnaBuilder& b) { b.plane({0, 1, 0}, 0); },
         [](SdnaBuilder& b) { b.bounds({-1, -1, -1}, {1, 1, 1}); }},
        {"two values", [](SdnaBuilder& b) { b.sphere({0, 0, 0}, 1).sphere({1, 0, 0}, 1); },
         [](SdnaBuilder& b) { b.combine(SdnaOp::Union); }},
        {"unclosed frame, explicit bounds",
         [](SdnaBuilder& b) { b.bounds({-2, -2, -2}, {2, 2, 2}).pushTransform({}).sphere({0, 0, 0}, 1); },
         [](SdnaBuilder& b) { b.pop(); }},
    };
    // A default-constructed program gives the bounds an untouched builder starts from.
    const SdnaProgram fresh;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SdnaBuilder builder;
        c.build(builder);
        Built b = finish(builder);
        ASSERT_FALSE(b.ok);
        EXPECT_TRUE(builder.program().materials.empty());
        EXPECT_EQ(builder.program().boundsMin, fresh.boundsMin);
        EXPECT_EQ(builder.program().boundsMax, fresh.boundsMax);

        // Index 0 proves the failed finish registered no default material.
        EXPECT_EQ(builder.material({1.0f, 0.0f, 0.0f, 0.5f}), 0u);
        c.complete(builder);
        b = finish(builder);
        ASSERT_TRUE(b.ok) << b.error;
        ASSERT_EQ(b.program.materials.size(), 1u);
        EXPECT_EQ(b.program.materials[0].red, 1.0f);
    }
}

// The successful finish must drop explicit bounds, bone count and materials alike.
TEST(SdnaBuilder, SuccessfulFinishStartsOver)
{
    SdnaBuilder builder;
    // A program with explicit bounds, a bone and its own material...
    builder.material({0.1f, 0.2f, 0.3f, 0.4f});
    builder.pushBone(3).sphere({0, 0, 0}, 1).pop().bounds({-9, -9, -9}, {9, 9, 9});
    Built b = finish(builder);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.program.boneCount, 4u);
    EXPECT_TRUE(builder.program().instructions.empty());
    EXPECT_TRUE(builder.program().materials.empty());
    // An infinite minimum shows the box is back to its empty start, not the ±9 given before.
    EXPECT_TRUE(std::isinf(builder.program().boundsMin[0]));
    // ...leaves nothing behind: the next program gets its own box, bone
    // count and default material.
    builder.sphere({1, 0, 0}, 1);
    b = finish(builder);
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(b.program.boneCount, 0u);
    EXPECT_EQ(b.program.instructions.size(), 1u);
    ASSERT_EQ(b.program.materials.size(), 1u);
    EXPECT_EQ(b.program.materials[0].red, 0.8f);
    expectBox(b.program, {0, -1, -1}, {2, 1, 1});
    // The explicit ±9 box from the first program must not leak into this one; subtraction keeps
    // the radius-2 sphere's box.
    builder.sphere({0, 0, 0}, 2).sphere({0, 0, 0}, 1).combine(SdnaOp::Subtract);
    b = finish(builder);
    ASSERT_TRUE(b.ok) << b.error;
    expectBox(b.program, {-2, -2, -2}, {2, 2, 2});
}

// Smallest distance found on the surface of the program's box grown by margin.
float smallestDistanceAroundBounds(const SdnaProgram& p, float margin, int steps)
{
    // For each axis, samples (steps + 1)² points on both faces across it, on the box grown by
    // margin, six faces in all; a positive minimum means every sample lies outside the solid.
    float smallest = INFINITY;
    for (int axis = 0; axis < 3; ++axis) {
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        for (int side = 0; side < 2; ++side) {
            for (int i = 0; i <= steps; ++i) {
                for (int j = 0; j <= steps; ++j) {
                    std::array<float, 3> x;
                    x[axis] = side ? p.boundsMax[axis] + margin : p.boundsMin[axis] - margin;
                    // The sample runs from boundsMin - margin at i = 0 to boundsMax + margin at i
                    // = steps.
                    x[u] = p.boundsMin[u] - margin + (p.boundsMax[u] - p.boundsMin[u] + 2 * margin) * i / steps;
                    x[v] = p.boundsMin[v] - margin + (p.boundsMax[v] - p.boundsMin[v] + 2 * margin) * j / steps;
                    smallest = std::min(smallest, evaluateProgram(p, x).distance);
                }
            }
        }
    }
    return smallest;
}

TEST(SdnaBuilder, RandomProgramsLieInsideTheirBounds)
{
    // A fixed seed makes the 60 programs the same on every run.
    std::mt19937 rng(104);
    // blend may be negative, covering both the negative-blend box rule and shrinking offsets.
    std::uniform_real_distribution<float> coord(-1.0f, 1.0f), size(0.05f, 0.6f), blend(-0.3f, 0.5f);
    for (int n = 0; n < 60; ++n) {
        SdnaBuilder b;
        // Returns whether it made an ellipsoid: its value only bounds the
        // distance from below (scaled by the smallest radius), so an offset
        // or onion of it reaches past the grown box along its long axes.
        auto primitive = [&] {
            const unsigned kind = rng() % 5;
            switch (kind) {
            case 0: b.sphere({coord(rng), coord(rng), coord(rng)}, size(rng)); break;
            case 1: b.capsule({coord(rng), coord(rng), coord(rng)}, {coord(rng), coord(rng), coord(rng)}, size(rng)); break;
            case 2: b.taperedCapsule({coord(rng), coord(rng), coord(rng)}, size(rng), {coord(rng), coord(rng), coord(rng)}, size(rng)); break;
            case 3: b.ellipsoid({coord(rng), coord(rng), coord(rng)}, {size(rng), size(rng), size(rng)}); break;
            default: b.box({coord(rng), coord(rng), coord(rng)}, {size(rng), size(rng), size(rng)}, 0.1f * size(rng)); break;
            }
            return kind == 3;
        };
        // Between one and five parts, each folded into the running value below so the stack
        // reduces to one.
        const int parts = 1 + static_cast<int>(rng() % 5);
        for (int i = 0; i < parts; ++i) {
            const bool framed = rng() % 2;
            if (framed) {
                // Adding 1.5 to w keeps it at least 0.5, so the length is never zero before
                // normalising.
                std::array<float, 4> q{coord(rng), coord(rng), coord(rng), coord(rng) + 1.5f};
                const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
                for (float& c : q)
                    c /= length;
                // Scale is drawn from 0.55..1.1, so frames both shrink and grow their contents.
                b.pushTransform({q, {coord(rng), coord(rng), coord(rng)}, 0.5f + size(rng)});
            }
            bool ellipsoid = primitive();
            if (rng() % 2) {
                ellipsoid |= primitive();
                // Pairing a second primitive exercises both union boxes before any frame or later
                // combinator is applied.
                b.combine(rng() % 2 ? SdnaOp::SmoothUnion : SdnaOp::Union, blend(rng));
            }
            if (!ellipsoid && rng() % 4 == 0)
                b.onion(0.05f);
            if (!ellipsoid && rng() % 4 == 0)
                b.offset(0.5f * blend(rng));
            if (framed)
                b.pop();
            if (i > 0)
                b.combine(static_cast<SdnaOp>(32 + rng() % 4), blend(rng));
        }
        const Built built = finish(b);
        ASSERT_TRUE(built.ok) << built.error;
        // The 1e-3 margin keeps sample points just off a face the solid may touch.
        EXPECT_GT(smallestDistanceAroundBounds(built.program, 1e-3f, 24), 0.0f) << "program " << n;
    }
}

// A frame quaternion need only be unit length within the validator's
// tolerance, and such a frame moves points with a map that is not a rotation:
// the box of the forward-rotated corners would cut the solid off where that
// map shrinks it, so the frame's box must still hold everything it encloses.
TEST(SdnaBuilder, OffUnitFrameQuaternionsStillHoldTheSolid)
{
    struct Case {
        const char* name;
        std::array<float, 4> unitRotation;
    };
    const float half = std::sqrt(0.5f);
    // s·(1,2,3) with w = cos(1.1) is a unit quaternion: a turn of 2.2 radians about the axis
    // (1,2,3)/√14.
    const float s = std::sin(1.1f) / std::sqrt(14.0f);
    const Case turns[] = {
        {"half turn about z", {0, 0, 1, 0}},
        {"quarter turn about z", {0, 0, half, half}},
        {"turn about a skew axis", {s, 2 * s, 3 * s, std::cos(1.1f)}},
    };
    for (const Case& c : turns) {
        // Squared lengths from 0.9981 to 1.0019 all must pass finish, so the validator's tolerance
        // covers that spread on either side of 1.
        for (const double squaredLength : {0.9981, 0.9985, 1.0, 1.0015, 1.0019}) {
            SCOPED_TRACE(std::string(c.name) + ", squared length " + std::to_string(squaredLength));
            // Scaling every component by k multiplies the squared length by k², giving exactly the
            // listed value up to float rounding.
            const float k = static_cast<float>(std::sqrt(squaredLength));
            const std::array<float, 4> q{c.unitRotation[0] * k, c.unitRotation[1] * k, c.unitRotation[2] * k,
                                         c.unitRotation[3] * k};
            SdnaBuilder b;
            b.pushTransform(q, {0.3f, -0.2f, 0.1f}, 1.5f).box({0.6f, -0.3f, 0.2f}, {0.5f, 0.25f, 0.4f}, 0.05f).pop();
            const Built built = finish(b);
            ASSERT_TRUE(built.ok) << built.error;
            // A finer grid and margin than the random test catch the thin slice an off-unit map
            // could push past the box.
            EXPECT_GT(smallestDistanceAroundBounds(built.program, 1e-4f, 40), 0.0f);
        }
    }
}

} // namespace
} // namespace qlmr
