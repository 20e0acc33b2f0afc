#include "content/noise.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace qlmr {
namespace {

// The hash written out from its rule in 64-bit arithmetic, each product
// and shift reduced modulo 2^32: the low 24 bits it keeps.
std::uint32_t referenceHashBits(std::int64_t x, std::int64_t y, std::uint32_t seed)
{
    const std::uint64_t m = 0xFFFFFFFFull;
    std::uint64_t h = ((std::uint64_t(x) * 0x8da6b343ull) & m) ^ ((std::uint64_t(y) * 0xd8163841ull) & m) ^
                      ((std::uint64_t(seed) * 0xcb1ab31full) & m);
    h ^= h >> 13;
    h = (h * 0x5bd1e995ull) & m;
    h ^= h >> 15;
    h = (h * 0x27d4eb2dull) & m;
    h ^= h >> 16;
    return static_cast<std::uint32_t>(h & 0xFFFFFFu);
}

// The origin with seed 0 hashes to 0; elsewhere, at chosen points (negative
// coordinates, the seed's full range) and at random ones, the hash is the
// rule's 24 bits over 16777215.
TEST(LatticeHash, FollowsItsRule)
{
    EXPECT_EQ(latticeHash(0, 0, 0u), 0.0f);
    struct Case {
        int x, y;
        std::uint32_t seed;
    };
    std::vector<Case> cases = {
        {1, 2, 3u}, {-1, -7, 42u}, {123456, -654321, 0xdeadbeefu}, {2147483647, -2147483647 - 1, 0xFFFFFFFFu},
    };
    std::mt19937 rng(31);
    for (int k = 0; k < 2000; ++k) {
        cases.push_back({static_cast<int>(rng()), static_cast<int>(rng()), static_cast<std::uint32_t>(rng())});
    }
    for (const Case& c : cases) {
        const std::uint32_t bits = referenceHashBits(c.x, c.y, c.seed);
        EXPECT_EQ(latticeHash(c.x, c.y, c.seed), static_cast<float>(bits) / 16777215.0f)
            << c.x << ", " << c.y << ", " << c.seed;
    }
}

TEST(LatticeFloor, EqualsStdFloor)
{
    const float values[] = {0.0f, -0.0f, 0.5f, -0.5f, 1.0f, -1.0f, -1.25f, 7.999999f, -7.999999f,
                            8388607.5f, -8388607.5f, 8388608.0f, -8388609.0f, 3e9f, -3e9f, 1e-30f, -1e-30f};
    for (float v : values) {
        EXPECT_EQ(latticeFloor(v), std::floor(v)) << v;
    }
}

// A plainly written value noise: hashed corners, bilinear blend of faded
// weights in double precision, optional wrapping of every corner index (in
// 128 bits, so that periods doubled far past 64 bits stay exact).
double referenceValueNoise(double x, double y, __int128 period, std::uint32_t seed)
{
    auto wrap = [period](long i) -> long {
        if (period <= 0) {
            return i;
        }
        __int128 m = i % period;
        // Only the low 32 bits reach the hash.
        return static_cast<long>(static_cast<std::uint32_t>(m < 0 ? m + period : m));
    };
    auto fade = [](double t) { return t * t * t * (t * (t * 6 - 15) + 10); };
    const long ix = static_cast<long>(std::floor(x));
    const long iy = static_cast<long>(std::floor(y));
    auto corner = [&](long i, long j) {
        return static_cast<double>(latticeHash(static_cast<int>(wrap(i)), static_cast<int>(wrap(j)), seed));
    };
    const double u = fade(x - ix);
    const double v = fade(y - iy);
    const double bottom = corner(ix, iy) * (1 - u) + corner(ix + 1, iy) * u;
    const double top = corner(ix, iy + 1) * (1 - u) + corner(ix + 1, iy + 1) * u;
    return 2 * (bottom * (1 - v) + top * v) - 1;
}

TEST(PeriodicNoise, MatchesBilinearReferenceAtRandomPoints)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> coord(-300.0f, 300.0f);
    const int periods[] = {0, -3, 1, 7, 32};
    for (int period : periods) {
        for (int k = 0; k < 500; ++k) {
            const float x = coord(rng);
            const float y = coord(rng);
            const std::uint32_t seed = rng();
            const NoiseSample sample = periodicNoise(x, y, period, seed);
            EXPECT_NEAR(sample.value, referenceValueNoise(x, y, period, seed), 2e-5)
                << x << ", " << y << " period " << period;
        }
    }
}

