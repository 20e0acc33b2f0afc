/*
 * Holds every vector lane width this build enables to plain scalar code, lane by lane and often
 * bit by bit. The typed suite runs each test once per width taken from TypeParam::value, over
 * float and int inputs that mix fixed edge values with seeded random ones. Float results are
 * compared through their bit patterns, so signed zeros and NaN cannot pass by accident. The
 * integer tests compare against unsigned arithmetic, so overflow wraps in the reference as well.
 * Two plain tests tie the build's lane count and its packet mask type to the variant the binary
 * was built for.
 */
#include "scene/simd/lanes.h"

#include "scene/packets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace qlmr::simd {
namespace {

// Every width this build carries is held lane by lane to the one-lane type,
// which mirrors the x86 instruction semantics the kernels rely on; the
// kernels' pass width is made of two native halves.
template <typename T>
class Lanes : public ::testing::Test {};

using Widths = ::testing::Types<std::integral_constant<int, 1>
#if QLMR_HAVE_LANES4
                                ,
                                std::integral_constant<int, 4>
#endif
#if QLMR_HAVE_LANES8
                                ,
                                std::integral_constant<int, 8>
#endif
#if QLMR_PASS_PACKETS > 1
                                ,
                                std::integral_constant<int, kPassLanes>
#endif
                                >;
// Each TYPED_TEST below is instantiated once for every width in Widths.
TYPED_TEST_SUITE(Lanes, Widths);

// Copies the float's 4 bytes into an integer so comparisons see -0.0 versus +0.0 and NaN bits,
// which == on floats would hide.
std::uint32_t bitsOf(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// Values that trip up emulations: signed zeros, halves, integers, the 2^23
// and 2^31 edges, infinities, NaN and subnormals, plus random ones.
std::vector<float> trickyFloats()
{
    const float inf = std::numeric_limits<float>::infinity();
    // The 28 fixed values include 8388607.5 (2^23 - 0.5, whose floor is 8388607), 8388608 (2^23),
    // -8388609 and ±2147483648 (±2^31); 1e-40 is subnormal.
    std::vector<float> v = {0.0f,      -0.0f,      0.5f,       -0.5f,      1.0f,        -1.0f,       1.5f,
                            -1.5f,     2.0f,       -2.0f,      8388607.5f, -8388607.5f, 8388608.0f,  -8388609.0f,
                            2.1e9f,    -2.1e9f,    2147483648.0f, -2147483648.0f, 3e9f, -3e9f, inf, -inf,
                            std::numeric_limits<float>::quiet_NaN(), 1e-40f, -1e-40f, 1e-30f, 0x1p-80f, 65535.0f};
    // A fixed seed gives the same inputs on every run, so a failing lane can be reproduced.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> big(-1e6f, 1e6f), small(-4.0f, 4.0f);
    // Alternates wide and narrow ranges; 28 + 200 = 228 values are then padded with 0.25 to 232, a
    // multiple of 8, so every width-8 window is full.
    for (int i = 0; i < 200; ++i) v.push_back(i % 2 ? big(rng) : small(rng));
    while (v.size() % 8) v.push_back(0.25f);
    return v;
}

std::vector<std::int32_t> trickyInts()
{
    // 46341 is the smallest value whose square (2147488281) exceeds INT32_MAX, so its products
    // wrap; 19 fixed values plus 200 random make 219, padded with 5s to 224.
    std::vector<std::int32_t> v = {0, 1, -1, 2, -2, 3, 65535, 65536, -65536, 0x7FFFFFFF, INT32_MIN, 46341, -46341, 32768,
                                   123456789, -987654321, 0x10000, 0xFFFF, 255};
    std::mt19937 rng(11);
    // The full-range draws exercise wrapping, and the ±70000 draws straddle the 16-bit edge at
    // 65536 that the masked 16-bit operations depend on.
    std::uniform_int_distribution<std::int32_t> any(INT32_MIN, INT32_MAX), small(-70000, 70000);
    for (int i = 0; i < 200; ++i) v.push_back(i % 2 ? any(rng) : small(rng));
    while (v.size() % 8) v.push_back(5);
    return v;
}

// Runs op over every lane-aligned window of the inputs at width N and
// compares the bit patterns with `reference`, the same operation written on
// plain floats with the x86 instruction's semantics. Width 1 is held to the
// reference as well, so the one-lane type cannot drift from the
// instructions it stands in for.
template <int N, typename Op, typename Reference>
void expectFloatOpMatchesScalar(const std::vector<float>& a, const std::vector<float>& b, Op op,
                                Reference reference, const char* name)
{
    // Windows advance by N, and the input sizes are multiples of 8, so at widths 1, 4 and 8 every
    // element is checked.
    for (std::size_t base = 0; base + N <= a.size(); base += N) {
        const vfloat<N> x = vfloat<N>::load(&a[base]);
        const vfloat<N> y = vfloat<N>::load(&b[base]);
        const vfloat<N> r = op(x, y);
        for (int l = 0; l < N; ++l) {
            const float s = reference(a[base + l], b[base + l]);
            // ASSERT_EQ returns only from this helper on the first mismatch; the caller goes on to
            // check its remaining operations.
            ASSERT_EQ(bitsOf(r.lane(l)), bitsOf(s))
                << name << " of " << a[base + l] << ", " << b[base + l] << " lane " << l;
        }
    }
}

TYPED_TEST(Lanes, FloatArithmeticAndMinMaxMatchScalarBitForBit)
{
    constexpr int N = TypeParam::value;
    const std::vector<float> a = trickyFloats();
    // Reversing pairs a[i] with a[size-1-i], so each lane meets a value from the other end of the
    // list, such as 0 with the padding 0.25.
    const std::vector<float> b(a.rbegin(), a.rend());
    // One generic lambda serves as both the vector op and the scalar reference, since both types
    // have the same operators.
    const auto sum = [](auto x, auto y) { return x + y; };
    expectFloatOpMatchesScalar<N>(a, b, sum, sum, "add");
    const auto difference = [](auto x, auto y) { return x - y; };
    expectFloatOpMatchesScalar<N>(a, b, difference, difference, "sub");
    const auto product = [](auto x, auto y) { return x * y; };
    expectFloatOpMatchesScalar<N>(a, b, product, product, "mul");
    const auto quotient = [](auto x, auto y) { return x / y; };
    expectFloatOpMatchesScalar<N>(a, b, quotient, quotient, "div");
    // minps / maxps give the second operand unless the first is strictly
    // smaller (larger): on NaN and on -0 against +0 too. Against itself,
    // the operands are equal in every lane.
    for (const std::vector<float>* second : {&b, &a}) {
        // With NaN, or with -0 against +0, x < y is false, so the reference returns y, the second
        // operand.
        expectFloatOpMatchesScalar<N>(
            a, *second, [](auto x, auto y) { return min(x, y); }, [](float x, float y) { return x < y ? x : y; },
            "min");
        expectFloatOpMatchesScalar<N>(
            a, *second, [](auto x, auto y) { return max(x, y); }, [](float x, float y) { return x > y ? x : y; },
            "max");
    }
    // Every pairing of the two zeros, in every lane of the widest type.
    std::vector<float> zeros, otherZeros;
    // zeros changes sign with every element and otherZeros with every second element, so each
    // group of four covers (+0,+0), (-0,+0), (+0,-0) and (-0,-0).
    for (int i = 0; i < 16; ++i) {
        zeros.push_back(i & 1 ? -0.0f : 0.0f);
        otherZeros.push_back(i & 2 ? -0.0f : 0.0f);
    }
    expectFloatOpMatchesScalar<N>(
        zeros, otherZeros, [](auto x, auto y) { return min(x, y); },
        [](float x, float y) { return x < y ? x : y; }, "min of zeros");
    expectFloatOpMatchesScalar<N>(
        zeros, otherZeros, [](auto x, auto y) { return max(x, y); },
        [](float x, float y) { return x > y ? x : y; }, "max of zeros");
    // abs and negation only touch the sign bit, NaN's included.
    expectFloatOpMatchesScalar<N>(
        a, b, [](auto x, auto) { return abs(x); }, [](float x, float) { return std::fabs(x); }, "abs");
    expectFloatOpMatchesScalar<N>(
        a, b, [](auto x, auto) { return -x; }, [](float x, float) { return -x; }, "neg");
    // abs is applied before sqrt, so only NaN inputs give NaN, and bitsOf compares those by their
    // bits.
    expectFloatOpMatchesScalar<N>(
        a, b, [](auto x, auto) { return sqrt(abs(x)); }, [](float x, float) { return std::sqrt(std::fabs(x)); },
        "sqrt");
    // A comparison mask feeding select must reproduce the scalar ternary, NaN lanes included:
    // there x < y is false and y is chosen.
    expectFloatOpMatchesScalar<N>(
        a, b, [](auto x, auto y) { return select(x < y, x, y); }, [](float x, float y) { return x < y ? x : y; },
        "select");
}

TYPED_TEST(Lanes, MinMaxReturnTheSecondOperandOnNaN)
{
    constexpr int N = TypeParam::value;
    using VF = vfloat<N>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // min(NaN, 2) gives 2 because NaN < 2 is false; the swapped call below keeps NaN, since 2 <
    // NaN is also false.
    EXPECT_EQ(min(VF(nan), VF(2.0f)).lane(0), 2.0f);
    EXPECT_EQ(max(VF(nan), VF(2.0f)).lane(0), 2.0f);
    // Lane N-1 checks that the broadcast constructor fills the last lane too, not only lane 0.
    EXPECT_TRUE(std::isnan(min(VF(2.0f), VF(nan)).lane(N - 1)));
    EXPECT_TRUE(any(isNan(VF(nan))));
    EXPECT_TRUE(none(isNan(VF(std::numeric_limits<float>::infinity()))));
    EXPECT_EQ(nanTo(VF(nan), VF(7.0f)).lane(0), 7.0f);
}

TYPED_TEST(Lanes, FloorIsExactForEveryMagnitudeAndKeepsTheSign)
{
    constexpr int N = TypeParam::value;
    const std::vector<float> a = trickyFloats();
    for (std::size_t base = 0; base + N <= a.size(); base += N) {
        const vfloat<N> r = floor(vfloat<N>::load(&a[base]));
        for (int l = 0; l < N; ++l) {
            const float expect = std::floor(a[base + l]);
            // NaN results are only required to be NaN, since their payload bits are not checked
            // here.
            if (std::isnan(expect)) {
                EXPECT_TRUE(std::isnan(r.lane(l)));
            } else {
                // The bit comparison requires floor(-0.0) to stay -0.0 and floor(-0.5) to give
                // -1.0, not +0.
                EXPECT_EQ(bitsOf(r.lane(l)), bitsOf(expect)) << "floor(" << a[base + l] << ")";
            }
        }
    }
}

TYPED_TEST(Lanes, ConversionsTruncateAndOverflowToIntMin)
{
    constexpr int N = TypeParam::value;
    const std::vector<float> a = trickyFloats();
    for (std::size_t base = 0; base + N <= a.size(); base += N) {
        const vint<N> r = toInt(vfloat<N>::load(&a[base]));
        for (int l = 0; l < N; ++l) {
            const float x = a[base + l];
            // Out-of-range inputs give INT32_MIN: 3e9, 2147483648 and ±inf do, and so does NaN,
            // whose comparisons are all false. -2147483648 itself is in range, and 1.5 truncates
            // to 1.
            const std::int32_t expect =
                (x >= -2147483648.0f && x < 2147483648.0f) ? static_cast<std::int32_t>(x) : INT32_MIN;
            EXPECT_EQ(r.lane(l), expect) << "toInt(" << x << ")";
        }
    }
    const std::vector<std::int32_t> ints = trickyInts();
    for (std::size_t base = 0; base + N <= ints.size(); base += N) {
        const vfloat<N> r = toFloat(vint<N>::load(&ints[base]));
        // static_cast<float> rounds to nearest, so 123456789 becomes 123456792 in both the vector
        // and the reference.
        for (int l = 0; l < N; ++l) EXPECT_EQ(r.lane(l), static_cast<float>(ints[base + l]));
    }
}

TYPED_TEST(Lanes, FloorLog2AndExp2ReadTheExponentField)
{
    constexpr int N = TypeParam::value;
    using VI = vint<N>;
    // Runs over every normal exponent; exp2Int(e) must equal 2^e and floorLog2 must give e back.
    for (int e = -126; e <= 127; ++e) {
        const vfloat<N> p = exp2Int(VI(e));
        EXPECT_EQ(p.lane(N - 1), std::ldexp(1.0f, e));
        EXPECT_EQ(floorLog2(p).lane(0), e);
        if (e < 127) {
            // Multiplying by 1.999 stays below the next power of two, so the exponent and
            // floorLog2 are unchanged.
            EXPECT_EQ(floorLog2(p * vfloat<N>(1.999f)).lane(0), e);
        }
    }
    EXPECT_EQ(floorLog2(vfloat<N>(1e-30f)).lane(0), -100); // 2^-100 <= 1e-30 < 2^-99
    // 3 lies in [2, 4), so floorLog2 gives 1.
    EXPECT_EQ(floorLog2(vfloat<N>(3.0f)).lane(0), 1);
}

TYPED_TEST(Lanes, IntegerOpsWrapLikeTwosComplement)
{
    constexpr int N = TypeParam::value;
    using VI = vint<N>;
    const std::vector<std::int32_t> a = trickyInts();
    std::vector<std::int32_t> b(a.rbegin(), a.rend());
    for (std::size_t base = 0; base + N <= a.size(); base += N) {
        const VI x = VI::load(&a[base]);
        const VI y = VI::load(&b[base]);
        // Shift counts are constants: x >> 3 keeps the sign (-1 stays -1), while the logical shift
        // turns -1 into 65535.
        const VI mul = x * y, add = x + y, sub = x - y, sra = x >> 3, srl = shiftRightLogical(x, 16), sll = x << 5;
        const VI mn = min(x, y), mx = max(x, y), an = andNot(x, y), positive = maxZero(x);
        // Both operands are cut to their low 16 bits; their product reaches 65535^2 = 4294836225,
        // which fits in uint32 but not int32, hence the unsigned comparison below.
        const VI low = x & VI(0xFFFF), lowProduct = mulU16(low, y & VI(0xFFFF));
        // bits() packs lane l of a mask into bit l, which the loop reads back with (lt >> l) & 1.
        const unsigned lt = bits(x < y), gt = bits(x > y), eq = bits(x == y), le = bits(x <= y);
        for (int l = 0; l < N; ++l) {
            const std::uint32_t ux = std::uint32_t(a[base + l]), uy = std::uint32_t(b[base + l]);
            const std::int32_t sx = a[base + l], sy = b[base + l];
            // The expected values are computed in uint32, where overflow is defined, e.g.
            // INT32_MAX + 1 gives INT32_MIN.
            EXPECT_EQ(mul.lane(l), std::int32_t(ux * uy));
            EXPECT_EQ(add.lane(l), std::int32_t(ux + uy));
            EXPECT_EQ(sub.lane(l), std::int32_t(ux - uy));
            EXPECT_EQ(sra.lane(l), sx >> 3);
            EXPECT_EQ(srl.lane(l), std::int32_t(ux >> 16));
            EXPECT_EQ(sll.lane(l), std::int32_t(ux << 5));
            EXPECT_EQ(mn.lane(l), std::min(sx, sy));
            EXPECT_EQ(mx.lane(l), std::max(sx, sy));
            EXPECT_EQ(an.lane(l), sx & ~sy);
            EXPECT_EQ(positive.lane(l), std::max(sx, 0));
            EXPECT_EQ(std::uint32_t(lowProduct.lane(l)), (ux & 0xFFFFu) * (uy & 0xFFFFu));
            EXPECT_EQ((lt >> l) & 1u, sx < sy ? 1u : 0u);
            EXPECT_EQ((gt >> l) & 1u, sx > sy ? 1u : 0u);
            EXPECT_EQ((eq >> l) & 1u, sx == sy ? 1u : 0u);
            EXPECT_EQ((le >> l) & 1u, sx <= sy ? 1u : 0u);
        }
    }
}

// Index arithmetic on power-of-two level sizes: a row index times the row
// length 2^k, for the indices and sizes a field's levels have.
TYPED_TEST(Lanes, ScaleByPow2IsTheProductWithThePower)
{
    constexpr int N = TypeParam::value;
    using VI = vint<N>;
    std::mt19937 rng(5);
    // The largest case, 65535 << 15 = 2147450880, is still below 2^31, so every product fits a
    // positive int32.
    std::uniform_int_distribution<std::int32_t> index(0, 65535), log2(0, 15);
    for (int round = 0; round < 64; ++round) {
        std::int32_t a[N], k[N];
        for (int l = 0; l < N; ++l) {
            // Round 0 puts the largest index and shift in every lane; later rounds are random.
            a[l] = round == 0 ? 65535 : index(rng);
            k[l] = round == 0 ? 15 : log2(rng);
        }
        std::int32_t p[N];
        for (int l = 0; l < N; ++l) p[l] = 1 << k[l];
        // The power p = 2^k is passed alongside k, and the result must equal a << k.
        const VI r = scaleByPow2(VI::load(a), VI::load(k), VI::load(p));
        for (int l = 0; l < N; ++l)
            ASSERT_EQ(std::uint32_t(r.lane(l)), std::uint32_t(a[l]) << k[l]) << a[l] << " << " << k[l];
    }
}

TYPED_TEST(Lanes, MasksCountSelectAndRoundTripThroughBits)
{
    constexpr int N = TypeParam::value;
    using VM = vmask<N>;
    // full has one bit per lane, e.g. 15 for N = 4, and the loop visits all 2^N masks.
    const unsigned full = (1u << N) - 1u;
    for (unsigned b = 0; b <= full; ++b) {
        const VM m = VM::fromBits(b);
        EXPECT_EQ(bits(m), b);
        EXPECT_EQ(count(m), __builtin_popcount(b));
        EXPECT_EQ(any(m), b != 0);
        EXPECT_EQ(all(m), b == full);
        EXPECT_EQ(none(m), b == 0);
        EXPECT_EQ(bits(~m), full & ~b);
        // The expectations read bits(other) back instead of using b * 5 + 1 directly.
        const VM other = VM::fromBits(b * 5u + 1u);
        EXPECT_EQ(bits(andNot(m, other)), b & ~bits(other));
        EXPECT_EQ(bits(m ^ other), b ^ bits(other));
        const vfloat<N> s = select(m, vfloat<N>(1.0f), vfloat<N>(2.0f));
        const vint<N> si = select(m, vint<N>(-3), vint<N>(4));
        const vfloat<N> kept = keep(m, vfloat<N>(-2.5f));
        const vint<N> keptInt = keep(m, vint<N>(-7)), asInteger = asInt(m);
        for (int l = 0; l < N; ++l) {
            const bool set = ((b >> l) & 1u) != 0;
            EXPECT_EQ(m.lane(l), set);
            EXPECT_EQ(s.lane(l), set ? 1.0f : 2.0f);
            EXPECT_EQ(si.lane(l), set ? -3 : 4);
            // Cleared lanes must hold +0.0, which bitsOf tells apart from -0.0.
            EXPECT_EQ(bitsOf(kept.lane(l)), bitsOf(set ? -2.5f : 0.0f)); // +0, not -0
            EXPECT_EQ(keptInt.lane(l), set ? -7 : 0);
            // A set lane reads as the all-ones word -1.
            EXPECT_EQ(asInteger.lane(l), set ? -1 : 0);
            EXPECT_EQ(maskToOne(m).lane(l), set ? 1.0f : 0.0f);
        }
    }
    EXPECT_EQ(bits(VM(true)), full);
    EXPECT_EQ(bits(VM(false)), 0u);
}

// Masked-off lanes carry an index far outside the array: reading it would
// fault, so the gathers must not touch them, and they come back 0.
TYPED_TEST(Lanes, GathersReadOnlyMaskedLanes)
{
    constexpr int N = TypeParam::value;
    using VI = vint<N>;
    // Eight spare zero entries past index 63 keep gatherPairU16 in bounds when it reads index + 1
    // at index 63.
    std::vector<std::uint16_t> heights(64 + 8, 0);
    std::vector<std::uint32_t> nodes(64 + 8, 0);
    for (int i = 0; i < 64; ++i) {
        // Values range from 65535 down to 3984; entries 0 to 33 have the top bit set, so a gather
        // that sign-extended would come back negative.
        heights[i] = std::uint16_t(65535 - i * 977);
        // Every node has its top bit set, so the checks compare them as uint32.
        nodes[i] = 0x9000'0000u + std::uint32_t(i) * 0x10001u;
    }
    const std::int32_t far = 0x3FFFFFFF;
    for (unsigned b = 0; b < (1u << N); ++b) {
        const vmask<N> m = vmask<N>::fromBits(b);
        VI index;
        // Active lanes get an index in 0..63 that changes with both the lane and the mask;
        // inactive lanes get far.
        for (int l = 0; l < N; ++l) index.setLane(l, (b >> l) & 1u ? (l * 13 + int(b)) % 64 : far);
        const VI h = gatherU16(heights.data(), index, m);
        const VI n = gather(nodes.data(), index, m);
        const VI pair = gatherPairU16(heights.data(), index, m);
        for (int l = 0; l < N; ++l) {
            if ((b >> l) & 1u) {
                EXPECT_EQ(h.lane(l), heights[index.lane(l)]);
                EXPECT_EQ(std::uint32_t(n.lane(l)), nodes[index.lane(l)]);
                // The pair places heights[i] in the low 16 bits and heights[i + 1] in the high 16.
                EXPECT_EQ(std::uint32_t(pair.lane(l)),
                          std::uint32_t(heights[index.lane(l)]) | (std::uint32_t(heights[index.lane(l) + 1]) << 16));
            } else {
                EXPECT_EQ(h.lane(l), 0);
                EXPECT_EQ(n.lane(l), 0);
                EXPECT_EQ(pair.lane(l), 0);
            }
        }
    }
    // The last height of the array is read in full, high bits clear.
    const VI last = gatherU16(heights.data(), VI(63), vmask<N>(true));
    EXPECT_EQ(last.lane(N - 1), heights[63]);
}

TYPED_TEST(Lanes, Lookup16ReadsEveryEntryOfTheTable)
{
    constexpr int N = TypeParam::value;
    std::int32_t table[16];
    // The entries are distinct, and entry 0 is negative (-7), so a wrong index or a lost sign
    // shows up.
    for (int i = 0; i < 16; ++i) table[i] = 1000 * i - 7;
    for (int start = 0; start < 16; ++start) {
        vint<N> index;
        // 5 and 16 share no factor, so over the 16 starts each lane reads every one of the table's
        // entries.
        for (int l = 0; l < N; ++l) index.setLane(l, (start + 5 * l) % 16);
        const vint<N> r = lookup16(table, index);
        for (int l = 0; l < N; ++l) EXPECT_EQ(r.lane(l), table[(start + 5 * l) % 16]);
    }
}

// The variant this binary was built for names its width: 8 lanes for avx2,
// 4 for sse2. A build whose lane definitions went missing fails here rather
// than checking nothing.
TEST(Lanes, BuildWidthFollowsTheVariant)
{
    // QLMR_TEST_VARIANT is a string macro naming the variant this binary was built for.
    const std::string variant = QLMR_TEST_VARIANT;
    ASSERT_TRUE(variant == "avx2" || variant == "sse2") << "unknown variant " << variant;
    EXPECT_EQ(kLanes, variant == "avx2" ? 8 : 4);
#if defined(QLMR_SIMD_AVX2)
    EXPECT_EQ(variant, "avx2");
#elif defined(QLMR_SIMD_SSE2)
    EXPECT_EQ(variant, "sse2");
#else
    ADD_FAILURE() << "neither QLMR_SIMD_AVX2 nor QLMR_SIMD_SSE2 is defined";
#endif
    // LaneFloat must agree with kLanes, which was checked against the variant just above.
    EXPECT_EQ(LaneFloat::size, kLanes);
}

TEST(Lanes, PacketMaskFromABoolSetsOrClearsEveryLane)
{
    // Checked at compile time: a packet's Mask8 is the mask type for exactly kLanes lanes.
    static_assert(std::is_same_v<qlmr::Mask8, vmask<kLanes>>, "one mask per packet lane");
    const unsigned full = (1u << kLanes) - 1u;
    EXPECT_EQ(bits(qlmr::Mask8(true)), full);
    EXPECT_EQ(bits(qlmr::Mask8(false)), 0u);
    // All-ones words, so the mask selects whole lanes.
    const vfloat<kLanes> picked = select(qlmr::Mask8(true), vfloat<kLanes>(1.5f), vfloat<kLanes>(-2.0f));
    for (int l = 0; l < kLanes; ++l) EXPECT_EQ(picked.lane(l), 1.5f);
}

} // namespace
} // namespace qlmr::simd
