/*
 * Tests the brick cache of an SDNA distance program: half-precision rounding, pose and build
 * refusals, grid, budget and evaluation limits, the stored samples against an exact
 * double-precision field, and ray tracing through the cache against the exact tracer. buildBricks
 * fills a Bricks value with a grid of blocks of 8 x 8 x 8 cells, each entry holding a brick of
 * half-precision samples, a far value or an unbuilt marker. sampleBricks and traceBricksLocal then
 * read that cache. The BrickField fixture builds one cache per program once for the whole suite
 * and shares it across its parameterised tests, which only read it. Several tests build into a
 * target twice, to see that a refused build leaves the earlier contents in place.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sdna/brick_tracer.h"
#include "sdna/bricks.h"
#include "sdna/critter.h"
#include "sdna/evaluator.h"
#include "sdna/tracer.h"
#include "sdna_test_programs.h"
#include "support/limited_run.h"

namespace qlmr {
namespace {

using test::instr;
using test::makeProgram;
using test::sphere;

// Positive float infinity. Its negation is what sampling returns where the cache knows nothing,
// and what NaN must round down to.
constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// Half precision

// Every finite binary16 value, decoded from its definition, in ascending order.
std::vector<double> allFiniteHalves() {
    // e runs over 0..30, because exponent 31 is infinity and NaN, and m over 0..1023. Zero is
    // pushed only once, so the list holds 31 * 1024 * 2 - 1 = 63487 values.
    std::vector<double> values;
    for (int e = 0; e < 31; ++e) {
        for (int m = 0; m < 1024; ++m) {
            // Subnormals are m * 2^-24, and normals put the implicit bit back as 1024 + m. For
            // example e = 15, m = 0 gives 1024 * 2^-10 = 1, and e = 30, m = 1023 gives 2047 * 2^5
            // = 65504, the largest half.
            const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
            values.push_back(v);
            if (v != 0.0) values.push_back(-v);
        }
    }
    // Sorted so that upper_bound in the rounding test finds the largest half at or below a value.
    std::sort(values.begin(), values.end());
    return values;
}

TEST(BrickHalf, RoundsTowardsMinusInfinityAgainstATableOfEveryHalf) {
    const std::vector<double> halves = allFiniteHalves();
    // Reference rounding: the largest finite half not above v. Above 65504 the answer is 65504
    // itself, not infinity, and below -65504 no finite half qualifies, so it is -infinity. For v =
    // 0x1p-25 upper_bound lands just past 0, giving 0; for v = -0x1p-25 it gives -0x1p-24.
    auto expected = [&](double v) -> double {
        if (v > 65504.0) return 65504.0;
        auto it = std::upper_bound(halves.begin(), halves.end(), v);
        if (it == halves.begin()) return -std::numeric_limits<double>::infinity();
        return *(it - 1);
    };
    // Fixed seed so that a failing value reproduces.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    // Exponents -30..17 on a mantissa in (-1, 1) reach below the smallest subnormal 2^-24 and
    // above 65504, so both ends of the range are exercised.
    std::uniform_int_distribution<int> exponent(-30, 17);
    // Hand-picked edges: the extremes plus or minus 65504 and values just past them, the smallest
    // subnormal and half of it, the smallest normal 0x1p-14 and a value just under it, and doubles
    // far outside the half range.
    std::vector<double> cases = {0.0, 1.0, -1.0, 65504.0, -65504.0, 65505.0, -65504.5, 70000.0,
                                 -70000.0, 0x1p-24, -0x1p-24, 0x1p-25, -0x1p-25, 0x1p-14,
                                 -0x1p-14, 0x1.ffcp-15, 1e300, -1e300};
    for (int i = 0; i < 20000; ++i) cases.push_back(std::ldexp(mantissa(rng), exponent(rng)));
    // Every half itself and its neighbours in double.
    for (double h : halves) {
        cases.push_back(h);
        // nextafter towards plus or minus 1e9 gives the adjacent doubles above and below h, so
        // each half is approached from both sides of its exact value.
        cases.push_back(std::nextafter(h, 1e9));
        cases.push_back(std::nextafter(h, -1e9));
    }
    for (double v : cases) {
        // Comparing decoded values rather than bit patterns lets +0 and -0 both pass where 0 is
        // expected.
        const double got = halfBitsToFloat(halfRoundedDown(v));
        ASSERT_EQ(got, expected(v)) << "v = " << v;
    }
    // NaN has no value to round, and the test requires it to come out as -infinity.
    EXPECT_EQ(halfBitsToFloat(halfRoundedDown(std::nan(""))), -kInf);
}

TEST(BrickHalf, DecodesEveryBitPattern) {
    // All 65536 patterns: sign in bit 15, five exponent bits in 10..14, ten mantissa bits below.
    for (std::uint32_t bits = 0; bits < 0x10000; ++bits) {
        const int e = (bits >> 10) & 31;
        const int m = bits & 1023;
        const float got = halfBitsToFloat(static_cast<std::uint16_t>(bits));
        // Exponent 31 is infinity with a zero mantissa and NaN otherwise, so these patterns have
        // no magnitude to compare.
        if (e == 31) {
            if (m == 0) {
                ASSERT_EQ(got, (bits & 0x8000) ? -kInf : kInf);
            } else {
                ASSERT_TRUE(std::isnan(got));
            }
            continue;
        }
        const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
        ASSERT_EQ(got, (bits & 0x8000) ? -magnitude : magnitude) << bits;
        // Checks that each finite value encodes back to its own pattern. Zeros are skipped because
        // -0 and +0 compare equal, so the pattern chosen for zero is not pinned down.
        if (got != 0.0f) {
            ASSERT_EQ(halfRoundedDown(got), bits);
        }
    }
}

// ---------------------------------------------------------------------------
// Pose and build refusals

TEST(BrickPose, ValidatesQuaternionScaleAndPosition) {
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        BonePose pose;
        bool valid;
    };
    // Starts from a default BonePose, which the cases treat as the identity, and applies one
    // change to it.
    auto with = [](auto change) {
        BonePose p;
        change(p);
        return p;
    };
    // The quaternion tolerance is on squared length: 1.0019 and 0.9981 pass but 1.0021 does not,
    // so the limit lies between a deviation of 0.0019 and 0.0021. Scale must be finite and
    // positive, and position must be finite.
    const Case cases[] = {
        {"identity", BonePose{}, true},
        {"slightly long quaternion", with([](BonePose& p) { p.rotation = {0, 0, 0, std::sqrt(1.0019f)}; }), true},
        {"slightly short quaternion", with([](BonePose& p) { p.rotation = {0, 0, 0, std::sqrt(0.9981f)}; }), true},
        {"quaternion just past the tolerance", with([](BonePose& p) { p.rotation = {0, 0, 0, std::sqrt(1.0021f)}; }),
         false},
        {"long quaternion", with([](BonePose& p) { p.rotation = {0, 0, 0, std::sqrt(1.01f)}; }), false},
        {"short quaternion", with([](BonePose& p) { p.rotation = {0, 0, 0, std::sqrt(0.99f)}; }), false},
        {"NaN quaternion", with([&](BonePose& p) { p.rotation[1] = nan; }), false},
        {"infinite quaternion", with([](BonePose& p) { p.rotation[0] = kInf; }), false},
        {"NaN scale", with([&](BonePose& p) { p.scale = nan; }), false},
        {"zero scale", with([](BonePose& p) { p.scale = 0.0f; }), false},
        {"negative scale", with([](BonePose& p) { p.scale = -1.0f; }), false},
        {"infinite scale", with([](BonePose& p) { p.scale = kInf; }), false},
        {"NaN position", with([&](BonePose& p) { p.position[2] = nan; }), false},
        {"infinite position", with([](BonePose& p) { p.position[0] = -kInf; }), false},
    };
    // An empty pose list is valid.
    EXPECT_TRUE(validatePose({}));
    for (const Case& c : cases) {
        // Each tested pose sits second, after an identity pose, so the check must cover entries
        // past the first.
        EXPECT_EQ(validatePose({BonePose{}, c.pose}), c.valid) << c.name;
    }
}

// A radius-0.5 sphere at the origin. The tests treat its box as [-1, 1] on each axis: a ray from z
// = -3 along +z enters it at t = 2 and meets the sphere at t = 2.5.
SdnaProgram unitSphere() { return makeProgram({sphere(0, 0, 0, 0.5f, 1)}, 2, 1.0f); }

// The test's own count of the budget bytes taken by the copied program and pose list. Other tests
// add 8 bytes per grid entry and 1032 per brick, and expect memoryBytes() to equal such totals
// exactly.
std::uint64_t sourceBytes(const SdnaProgram& p, std::size_t poses) {
    return 48 * p.instructions.size() + 16 * p.materials.size() + 32 * poses + 216;
}

TEST(BrickBuild, RefusalsLeaveTheTargetUntouched) {
    const SdnaProgram good = unitSphere();
    SdnaProgram badBounds = good;
    badBounds.boundsMax[0] = kInf;
    BonePose zeroScale;
    zeroScale.scale = 0.0f;
    const std::vector<BonePose> onePose(1);
    struct Case {
        const char* name;
        const SdnaProgram* program;
        std::vector<BonePose> pose;
        float cellSize;
        std::uint64_t budget;
        const char* message;
    };
    // The cases fix the order of the checks. The program's bounds are refused first, then the
    // pose: the second case has both a zero-scale pose and a NaN cell, and expects the pose
    // message. The cell size is checked last. 3e38 is finite, but eight cells of it overflow
    // float, so it is refused like infinity. The budget case is one byte short of the program plus
    // one pose.
    const Case cases[] = {
        {"program", &badBounds, {}, 0.1f, 1u << 20, "sdna: bounds are not a finite box"},
        {"pose before cell size", &good, {zeroScale}, std::nanf(""), 1u << 20, "bricks: invalid pose"},
        {"zero cell", &good, {}, 0.0f, 1u << 20, "bricks: invalid cell size"},
        {"negative cell", &good, {}, -0.1f, 1u << 20, "bricks: invalid cell size"},
        {"NaN cell", &good, {}, std::nanf(""), 1u << 20, "bricks: invalid cell size"},
        {"infinite cell", &good, {}, kInf, 1u << 20, "bricks: invalid cell size"},
        {"eight cells overflow", &good, {}, 3e38f, 1u << 20, "bricks: invalid cell size"},
        {"budget", &good, onePose, 0.1f, sourceBytes(good, 1) - 1,
         "bricks: budget cannot hold source program and pose"},
    };
    for (const Case& c : cases) {
        // A fresh good build with cell 0.25 each round, so any change made by the refused build
        // would show.
        Bricks target;
        std::string first;
        ASSERT_TRUE(buildBricks(good, {}, BrickBuildParams{0.25f, 1u << 20, 1u << 20}, target, first));
        const std::uint32_t bricksBefore = static_cast<std::uint32_t>(target.bricks.size());
        const auto gridBefore = target.gridSize;
        // Seeded with text so the test sees the error overwritten, not merely left empty.
        std::string error = "stale";
        // Only the cell size and budget are set; the other fields keep their defaults.
        BrickBuildParams params;
        params.cellSize = c.cellSize;
        params.byteBudget = c.budget;
        EXPECT_FALSE(buildBricks(*c.program, c.pose, params, target, error)) << c.name;
        EXPECT_EQ(error, c.message) << c.name;
        EXPECT_EQ(target.cellSize, 0.25f) << c.name;
        EXPECT_EQ(target.gridSize, gridBefore) << c.name;
        EXPECT_EQ(target.bricks.size(), bricksBefore) << c.name;
    }
}

TEST(BrickBuild, BudgetOfExactlyTheSourceGivesUpTheGrid) {
    const SdnaProgram program = unitSphere();
    const std::vector<BonePose> pose(2);
    Bricks bricks;
    std::string error = "stale";
    // A budget that holds the program and two poses and nothing more. The build still succeeds,
    // but with no grid; the no-grid trace tests show that tracing then runs the exact program from
    // the box entry.
    BrickBuildParams params{0.05f, sourceBytes(program, 2), 1u << 24};
    ASSERT_TRUE(buildBricks(program, pose, params, bricks, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(bricks.stats.gridGivenUp);
    EXPECT_EQ(bricks.gridSize, (std::array<std::uint32_t, 3>{0, 0, 0}));
    EXPECT_TRUE(bricks.grid.empty());
    EXPECT_TRUE(bricks.bricks.empty());
    // Nothing beyond the source is charged, so memoryBytes() equals the budget to the byte.
    EXPECT_EQ(bricks.memoryBytes(), params.byteBudget);
    EXPECT_EQ(bricks.pose.size(), 2u);
    EXPECT_EQ(bricks.program.instructions.size(), 1u);

    // Room for the grid but not for one brick gives it up too.
    params.byteBudget = sourceBytes(program, 2) + 8 * 125 + 1031;
    ASSERT_TRUE(buildBricks(program, pose, BrickBuildParams{0.05f, params.byteBudget, 1u << 24}, bricks, error));
    EXPECT_TRUE(bricks.stats.gridGivenUp);
    params.byteBudget += 1;
    // One more byte: exactly one brick fits, and the memory used is exactly the budget.
    ASSERT_TRUE(buildBricks(program, pose, BrickBuildParams{0.05f, params.byteBudget, 1u << 24}, bricks, error));
    EXPECT_FALSE(bricks.stats.gridGivenUp);
    EXPECT_EQ(bricks.gridSize, (std::array<std::uint32_t, 3>{5, 5, 5}));
    EXPECT_EQ(bricks.bricks.size(), 1u);
    EXPECT_EQ(bricks.memoryBytes(), params.byteBudget);
}

// The first build fails on the vector allocation, not on the budget, which is the largest uint64.
// The target must keep its earlier cell of 0.25 and its grid size.
TEST(BrickBuild, AllocationFailureIsReported) {
    // A grid of 2^40 * (2^21 - 1) entries fits a budget of 2^64 - 1 bytes
    // but no vector can hold it.
    SdnaProgram huge = makeProgram({sphere(0, 0, 0, 0.5f)}, 1, 1.0f);
    // A z extent of 4 - 2^-19 over blocks of edge 8 * 2^-22 = 2^-19 gives 2^21 - 1 blocks. x and
    // y, of edge 2, give 2^20 each.
    huge.boundsMin[2] = -2.0f;
    huge.boundsMax[2] = 2.0f - 0x1p-19f;
    Bricks target;
    std::string error;
    ASSERT_TRUE(buildBricks(unitSphere(), {}, BrickBuildParams{0.25f, 1u << 20, 1u << 20}, target, error));
    const auto before = target.gridSize;
    const BrickBuildParams params{0x1p-22f, ~0ull, 1u << 20};
    EXPECT_FALSE(buildBricks(huge, {}, params, target, error));
    EXPECT_EQ(error, "bricks: allocation failed");
    EXPECT_EQ(target.gridSize, before);
    EXPECT_EQ(target.cellSize, 0.25f);

    // 2^42 entries (32 TiB): operator new itself fails where the kernel
    // refuses obvious overcommits.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's operator new ends the process instead of throwing std::bad_alloc";
#endif
    // On Linux, overcommit mode 1 grants every allocation, so the failure cannot be provoked. An
    // unreadable file is treated the same way.
    std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
    int mode = 1;
    if (!(overcommit >> mode) || mode == 1) GTEST_SKIP() << "the kernel grants any allocation";
    error.clear();
    // Cell 2^-16 gives blocks of edge 2^-13, and 2^14 per axis over a box of edge 2: 2^42 entries.
    EXPECT_FALSE(buildBricks(unitSphere(), {}, BrickBuildParams{0x1p-16f, ~0ull, 1u << 20}, target, error));
    EXPECT_EQ(error, "bricks: allocation failed");
    EXPECT_EQ(target.cellSize, 0.25f);
}

TEST(BrickBuild, GridShapeAndEvaluationLimit) {
    const SdnaProgram program = unitSphere();  // box 2 x 2 x 2
    Bricks bricks;
    std::string error;
    // A cell larger than the box: one block.
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{5.0f, 1u << 20, 1u << 20}, bricks, error));
    EXPECT_EQ(bricks.gridSize, (std::array<std::uint32_t, 3>{1, 1, 1}));
    EXPECT_EQ(bricks.grid.size(), 1u);
    // One block of 8 x 8 x 8 cells costs 512 evaluations.
    EXPECT_EQ(bricks.stats.evaluations, 512u);
    // Box edge 2 over block edge 8 * 0.06 = 4.17 blocks: 5 per axis.
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.06f, 1u << 24, 511}, bricks, error));
    EXPECT_EQ(bricks.gridSize, (std::array<std::uint32_t, 3>{5, 5, 5}));
    EXPECT_EQ(bricks.stats.evaluations, 0u);
    EXPECT_EQ(bricks.stats.unbuiltBlocks, 125u);
    for (const BrickGridEntry& e : bricks.grid) {
        EXPECT_EQ(e.index, kBrickNotBuilt);
        // An unbuilt block reads as -infinity: nothing known.
        EXPECT_EQ(e.value, -kInf);
    }
    // Ten blocks' worth of evaluations: the first ten in grid order are visited.
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.06f, 1u << 24, 512 * 10 + 100}, bricks, error));
    EXPECT_EQ(bricks.stats.evaluations, 5120u);
    EXPECT_EQ(bricks.stats.unbuiltBlocks, 115u);
    for (std::size_t i = 0; i < bricks.grid.size(); ++i) {
        // Built here means brick or far, that is, any index other than kBrickNotBuilt.
        EXPECT_EQ(bricks.grid[i].index == kBrickNotBuilt, i >= 10) << i;
    }
}

TEST(BrickBuild, LipschitzBoundFollowsFrameStretch) {
    // A quaternion of squared length 1.001 (allowed by the validator) stretches
    // distances by that much; a bone's pose does the same.
    const float w = std::sqrt(1.001f);
    const SdnaProgram rigid = makeProgram(
        {test::pushTransform({0, 0, 0, w}, 0, 0, 0, 2.0f), sphere(0, 0, 0, 0.2f), instr(SdnaOp::Pop)}, 1, 1.0f);
    Bricks bricks;
    std::string error;
    ASSERT_TRUE(buildBricks(rigid, {}, BrickBuildParams{0.1f, 1u << 22, 1u << 20}, bricks, error)) << error;
    // The expected bound uses only the squared quaternion length q2, about 1.001: |1 - q2| + q2 is
    // about 1.002, times the factor 1.0000008 that is also the floor checked for the identity pose
    // below. The test expects no term from the transform's scale of 2.
    const double q2 = static_cast<double>(w) * w;
    const double stretch = (std::fabs(1.0 - q2) + q2) * 1.0000008;
    EXPECT_GE(bricks.lipschitz, stretch);
    EXPECT_LE(bricks.lipschitz, stretch * (1 + 1e-7));

    const SdnaProgram boned = makeProgram({test::pushBone(1), sphere(0, 0, 0, 0.2f), instr(SdnaOp::Pop)}, 1, 1.0f);
    std::vector<BonePose> pose(2);
    // Squared length 1.0015 on bone 1, inside the validator's tolerance.
    pose[1].rotation = {0, 0, std::sqrt(1.0015f), 0};
    ASSERT_TRUE(buildBricks(boned, pose, BrickBuildParams{0.1f, 1u << 22, 1u << 20}, bricks, error)) << error;
    EXPECT_GT(bricks.lipschitz, 1.0015f);
    // Without that bone in the pose list the identity pose applies.
    ASSERT_TRUE(buildBricks(boned, {BonePose{}}, BrickBuildParams{0.1f, 1u << 22, 1u << 20}, bricks, error));
    EXPECT_LT(bricks.lipschitz, 1.000001f);
    EXPECT_GE(bricks.lipschitz, 1.0000008f);
}

// ---------------------------------------------------------------------------
// Samples against the exact field

struct BuiltCase {
    const char* name;
    SdnaProgram program;
    std::vector<BonePose> pose;
    float cellSize;
};

std::vector<BuiltCase> fieldCases() {
    std::vector<BuiltCase> cases;
    cases.push_back({"sphere", unitSphere(), {}, 0.03f});
    SdnaProgram critter = buildCritter(true);
    const float diagonal = std::hypot(critter.boundsMax[0] - critter.boundsMin[0],
                                      critter.boundsMax[1] - critter.boundsMin[1],
                                      critter.boundsMax[2] - critter.boundsMin[2]);
    // The critter's cell is a 96th of its box diagonal, so its grid resolution follows the box
    // size.
    cases.push_back({"critter", critter, critterPose(critter.boneCount, 0.45f), diagonal / 96.0f});
    return cases;
}

// The parameter, 0 or 1, picks a case from fieldCases. SetUpTestSuite builds each cache once into
// a static vector indexed the same way, so every test reads the same Bricks.
class BrickField : public ::testing::TestWithParam<int> {
protected:
    static void SetUpTestSuite() {
        cases_ = new std::vector<BuiltCase>(fieldCases());
        built_ = new std::vector<Bricks>(cases_->size());
        for (std::size_t i = 0; i < cases_->size(); ++i) {
            std::string error;
            // 64 MiB and 2^24 evaluations leave no block unbuilt, as
            // OnlyBlocksNearTheSurfaceHoldBricks checks. The fourth field asks for 8 build
            // threads.
            BrickBuildParams params{(*cases_)[i].cellSize, 64u << 20, 1u << 24, 8};
            ASSERT_TRUE(buildBricks((*cases_)[i].program, (*cases_)[i].pose, params, (*built_)[i], error)) << error;
        }
    }
    static void TearDownTestSuite() {
        delete cases_;
        delete built_;
    }
    const BuiltCase& which() const { return (*cases_)[GetParam()]; }
    const Bricks& bricks() const { return (*built_)[GetParam()]; }
    // Reference distance: the program evaluated in double precision with the case's pose. An empty
    // pose list is passed as a null pointer with count 0.
    double exact(const std::array<double, 3>& p) const {
        const BuiltCase& c = which();
        return evaluateProgramDouble(c.program, p, c.pose.empty() ? nullptr : c.pose.data(), c.pose.size())
            .distance;
    }
    // Centre of cell (x, y, z), each 0..7, in a block: boundsMin + (8 * block + local + 0.5) *
    // cellSize. With cell 0.03, block 1 and local 2, that is boundsMin + 10.5 * 0.03 = boundsMin +
    // 0.315.
    std::array<double, 3> cellCentre(const std::array<std::uint32_t, 3>& block, int x, int y, int z) const {
        const Bricks& b = bricks();
        const int local[3] = {x, y, z};
        std::array<double, 3> p{};
        for (int a = 0; a < 3; ++a) {
            p[a] = b.program.boundsMin[a] + (8.0 * block[a] + local[a] + 0.5) * b.cellSize;
        }
        return p;
    }

    // The surface band: half a cell diagonal.
    double halfCellDiagonal() const { return std::sqrt(3.0) * bricks().cellSize / 2.0; }
    // The rounding allowance of the samples: (1 + largest bounds coordinate) * 2^-18.
    double sampleTolerance() const {
        // For the sphere's box the largest coordinate is 1, so the allowance is 2 * 2^-18 = 2^-17.
        const Bricks& b = bricks();
        double largest = 0;
        for (int a = 0; a < 3; ++a) {
            largest = std::max({largest, std::fabs(double(b.program.boundsMin[a])), std::fabs(double(b.program.boundsMax[a]))});
        }
        return (1 + largest) * 0x1p-18;
    }

    // Allocated in SetUpTestSuite and deleted in TearDownTestSuite, so they outlive every test of
    // the suite.
    static std::vector<BuiltCase>* cases_;
    static std::vector<Bricks>* built_;
};
std::vector<BuiltCase>* BrickField::cases_ = nullptr;
std::vector<Bricks>* BrickField::built_ = nullptr;

TEST_P(BrickField, SamplesAreLowerBoundsWithinHalfPrecision) {
    const Bricks& b = bricks();
    const double band = halfCellDiagonal();
    const double tolerance = sampleTolerance();
    // A 2 x 2 x 2 group of cells gets its mask bit when any of its cell centres is within twice
    // the shifted band plus the tolerance of the surface.
    const double maskLimit = 2 * b.lipschitz * band + tolerance;
    ASSERT_FALSE(b.bricks.empty());
    std::size_t checked = 0;
    for (std::uint32_t bz = 0; bz < b.gridSize[2]; ++bz) {
        for (std::uint32_t by = 0; by < b.gridSize[1]; ++by) {
            for (std::uint32_t bx = 0; bx < b.gridSize[0]; ++bx) {
                // Grid order is x fastest, then y, then z.
                const BrickGridEntry& e = b.grid[bx + b.gridSize[0] * (by + b.gridSize[1] * bz)];
                // Indices at or above kBrickNotBuilt, which these tests use for both unbuilt and
                // far blocks, have no brick to check.
                if (e.index >= kBrickNotBuilt) continue;
                const BrickRecord& r = b.bricks[e.index];
                float lowest = kInf;
                std::uint64_t mask = 0;
                for (int z = 0; z < 8; ++z) {
                    for (int y = 0; y < 8; ++y) {
                        for (int x = 0; x < 8; ++x) {
                            const double d = exact(cellCentre({bx, by, bz}, x, y, z));
                            // Samples are stored x fastest: index x + 8 * (y + 8 * z).
                            const float s = halfBitsToFloat(r.samples[x + 8 * (y + 8 * z)]);
                            const double target = d - b.lipschitz * band;
                            // Below the exact value, by at most the tolerance and one half-precision step.
                            ASSERT_LE(s, target);
                            // One half-precision step near target is about |target| * 2^-10. The
                            // 2^-14 term keeps the allowance from vanishing for targets near zero.
                            ASSERT_GE(s, target - tolerance - std::ldexp(std::fabs(target) + 0x1p-14, -10));
                            lowest = std::min(lowest, s);
                            // The 64 mask bits are one per 2 x 2 x 2 group. Cell (5, 2, 7) is in
                            // group (2, 1, 3), so it sets bit 2 + 4 * (1 + 4 * 3) = 54.
                            if (d <= maskLimit) mask |= 1ull << (x / 2 + 4 * (y / 2 + 4 * (z / 2)));
                            ++checked;
                        }
                    }
                }
                // A brick's grid value is its lowest sample, and never above 0.
                ASSERT_EQ(e.value, lowest);
                ASSERT_LE(e.value, 0.0f);
                ASSERT_EQ(r.mask, mask);
            }
        }
    }
    // As many grid entries point to bricks as there are bricks.
    EXPECT_EQ(checked, b.bricks.size() * 512);
}

// Each block from the definition of its samples: the distance at the cell
// centre less L times half a cell diagonal and the tolerance, rounded down
// to half precision. A block keeps a brick of exactly those samples when the
// lowest is at most 0; otherwise its far value lies between the lowest
// stored sample and the lowest shifted distance.
TEST_P(BrickField, EverySampleIsTheShiftedDistanceRoundedDown) {
    const Bricks& b = bricks();
    // The amount subtracted from every exact distance before rounding down.
    const double shift = b.lipschitz * halfCellDiagonal() + sampleTolerance();
    std::size_t bricksSeen = 0, farSeen = 0;
    for (std::uint32_t bz = 0; bz < b.gridSize[2]; ++bz) {
        for (std::uint32_t by = 0; by < b.gridSize[1]; ++by) {
            for (std::uint32_t bx = 0; bx < b.gridSize[0]; ++bx) {
                const BrickGridEntry& e = b.grid[bx + b.gridSize[0] * (by + b.gridSize[1] * bz)];
                std::uint16_t samples[512];
                float lowestStored = kInf;
                double lowestShifted = kInf;
                for (int i = 0; i < 512; ++i) {
                    // i runs x fastest, the same as the sample index.
                    const double shifted = exact(cellCentre({bx, by, bz}, i % 8, i / 8 % 8, i / 64)) - shift;
                    samples[i] = halfRoundedDown(shifted);
                    lowestStored = std::min(lowestStored, halfBitsToFloat(samples[i]));
                    lowestShifted = std::min(lowestShifted, shifted);
                }
                SCOPED_TRACE(testing::Message() << "block " << bx << ", " << by << ", " << bz);
                if (lowestStored <= 0.0f) {
                    ASSERT_LT(e.index, b.bricks.size());
                    // Bytewise equality: the build's samples must match this computation exactly,
                    // not merely within a tolerance.
                    ASSERT_EQ(std::memcmp(b.bricks[e.index].samples.data(), samples, sizeof samples), 0);
                    ASSERT_EQ(e.value, lowestStored);
                    ++bricksSeen;
                } else {
                    ASSERT_EQ(e.index, kBrickFar);
                    ASSERT_GE(e.value, lowestStored);
                    ASSERT_LE(e.value, lowestShifted);
                    ++farSeen;
                }
            }
        }
    }
    EXPECT_EQ(bricksSeen, b.bricks.size());
    // At least one far block, so the far branch is exercised. Since the branch above demands
    // kBrickFar, no block here may be unbuilt.
    EXPECT_GT(farSeen, 0u);
}

TEST_P(BrickField, InterpolatedSamplesNeverExceedTheExactDistance) {
    const Bricks& b = bricks();
    // A different seed per program, so each case draws its own points.
    std::mt19937 rng(17 + GetParam());
    const double edge = 8.0 * b.cellSize;
    std::size_t inBricks = 0;
    for (int i = 0; i < 20000; ++i) {
        std::array<double, 3> p{};
        std::array<std::int64_t, 3> block{};
        for (int a = 0; a < 3; ++a) {
            const double lo = b.program.boundsMin[a];
            // Points span the whole grid, gridSize blocks of edge 8 * cellSize, which can reach
            // past boundsMax when the box is not a whole number of blocks.
            p[a] = std::uniform_real_distribution<double>(lo, lo + edge * b.gridSize[a])(rng);
            // The clamp keeps a point on the grid's far face in the last block.
            block[a] = std::min<std::int64_t>(static_cast<std::int64_t>((p[a] - lo) / edge), b.gridSize[a] - 1);
        }
        const float cached = sampleBricks(b, block[0], block[1], block[2], p);
        const double d = exact(p);
        ASSERT_LE(cached, d) << "at " << p[0] << ", " << p[1] << ", " << p[2];
        const BrickGridEntry& e = b.grid[block[0] + b.gridSize[0] * (block[1] + b.gridSize[1] * block[2])];
        // Only blocks holding a brick are held to the closeness bound; far and unbuilt blocks need
        // only stay below the exact distance.
        if (e.index < kBrickNotBuilt) {
            ++inBricks;
            // Near the surface the cache is close, not merely below.
            ASSERT_GE(cached, d - 4.0 * b.lipschitz * b.cellSize);
        }
    }
    EXPECT_GT(inBricks, 50u);
    // Outside the grid the cache knows nothing.
    EXPECT_EQ(sampleBricks(b, -1, 0, 0, {0, 0, 0}), -kInf);
    // gridSize[1] is one past the last y block.
    EXPECT_EQ(sampleBricks(b, 0, b.gridSize[1], 0, {0, 0, 0}), -kInf);
}

// Inside a brick a coordinate clamps to the brick's samples; a coordinate
// that is not a number has no sample at all and reads as "nothing known".
TEST_P(BrickField, SamplingClampsInfinityAndReadsNothingAtNaN) {
    const Bricks& b = bricks();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::size_t tested = 0;
    // Checks at most eight blocks that hold bricks.
    for (std::size_t i = 0; i < b.grid.size() && tested < 8; ++i) {
        if (b.grid[i].index >= kBrickNotBuilt) continue;
        // Recovers block coordinates from the flat index i = bx + gx * (by + gy * bz).
        const std::int64_t bx = static_cast<std::int64_t>(i % b.gridSize[0]);
        const std::int64_t by = static_cast<std::int64_t>((i / b.gridSize[0]) % b.gridSize[1]);
        const std::int64_t bz = static_cast<std::int64_t>(i / (std::size_t(b.gridSize[0]) * b.gridSize[1]));
        const BrickRecord& r = b.bricks[b.grid[i].index];
        // +infinity on every axis clamps to cell (7, 7, 7), which is sample 511; -infinity clamps
        // to cell 0.
        EXPECT_EQ(sampleBricks(b, bx, by, bz, {inf, inf, inf}), halfBitsToFloat(r.samples[511]));
        EXPECT_EQ(sampleBricks(b, bx, by, bz, {-inf, -inf, -inf}), halfBitsToFloat(r.samples[0]));
        EXPECT_EQ(sampleBricks(b, bx, by, bz, {nan, 0.0, 0.0}), -kInf);
        EXPECT_EQ(sampleBricks(b, bx, by, bz, {0.0, nan, 0.0}), -kInf);
        EXPECT_EQ(sampleBricks(b, bx, by, bz, {0.0, 0.0, nan}), -kInf);
        ++tested;
    }
    EXPECT_GT(tested, 0u);
}

TEST_P(BrickField, OnlyBlocksNearTheSurfaceHoldBricks) {
    const Bricks& b = bricks();
    // Half the diagonal of a block of 8 cells: sqrt(3) * 4 * cellSize.
    const double halfDiagonal = std::sqrt(3.0) * 4.0 * b.cellSize;
    std::size_t far = 0;
    for (std::uint32_t bz = 0; bz < b.gridSize[2]; ++bz) {
        for (std::uint32_t by = 0; by < b.gridSize[1]; ++by) {
            for (std::uint32_t bx = 0; bx < b.gridSize[0]; ++bx) {
                const BrickGridEntry& e = b.grid[bx + b.gridSize[0] * (by + b.gridSize[1] * bz)];
                // With this budget and evaluation limit, no block is left unbuilt.
                ASSERT_NE(e.index, kBrickNotBuilt);
                // The distance at the block centre tells how near the surface is.
                std::array<double, 3> centre{};
                const std::uint32_t block[3] = {bx, by, bz};
                for (int a = 0; a < 3; ++a) centre[a] = b.program.boundsMin[a] + (8.0 * block[a] + 4.0) * b.cellSize;
                const double d = exact(centre);
                if (e.index == kBrickFar) {
                    ++far;
                    ASSERT_GT(e.value, 0.0f);
                    ASSERT_LE(e.value, d);  // a lower bound of the whole block
                    ASSERT_GT(d, 0.0);
                } else {
                    // Some sample of the block is within a cell of the surface.
                    ASSERT_LT(d, halfDiagonal * b.lipschitz + 2.0 * b.cellSize);
                }
                // Outside the band of L times the half block diagonal, plus two cells, the kind of
                // a block follows the sign of its centre distance: far outside the surface, brick
                // inside it.
                if (std::fabs(d) > halfDiagonal * b.lipschitz + 2.0 * b.cellSize) {
                    ASSERT_EQ(e.index == kBrickFar, d > 0) << "block " << bx << ", " << by << ", " << bz;
                }
            }
        }
    }
    EXPECT_EQ(b.stats.farBlocks, far);
    EXPECT_EQ(b.stats.unbuiltBlocks, 0u);
    // Bricks stay under a third of the grid entries, so far blocks are the large majority.
    EXPECT_LT(b.bricks.size() * 3, b.grid.size());
    EXPECT_LE(b.memoryBytes(), 64u << 20);
}

// The names follow the order of fieldCases: 0 is the sphere, 1 the critter.
INSTANTIATE_TEST_SUITE_P(Programs, BrickField, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == 0 ? "Sphere" : "Critter");
                         });

TEST(BrickBuild, ThreadCountDoesNotChangeTheCache) {
    const SdnaProgram critter = buildCritter(true);
    const std::vector<BonePose> pose = critterPose(critter.boneCount, 0.45f);
    Bricks one, eight;
    std::string error;
    // A budget that runs out part-way, so the allocation order matters too.
    BrickBuildParams params{0.04f, 0, 1u << 22, 1};
    // The allowance of 8 bytes for each of 2000 grid entries plus 150 bricks runs out before every
    // block is built, as the unbuiltBlocks check confirms. Which blocks get bricks then depends on
    // the order of allocation.
    params.byteBudget = sourceBytes(critter, pose.size()) + 8 * 2000 + 1032 * 150;
    ASSERT_TRUE(buildBricks(critter, pose, params, one, error)) << error;
    params.threads = 8;
    ASSERT_TRUE(buildBricks(critter, pose, params, eight, error)) << error;
    ASSERT_EQ(one.gridSize, eight.gridSize);
    ASSERT_GT(one.stats.unbuiltBlocks, 0u);
    ASSERT_EQ(one.bricks.size(), eight.bricks.size());
    ASSERT_EQ(one.grid.size(), eight.grid.size());
    // Bytewise comparison: the threaded build must produce the same entries and the same brick
    // order as the single-threaded one.
    EXPECT_EQ(std::memcmp(one.grid.data(), eight.grid.data(), one.grid.size() * sizeof(BrickGridEntry)), 0);
    EXPECT_EQ(std::memcmp(one.bricks.data(), eight.bricks.data(), one.bricks.size() * sizeof(BrickRecord)), 0);
    EXPECT_EQ(one.stats.evaluations, eight.stats.evaluations);
    EXPECT_EQ(one.stats.farBlocks, eight.stats.farBlocks);
    EXPECT_EQ(one.stats.unbuiltBlocks, eight.stats.unbuiltBlocks);
}

// Builds `params` with the address space limited to what the process holds
// plus a little: room for small allocations but not for many thread stacks.
// 0 when the cache equals `expected`, 1 when it differs or the build failed.
int buildInTightAddressSpace(const SdnaProgram& program, const BrickBuildParams& params, const Bricks& expected) {
    // The first field of statm is the process's total size in pages.
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    statm >> pages;
    // The current size plus 4 MiB.
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
    const rlimit addressSpace{limit, limit};
    // 2 tells the caller the limit could not be set, apart from a failed or differing build.
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0) return 2;
    Bricks built;
    std::string error;
    if (!buildBricks(program, {}, params, built, error)) return 1;
    const bool same =
        built.grid.size() == expected.grid.size() && built.bricks.size() == expected.bricks.size() &&
        std::memcmp(built.grid.data(), expected.grid.data(), expected.grid.size() * sizeof(BrickGridEntry)) == 0 &&
        std::memcmp(built.bricks.data(), expected.bricks.data(), expected.bricks.size() * sizeof(BrickRecord)) == 0;
    return same ? 0 : 1;
}

// A machine without the memory for another thread's stack: the build runs on
// the threads that did start (the caller's at least) and gives the same
// cache, instead of ending the process.
TEST(BrickBuild, ThreadsThatCannotStartLeaveTheWorkToTheOthers) {
    // Where the limit has no effect, the test would prove nothing.
    if (!test::addressSpaceLimitsWork()) GTEST_SKIP() << "no address-space limit in this build";
    const SdnaProgram program = unitSphere();
    std::string error;
    Bricks one;
    // 125 blocks, so that all 64 build threads are asked for.
    BrickBuildParams params{0.05f, 64u << 20, 1u << 24, 1};
    ASSERT_TRUE(buildBricks(program, {}, params, one, error)) << error;
    ASSERT_EQ(one.grid.size(), 125u);
    params.threads = 64;
    // EXPECT_EXIT runs the body in a child process, so the address-space limit never reaches the
    // test process. _Exit ends the child with the returned code without running destructors or
    // exit handlers.
    EXPECT_EXIT(std::_Exit(buildInTightAddressSpace(program, params, one)), ::testing::ExitedWithCode(0), "");
}

TEST(BrickBuild, ByteBudgetCapsTheBrickList) {
    const SdnaProgram program = unitSphere();
    std::string error;
    Bricks full;
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.03f, 64u << 20, 1u << 24}, full, error));
    const std::size_t needed = full.bricks.size();
    // Enough bricks that every tested room caps the list.
    ASSERT_GT(needed, 40u);
    EXPECT_EQ(full.stats.unbuiltBlocks, 0u);
    // Rooms of 16, 17 and 33 fall on both sides of the doubling steps from 16.
    for (const std::uint64_t room : {1ull, 16ull, 17ull, 33ull}) {
        // The source, the full grid at 8 bytes per entry, and room bricks at 1032 bytes each.
        const std::uint64_t budget = sourceBytes(program, 0) + 8 * full.grid.size() + 1032 * room;
        Bricks capped;
        ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.03f, budget, 1u << 24}, capped, error));
        EXPECT_LE(capped.memoryBytes(), budget) << room;
        EXPECT_LE(capped.bricks.size(), room);
        // Capacity grows by doubling from 16, clipped to what the budget holds.
        EXPECT_EQ(capped.bricks.size(), room) << room;
        EXPECT_EQ(capped.bricks.capacity(), room) << room;
        // Each brick that did not fit leaves one block unbuilt.
        EXPECT_EQ(capped.stats.unbuiltBlocks, needed - capped.bricks.size());
        // Far blocks do not need the budget: they are all there.
        EXPECT_EQ(capped.stats.farBlocks, full.stats.farBlocks);
    }
}

// ---------------------------------------------------------------------------
// Tracing through the cache

struct RaySet {
    std::vector<std::array<float, 3>> origins, directions;
};

// Rays from a camera ring around the program box through random points of it.
RaySet aimedRays(const SdnaProgram& program, int count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    RaySet rays;
    std::array<float, 3> centre{}, half{};
    for (int a = 0; a < 3; ++a) {
        centre[a] = 0.5f * (program.boundsMin[a] + program.boundsMax[a]);
        half[a] = 0.5f * (program.boundsMax[a] - program.boundsMin[a]);
    }
    // Cameras sit 2.5 times the largest half-extent from the centre, on a circle in the x-z plane.
    const float radius = 2.5f * std::max({half[0], half[1], half[2]});
    for (int i = 0; i < count; ++i) {
        const float angle = 6.2831853f * unit(rng);
        // Heights run from -0.3 to 0.7 times the radius, so most cameras look down on the box.
        const float height = (unit(rng) - 0.3f) * radius;
        const std::array<float, 3> o{centre[0] + radius * std::cos(angle), centre[1] + height,
                                     centre[2] + radius * std::sin(angle)};
        std::array<float, 3> target{};
        // Targets lie within 90% of the half-extents around the centre.
        for (int a = 0; a < 3; ++a) target[a] = centre[a] + (2 * unit(rng) - 1) * half[a] * 0.9f;
        if (i % 4 == 3) {
            // Every fourth ray starts inside the box (in the open or in the solid)
            // and leaves in a random direction.
            const std::array<float, 3> from = target;
            // The direction comes from a random offset in the cube [-1, 1]^3, normalised.
            for (int a = 0; a < 3; ++a) target[a] = from[a] + (2 * unit(rng) - 1);
            std::array<float, 3> d{target[0] - from[0], target[1] - from[1], target[2] - from[2]};
            const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (float& c : d) c /= len;
            rays.origins.push_back(from);
            rays.directions.push_back(d);
            continue;
        }
        std::array<float, 3> d{target[0] - o[0], target[1] - o[1], target[2] - o[2]};
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (float& c : d) c /= len;
        rays.origins.push_back(o);
        rays.directions.push_back(d);
    }
    return rays;
}

// Options shared by the trace tests; normals are asked for so they can be compared.
SdnaTraceOptions primaryOptions() {
    SdnaTraceOptions o;
    o.maxSteps = 256;
    o.eps = 0.0001f;
    o.epsPerDistance = 0.0005f;
    o.normals = true;
    return o;
}

// Steps are left out because the cached trace also counts its walk through the grid.
void expectSameExceptSteps(const SdnaHit& a, const SdnaHit& b) {
    EXPECT_EQ(a.hit, b.hit);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.t, b.t);
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.normal, b.normal);
    EXPECT_EQ(a.material, b.material);
    EXPECT_EQ(a.distance, b.distance);
}

// Mode 0 is the full-retrace mode: the result must equal the exact trace in every field but steps.
TEST_P(BrickField, FullRetraceModeEqualsTheExactTrace) {
    const BuiltCase& c = which();
    const Bricks& b = bricks();
    const RaySet rays = aimedRays(c.program, 400, 5 + GetParam());
    const SdnaTraceOptions options = primaryOptions();
    int hits = 0;
    for (std::size_t i = 0; i < rays.origins.size(); ++i) {
        const SdnaHit exact = traceProgram(c.program, rays.origins[i], rays.directions[i], 0.0f, 50.0f, options,
                                           c.pose.empty() ? nullptr : c.pose.data(), c.pose.size());
        SdnaHit cached;
        BrickTraceStats stats;
        // 100000 is the step limit for the whole trace, walk and refinement together, as the limit
        // tests in BrickTrace show.
        traceBricksLocal(cached, b, rays.origins[i], rays.directions[i], 0.0f, 50.0f, options, 100000, &stats, 0);
        expectSameExceptSteps(cached, exact);
        if (exact.status == kSdnaHit) {
            ++hits;
            EXPECT_EQ(stats.refinements, 1u);
            // Cached steps are the exact trace's steps, plus one per block visited, plus one per
            // brick step.
            EXPECT_EQ(cached.steps, exact.steps + stats.blocks + stats.brickSteps);
        }
    }
    EXPECT_GT(hits, 60);
}

TEST_P(BrickField, LocalModeAgreesWithTheExactTraceAndSavesEvaluations) {
    const BuiltCase& c = which();
    const Bricks& b = bricks();
    const RaySet rays = aimedRays(c.program, 1500, 9 + GetParam());
    const SdnaTraceOptions options = primaryOptions();
    int coverageMismatch = 0, hits = 0, materialMismatch = 0;
    std::uint64_t exactSteps = 0, refinementSteps = 0, brickSteps = 0;
    for (std::size_t i = 0; i < rays.origins.size(); ++i) {
        const SdnaHit exact = traceProgram(c.program, rays.origins[i], rays.directions[i], 0.0f, 50.0f, options,
                                           c.pose.empty() ? nullptr : c.pose.data(), c.pose.size());
        SdnaHit cached;
        BrickTraceStats stats;
        traceBricksLocal(cached, b, rays.origins[i], rays.directions[i], 0.0f, 50.0f, options, 100000, &stats,
                         kBrickModeLocal);
        // Rays with i % 4 == 3 start inside the box, so only the others give long approaches to
        // compare.
        if (i % 4 != 3) {  // rays from outside: long approaches
            exactSteps += exact.steps;
            refinementSteps += stats.refinementSteps;
        }
        brickSteps += stats.brickSteps;
        EXPECT_NE(cached.status, kSdnaUncertain);
        // A hit in one trace but not the other is counted as a coverage mismatch and skips the hit
        // checks.
        if ((exact.status == kSdnaHit) != (cached.status == kSdnaHit)) {
            ++coverageMismatch;
            continue;
        }
        if (exact.status != kSdnaHit) continue;
        ++hits;
        EXPECT_EQ(stats.refinementHits, 1u);
        // Both stop within the hit threshold of the same surface.
        EXPECT_NEAR(cached.t, exact.t, 2e-3f * std::max(1.0f, exact.t)) << i;
        if (cached.material != exact.material) ++materialMismatch;
        const float dotNormals = cached.normal[0] * exact.normal[0] + cached.normal[1] * exact.normal[1] +
                                 cached.normal[2] * exact.normal[2];
        // Normals must agree within about 8 degrees.
        EXPECT_GT(dotNormals, 0.99f);
    }
    EXPECT_GT(hits, 200);
    EXPECT_LE(coverageMismatch, 3);  // only grazing rays may differ
    EXPECT_LE(materialMismatch, 3);
    EXPECT_GT(brickSteps, 0u);
    // The cache takes over most of the approach.
    EXPECT_LT(refinementSteps * 3, exactSteps * 2);
}

TEST(BrickTrace, RefusesBadInputsAndHonoursLimits) {
    const SdnaProgram program = unitSphere();
    Bricks bricks;
    std::string error;
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.05f, 1u << 22, 1u << 22}, bricks, error));
    const SdnaTraceOptions options = primaryOptions();
    const std::array<float, 3> o{0.0f, 0.0f, -3.0f}, d{0.0f, 0.0f, 1.0f};
    const float nan = std::nanf("");

    // A refused ray reports uncertain at t = 0, with no steps, a zero normal and infinite
    // distance.
    auto expectRefused = [](const SdnaHit& h, const char* what) {
        EXPECT_EQ(h.status, kSdnaUncertain) << what;
        EXPECT_FALSE(h.hit) << what;
        EXPECT_EQ(h.t, 0.0f) << what;
        EXPECT_EQ(h.steps, 0u) << what;
        EXPECT_EQ(h.normal, (std::array<float, 3>{0, 0, 0})) << what;
        EXPECT_EQ(h.distance, kInf) << what;
    };
    SdnaHit h;
    traceBricksLocal(h, bricks, {nan, 0, 0}, d, 0, 50, options, 1000, nullptr, 1);
    expectRefused(h, "NaN origin");
    traceBricksLocal(h, bricks, o, {0, 0, 0}, 0, 50, options, 1000, nullptr, 1);
    expectRefused(h, "zero direction");
    traceBricksLocal(h, bricks, o, d, kInf, 50, options, 1000, nullptr, 1);
    expectRefused(h, "infinite tmin");
    traceBricksLocal(h, bricks, o, d, 0, nan, options, 1000, nullptr, 1);
    expectRefused(h, "NaN tmax");
    SdnaTraceOptions badEps = options;
    badEps.eps = kInf;
    traceBricksLocal(h, bricks, o, d, 0, 50, badEps, 1000, nullptr, 1);
    expectRefused(h, "infinite eps");
    // A default Bricks has no cell size and is refused like a bad ray.
    traceBricksLocal(h, Bricks{}, o, d, 0, 50, options, 1000, nullptr, 1);
    expectRefused(h, "no cell size");

    // An infinite tmax is allowed.
    traceBricksLocal(h, bricks, o, d, 0, kInf, options, 1000, nullptr, 1);
    EXPECT_EQ(h.status, kSdnaHit);
    // From z = -3 the sphere of radius 0.5 is met at t = 2.5.
    EXPECT_NEAR(h.t, 2.5f, 1e-3f);

    // A ray that misses the box.
    traceBricksLocal(h, bricks, {5, 5, -3}, d, 0, 50, options, 1000, nullptr, 1);
    // (5, 5) lies outside the box in x and y, so the ray never enters it and takes no step.
    EXPECT_EQ(h.status, kSdnaMiss);
    EXPECT_EQ(h.steps, 0u);

    // No steps at all: uncertain at the box entry.
    for (const auto& [limit, maxSteps] : {std::pair<std::uint32_t, std::uint32_t>{0, 256}, {1000, 0}}) {
        SdnaTraceOptions o2 = options;
        o2.maxSteps = maxSteps;
        traceBricksLocal(h, bricks, o, d, 0, 50, o2, limit, nullptr, 1);
        EXPECT_EQ(h.status, kSdnaUncertain);
        // The ray enters the box at z = -1, t = 2, where the result is reported with normal (0, 1,
        // 0) and infinite distance.
        EXPECT_EQ(h.t, 2.0f);
        EXPECT_EQ(h.position, (std::array<float, 3>{0, 0, -1}));
        EXPECT_EQ(h.normal, (std::array<float, 3>{0, 1, 0}));
        EXPECT_EQ(h.distance, kInf);
    }

    // A step limit that runs out in the brick walk.
    BrickTraceStats stats;
    // Two steps leave the ray between the box entry and the surface, before any refinement.
    traceBricksLocal(h, bricks, o, d, 0, 50, options, 2, &stats, 1);
    EXPECT_EQ(h.status, kSdnaUncertain);
    EXPECT_EQ(h.normal, (std::array<float, 3>{0, 1, 0}));
    EXPECT_GE(h.t, 2.0f);
    EXPECT_LE(h.t, 2.5f);
    EXPECT_EQ(stats.refinements, 0u);

    // The full walk from outside: skipped blocks, brick steps, one refinement.
    traceBricksLocal(h, bricks, o, d, 0, 50, options, 100000, &stats, 1);
    EXPECT_EQ(h.status, kSdnaHit);
    EXPECT_NEAR(h.t, 2.5f, 1e-3f);
    EXPECT_NEAR(h.normal[2], -1.0f, 1e-4f);
    EXPECT_GE(stats.blocks, 2u);
    EXPECT_GT(stats.brickSteps, 0u);
    EXPECT_EQ(stats.refinements, 1u);
    EXPECT_EQ(stats.refinementHits, 1u);
    // Every step is accounted for: blocks, brick steps and refinement steps.
    EXPECT_EQ(h.steps, stats.blocks + stats.brickSteps + stats.refinementSteps);

    // A range that starts behind the origin traces exactly from its start.
    const std::array<float, 3> inside{0.0f, 0.0f, -0.9f};
    // tmin -1 puts the range start behind the origin. No block is walked, and the exact program
    // traces the whole range, meeting the sphere at z = -0.5, t = 0.4.
    traceBricksLocal(h, bricks, inside, d, -1.0f, 50, options, 100000, &stats, 1);
    EXPECT_EQ(stats.blocks, 0u);
    EXPECT_EQ(stats.refinements, 1u);
    expectSameExceptSteps(h, traceProgram(program, inside, d, -1.0f, 50.0f, options));
    EXPECT_NEAR(h.t, 0.4f, 1e-3f);

    // No grid: exactly from the box entry.
    const SdnaHit exact = traceProgram(program, o, d, 0.0f, 50.0f, options);
    Bricks noGrid;
    // A budget of exactly the source gives up the grid, as BudgetOfExactlyTheSourceGivesUpTheGrid
    // shows.
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.05f, sourceBytes(program, 0), 1u << 22}, noGrid, error));
    traceBricksLocal(h, noGrid, o, d, 0, 50, options, 100000, &stats, 1);
    EXPECT_EQ(stats.blocks, 0u);
    expectSameExceptSteps(h, exact);
    // With no grid, not even a block step is added.
    EXPECT_EQ(h.steps, exact.steps);
}

// The exact refinement may spend only the steps the walk left: a ray that
// grazes the sphere needs many exact steps, and with a step limit just
// above what the walk used it ends uncertain exactly at the limit, as the
// exact trace does with that many steps left.
TEST(BrickTrace, ExactRefinementGetsOnlyTheStepsThatRemain) {
    const SdnaProgram program = unitSphere();
    std::string error;
    Bricks grid, noGrid;
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.05f, 1u << 22, 1u << 22}, grid, error)) << error;
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.05f, sourceBytes(program, 0), 1u << 22}, noGrid, error));
    const SdnaTraceOptions options = primaryOptions();
    // y = 0.499 passes just inside the sphere's radius of 0.5, so the exact march needs many steps
    // near the grazing point.
    const std::array<float, 3> o{0.0f, 0.499f, -3.0f}, d{0.0f, 0.0f, 1.0f};
    ASSERT_GT(traceProgram(program, o, d, 0.0f, 50.0f, options).steps, 8u);

    BrickTraceStats stats;
    SdnaHit h;
    // Without a grid, the limit of 3 goes entirely to the exact trace, which must match a trace
    // with maxSteps 3.
    traceBricksLocal(h, noGrid, o, d, 0, 50, options, 3, &stats, 1);
    SdnaTraceOptions three = options;
    three.maxSteps = 3;
    expectSameExceptSteps(h, traceProgram(program, o, d, 0.0f, 50.0f, three));
    EXPECT_EQ(h.status, kSdnaUncertain);
    EXPECT_EQ(h.steps, 3u);

    traceBricksLocal(h, grid, o, d, 0, 50, options, 100000, &stats, 1);
    ASSERT_EQ(stats.refinements, 1u);
    ASSERT_GT(stats.refinementSteps, 2u);
    // Steps the walk spent before the refinement began.
    const std::uint32_t walked = static_cast<std::uint32_t>(stats.blocks + stats.brickSteps);
    // Two steps left for the refinement: it spends exactly those and ends uncertain.
    traceBricksLocal(h, grid, o, d, 0, 50, options, walked + 2, &stats, 1);
    EXPECT_EQ(stats.refinementSteps, 2u);
    EXPECT_EQ(h.status, kSdnaUncertain);
    EXPECT_EQ(h.steps, walked + 2);
}

TEST(BrickTrace, WalkOnABlockBoundaryStartsInTheBlockAhead) {
    // Blocks of edge 0.5 in the box [-1, 1]: x = 0 is a boundary. Either way
    // along x the ray crosses two blocks before it meets its sphere.
    for (const float side : {-1.0f, 1.0f}) {
        const SdnaProgram program = makeProgram({sphere(0.75f * side, 0.1f, 0.1f, 0.2f)}, 1, 1.0f);
        Bricks bricks;
        std::string error;
        // Cell 0.0625 gives blocks of edge 0.5, four per axis over [-1, 1].
        ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.0625f, 1u << 22, 1u << 22}, bricks, error));
        SdnaHit h;
        BrickTraceStats stats;
        // From x = 0 the ray meets the sphere's surface at |x| = 0.75 - 0.2 = 0.55.
        traceBricksLocal(h, bricks, {0.0f, 0.1f, 0.1f}, {side, 0.0f, 0.0f}, 0, 50, primaryOptions(), 100000,
                         &stats, kBrickModeLocal);
        EXPECT_EQ(h.status, kSdnaHit) << side;
        EXPECT_NEAR(h.t, 0.55f, 1e-3f) << side;
        // Two blocks either way, [0, 0.5] and [0.5, 1] or their mirror. A start in the block
        // behind the ray would add one more.
        EXPECT_EQ(stats.blocks, 2u) << side;
    }
}

TEST(BrickTrace, UnbuiltBlocksHandOverToTheExactProgram) {
    const SdnaProgram program = unitSphere();
    Bricks none;
    std::string error;
    // Every block left unbuilt by the evaluation limit.
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.05f, 1u << 22, 100}, none, error));
    const RaySet rays = aimedRays(program, 200, 21);
    const SdnaTraceOptions options = primaryOptions();
    for (std::size_t i = 0; i < rays.origins.size(); ++i) {
        SdnaHit h;
        BrickTraceStats stats;
        traceBricksLocal(h, none, rays.origins[i], rays.directions[i], 0, 50, options, 100000, &stats, 1);
        const SdnaHit exact = traceProgram(program, rays.origins[i], rays.directions[i], 0.0f, 50.0f, options);
        if (exact.steps == 0) continue;  // misses the box
        // One block visit, then the ray is handed to the exact program, which costs that one extra
        // step.
        EXPECT_EQ(stats.blocks, 1u);
        EXPECT_EQ(stats.brickSteps, 0u);
        expectSameExceptSteps(h, exact);
        EXPECT_EQ(h.steps, exact.steps + 1);
    }
}

// A cache whose grid or brick list no longer matches its grid size (fields
// set or emptied by hand) reads nothing it does not hold: sampling gives
// -infinity, and the tracer hands every ray to the exact program, so the
// full-retrace mode still equals the exact trace.
TEST(BrickTrace, CacheFieldsSetByHandAreNotReadPast) {
    const SdnaProgram program = unitSphere();
    Bricks built;
    std::string error;
    ASSERT_TRUE(buildBricks(program, {}, BrickBuildParams{0.05f, 1u << 22, 1u << 24}, built, error)) << error;
    ASSERT_FALSE(built.bricks.empty());
    // Each case alters a copy of the built cache. Growing gridSize[2] by 4096 leaves the grid
    // vector far too short. Three sizes of 2^32 - 1 have a product that does not fit in 64 bits.
    const struct {
        const char* name;
        void (*alter)(Bricks&);
    } cases[] = {
        {"grid cut short", [](Bricks& b) { b.grid.resize(b.grid.size() / 2); }},
        {"brick records dropped", [](Bricks& b) { b.bricks = {}; }},
        {"grid size grown", [](Bricks& b) { b.gridSize[2] *= 4096; }},
        {"grid size past 64 bits", [](Bricks& b) { b.gridSize = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}; }},
    };
    const RaySet rays = aimedRays(program, 100, 31);
    const SdnaTraceOptions options = primaryOptions();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bricks altered = built;
        c.alter(altered);
        for (std::uint32_t bz = 0; bz < built.gridSize[2]; ++bz) {
            for (std::uint32_t by = 0; by < built.gridSize[1]; ++by) {
                for (std::uint32_t bx = 0; bx < built.gridSize[0]; ++bx) {
                    const BrickGridEntry& entry = built.grid[bx + built.gridSize[0] * (by + built.gridSize[1] * bz)];
                    // Far and unbuilt entries are skipped only while the grid and its size are
                    // unchanged, since then they still describe their blocks.
                    if (entry.index >= kBrickNotBuilt && altered.grid.size() == built.grid.size() &&
                        altered.gridSize == built.gridSize) {
                        continue;  // far and unbuilt entries are still held
                    }
                    const std::array<double, 3> centre{
                        program.boundsMin[0] + (8.0 * bx + 4.0) * built.cellSize,
                        program.boundsMin[1] + (8.0 * by + 4.0) * built.cellSize,
                        program.boundsMin[2] + (8.0 * bz + 4.0) * built.cellSize};
                    // Sampling at the block centre must give -infinity for every brick block, and
                    // for every block when the grid no longer matches.
                    EXPECT_EQ(sampleBricks(altered, bx, by, bz, centre), -std::numeric_limits<float>::infinity());
                }
            }
        }
        // Only the grown case has a new last z block to probe.
        if (altered.gridSize[2] > built.gridSize[2]) {
            EXPECT_EQ(sampleBricks(altered, 0, 0, altered.gridSize[2] - 1, {0.0, 0.0, 0.0}),
                      -std::numeric_limits<float>::infinity());
        }
        for (std::size_t i = 0; i < rays.origins.size(); ++i) {
            SdnaHit cached;
            // Mode 0 must equal the exact trace, so any ray the tracer falls back on shows up as a
            // difference.
            traceBricksLocal(cached, altered, rays.origins[i], rays.directions[i], 0.0f, 50.0f, options, 100000,
                             nullptr, 0);
            const SdnaHit exact =
                traceProgram(program, rays.origins[i], rays.directions[i], 0.0f, 50.0f, options);
            expectSameExceptSteps(cached, exact);
        }
    }
}

}  // namespace
}  // namespace qlmr