TEST(PeriodicNoise, AtLatticePointsIsTheMappedHash)
{
    for (int x = -5; x <= 5; ++x) {
        for (int y = -5; y <= 5; ++y) {
            const NoiseSample sample = periodicNoise(static_cast<float>(x), static_cast<float>(y), 0, 77u);
            EXPECT_EQ(sample.value, 2.0f * latticeHash(x, y, 77u) - 1.0f);
            // The quintic fade is flat at the lattice.
            EXPECT_EQ(sample.ddx, 0.0f);
            EXPECT_EQ(sample.ddy, 0.0f);
        }
    }
}

TEST(PeriodicNoise, DerivativesMatchCentralDifferences)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> coord(-50.0, 50.0);
    for (int k = 0; k < 400; ++k) {
        const double x = coord(rng);
        const double y = coord(rng);
        const std::uint32_t seed = rng();
        // Stay away from cell borders, where the difference spans two cells.
        if (std::fabs(x - std::round(x)) < 0.01 || std::fabs(y - std::round(y)) < 0.01) {
            continue;
        }
        const double h = 1e-4;
        const double ddx = (referenceValueNoise(x + h, y, 0, seed) - referenceValueNoise(x - h, y, 0, seed)) / (2 * h);
        const double ddy = (referenceValueNoise(x, y + h, 0, seed) - referenceValueNoise(x, y - h, 0, seed)) / (2 * h);
        const NoiseSample sample = periodicNoise(static_cast<float>(x), static_cast<float>(y), 0, seed);
        EXPECT_NEAR(sample.ddx, ddx, 2e-3 * (1 + std::fabs(ddx))) << x << ", " << y;
        EXPECT_NEAR(sample.ddy, ddy, 2e-3 * (1 + std::fabs(ddy))) << x << ", " << y;
    }
}

// Lattice corners far beyond the 32-bit range: coordinates up to 10^15,
// periods up to the largest int, against the reference in 64-bit integers
// (whose corner indices reach the hash modulo 2^32).
TEST(PeriodicNoise, FarCornersAndLargePeriodsMatchTheReference)
{
    const float xs[] = {3e9f, -3e9f, 2.1e9f, -2.1e9f, 1e15f, -7e14f, 123.25f};
    const int periods[] = {0, 7, 2147483647, (1 << 30) + 3};
    for (const int period : periods) {
        for (const float x : xs) {
            for (const float y : {0.375f, -2.5e9f}) {
                const NoiseSample sample = periodicNoise(x, y, period, 99u);
                EXPECT_NEAR(sample.value, referenceValueNoise(x, y, period, 99u), 2e-5)
                    << x << ", " << y << " period " << period;
            }
        }
    }
    // Past 2^62 a whole float still counts exactly: 10^20 as a float is a
    // multiple of 2^43, so without a period it is lattice line 0 to the hash,
    // and with period 3 the line its remainder names.
    const float far = 1e20f;
    EXPECT_EQ(periodicNoise(far, 5.5f, 0, 4u).value, periodicNoise(0.0f, 5.5f, 0, 4u).value);
    const float remainder = static_cast<float>(std::fmod(static_cast<double>(far), 3.0));
    EXPECT_EQ(periodicNoise(far, 5.5f, 3, 4u).value, periodicNoise(remainder, 5.5f, 3, 4u).value);
}

TEST(FbmNoise, NoOctavesGivesZero)
{
    EXPECT_EQ(fbmNoise(3.7f, -1.2f, 0, 0, 5u), 0.0f);
    EXPECT_EQ(fbmNoise(3.7f, -1.2f, -2, 16, 5u), 0.0f);
}

// The octave sum written out: its own seed per octave, doubling
// coordinates, halving amplitude and a doubling period (128-bit, exact).
double referenceFbm(float x, float y, int octaves, int period, std::uint32_t seed)
{
    double sum = 0;
    double amplitude = 0.5;
    double fx = x;
    double fy = y;
    __int128 p = period;
    for (int i = 0; i < octaves; ++i) {
        sum += amplitude * referenceValueNoise(fx, fy, p, seed + 101u * static_cast<std::uint32_t>(i));
        fx *= 2;
        fy *= 2;
        amplitude *= 0.5;
        if (p >= 1) {
            p *= 2;
        }
    }
    return sum;
}

// Four octaves, and forty, which double the coordinates far past the 32-bit
// range and a period of 5, 2^30 or the largest int past the int range.
TEST(FbmNoise, SumsOctavesWithTheirOwnSeedsAndDoublingPeriod)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-40.0f, 40.0f);
    for (const int octaves : {4, 40}) {
        for (const int period : {0, 5, 1 << 30, 2147483647}) {
            for (int k = 0; k < 100; ++k) {
                const float x = coord(rng);
                const float y = coord(rng);
                const std::uint32_t seed = rng();
                EXPECT_NEAR(fbmNoise(x, y, octaves, period, seed), referenceFbm(x, y, octaves, period, seed), 3e-5)
                    << x << ", " << y << ", " << octaves << " octaves, period " << period;
            }
        }
    }
}

// Octave counts that double the coordinates past the float range (about 128
// for coordinates near 1) or underflow the amplitude: the octaves past 40
// add less than the tolerance, so the sum still equals the 40-octave one and
// is a number, whatever the count.
TEST(FbmNoise, StaysTheSumForOctaveCountsPastTheFloatRange)
{
    struct Case {
        float x, y;
        int period;
    };
    const Case cases[] = {{0.3f, 0.7f, 0}, {1.5f, 100.25f, 0}, {-37.9f, 12.1f, 32}, {0.0f, 0.0f, 5}};
    for (const Case& c : cases) {
        const double expected = referenceFbm(c.x, c.y, 40, c.period, 3u);
        for (const int octaves : {130, 200, 100000, 2147483647}) {
            const float value = fbmNoise(c.x, c.y, octaves, c.period, 3u);
            EXPECT_NEAR(value, expected, 3e-5) << c.x << ", " << c.y << ", " << octaves << " octaves";
        }
    }
}

// A coordinate near the float limit leaves the range after one doubling:
// the later octaves have no lattice to sample and add nothing.
TEST(FbmNoise, EndsAtTheOctaveWhoseCoordinatesLeaveTheFloatRange)
{
    for (const float x : {3.0e38f, -3.0e38f}) {
        const float first = fbmNoise(x, 0.5f, 1, 0, 9u);
        EXPECT_TRUE(std::isfinite(first));
        EXPECT_EQ(fbmNoise(x, 0.5f, 4, 0, 9u), first) << x;
        EXPECT_EQ(fbmNoise(0.5f, x, 4, 16, 9u), fbmNoise(0.5f, x, 1, 16, 9u)) << x;
    }
}

TEST(FbmNoise, TilesWithItsPeriodOnlyWhenGivenOne)
{
    // Dyadic coordinates keep x and x + 32 exact in every octave.
    bool unwrappedDiffers = false;
    for (int k = 0; k < 64; ++k) {
        const float x = 0.125f * static_cast<float>(k) - 3.0f;
        const float y = 0.375f * static_cast<float>(k) + 1.0f;
        EXPECT_EQ(fbmNoise(x + 32.0f, y, 5, 32, 11u), fbmNoise(x, y, 5, 32, 11u));
        EXPECT_EQ(fbmNoise(x, y - 32.0f, 5, 32, 11u), fbmNoise(x, y, 5, 32, 11u));
        unwrappedDiffers |= fbmNoise(x + 32.0f, y, 5, 0, 11u) != fbmNoise(x, y, 5, 0, 11u);
    }
    EXPECT_TRUE(unwrappedDiffers);
}

// A cache must only save hashing: walking a row (small steps that mostly stay
// in one lattice cell), jumping about, and switching seed or period under
// one cache all give exactly the uncached values.
TEST(LatticeCache, GivesExactlyTheUncachedNoise)
{
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> jump(-100.0f, 100.0f);
    std::uniform_real_distribution<float> step(0.0f, 0.3f);
    LatticeCache single;
    LatticeCache octaves[5];
    float x = -3.0f;
    float y = 7.25f;
    for (int k = 0; k < 3000; ++k) {
        if (k % 500 == 0) {
            x = jump(rng);
            y = jump(rng);
        }
        x += step(rng);
        y += 0.1f * step(rng);
        const std::uint32_t seed = k % 700 < 350 ? 5u : 6u;
        const int period = k % 1100 < 550 ? 0 : 16;
        const NoiseSample cached = periodicNoise(x, y, period, seed, single);
        const NoiseSample plain = periodicNoise(x, y, period, seed);
        ASSERT_EQ(cached.value, plain.value) << k;
        ASSERT_EQ(cached.ddx, plain.ddx) << k;
        ASSERT_EQ(cached.ddy, plain.ddy) << k;
        ASSERT_EQ(fbmNoise(x, y, 5, period, seed, octaves), fbmNoise(x, y, 5, period, seed)) << k;
    }
}

} // namespace
} // namespace qlmr
