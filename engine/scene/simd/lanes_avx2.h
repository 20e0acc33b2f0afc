/*
 * Eight-lane float, int and mask values each wrap one 256-bit AVX2 register, and the free
 * functions map each operation of the shared lane set onto one or a few intrinsics. A mask lane is
 * all-ones or all-zero bits held in a float register, so masks feed blends and ANDs directly.
 * Their sign bits give the bit pattern that bits, any, all and count read. Single-lane access goes
 * through an aligned stack copy of the register. Gathers take element indices and a mask, while
 * lookup16 loads its table once and permutes it rather than gathering.
 */
#pragma once

// Eight-lane specialisation on AVX2. FMA is available to the compiler but
// never used here: the build keeps multiply and add separate so this width
// rounds exactly like the four-lane and one-lane ones.

#include <immintrin.h>

#include <cstdint>

namespace qlmr::simd {

template <>
struct vmask<8> {
    static constexpr int size = 8;
    // Each lane is all-ones or all-zero bits, kept as floats so blendv and the float ANDs take it
    // unconverted; a default mask has every lane clear.
    __m256 m = _mm256_setzero_ps();

    vmask() = default;
    // The integer -1 broadcast and reinterpreted as float bits gives every lane all-ones.
    explicit vmask(bool all) : m(all ? _mm256_castsi256_ps(_mm256_set1_epi32(-1)) : _mm256_setzero_ps()) {}
    explicit vmask(__m256 x) : m(x) {}
    // Lane i is set when bit i of b is set: b is broadcast, ANDed with each lane's own bit and
    // compared with that bit. With b = 5, lanes 0 and 2 come out all-ones; bits above 7 are
    // ignored.
    static vmask fromBits(unsigned b) {
        const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        const __m256i sel = _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(b)), bit);
        return vmask(_mm256_castsi256_ps(_mm256_cmpeq_epi32(sel, bit)));
    }
    // movemask packs the eight sign bits, lane i at bit i; a mask lane's sign bit stands for the
    // whole lane.
    bool lane(int i) const { return ((_mm256_movemask_ps(m) >> i) & 1) != 0; }
};

inline vmask<8> operator&(vmask<8> a, vmask<8> b) { return vmask<8>(_mm256_and_ps(a.m, b.m)); }
inline vmask<8> operator|(vmask<8> a, vmask<8> b) { return vmask<8>(_mm256_or_ps(a.m, b.m)); }
inline vmask<8> operator^(vmask<8> a, vmask<8> b) { return vmask<8>(_mm256_xor_ps(a.m, b.m)); }
// Flips every bit, so set lanes clear and clear lanes become all-ones.
inline vmask<8> operator~(vmask<8> a) {
    return vmask<8>(_mm256_xor_ps(a.m, _mm256_castsi256_ps(_mm256_set1_epi32(-1))));
}
// a AND NOT b: the intrinsic complements its first operand, hence b.m is passed first.
inline vmask<8> andNot(vmask<8> a, vmask<8> b) { return vmask<8>(_mm256_andnot_ps(b.m, a.m)); }
// Lane i lands at bit i, eight bits in all, which is why all compares against 0xFF.
inline unsigned bits(vmask<8> a) { return static_cast<unsigned>(_mm256_movemask_ps(a.m)); }
inline bool any(vmask<8> a) { return bits(a) != 0; }
inline bool all(vmask<8> a) { return bits(a) == 0xFFu; }
inline bool none(vmask<8> a) { return bits(a) == 0; }
// The number of set lanes, 0 to 8.
inline int count(vmask<8> a) { return __builtin_popcount(bits(a)); }

template <>
struct vfloat<8> {
    static constexpr int size = 8;
    // Default-constructed lanes are 0.0f.
    __m256 v = _mm256_setzero_ps();

    vfloat() = default;
    // Not explicit, so a plain float broadcasts wherever a vfloat<8> is expected, as in a + 1.0f.
    vfloat(float x) : v(_mm256_set1_ps(x)) {}
    vfloat(__m256 x) : v(x) {}
    // Unaligned load and store: p needs no alignment, unlike stream.
    static vfloat load(const float* p) { return vfloat(_mm256_loadu_ps(p)); }
    void store(float* p) const { _mm256_storeu_ps(p, v); }
    // Non-temporal store to a 32-byte aligned address (see streamFence).
    void stream(float* p) const { _mm256_stream_ps(p, v); }
    // Spills the register to an aligned stack array and reads one element; i must be in [0, 8).
    float lane(int i) const {
        alignas(32) float t[8];
        _mm256_store_ps(t, v);
        return t[i];
    }
    // Read-modify-write through memory: the other seven lanes keep their values.
    void setLane(int i, float x) {
        alignas(32) float t[8];
        _mm256_store_ps(t, v);
        t[i] = x;
        v = _mm256_load_ps(t);
    }
};

template <>
struct vint<8> {
    static constexpr int size = 8;
    __m256i v = _mm256_setzero_si256();

    vint() = default;
    vint(std::int32_t x) : v(_mm256_set1_epi32(x)) {}
    vint(__m256i x) : v(x) {}
    static vint load(const std::int32_t* p) { return vint(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))); }
    // Each lane holds its own position, 0 to 7.
    static vint laneIndex() { return vint(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)); }
    void store(std::int32_t* p) const { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    std::int32_t lane(int i) const {
        alignas(32) std::int32_t t[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
        return t[i];
    }
    void setLane(int i, std::int32_t x) {
        alignas(32) std::int32_t t[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(t), v);
        t[i] = x;
        v = _mm256_load_si256(reinterpret_cast<const __m256i*>(t));
    }
};

// ---- float lanes
inline vfloat<8> operator+(vfloat<8> a, vfloat<8> b) { return _mm256_add_ps(a.v, b.v); }
inline vfloat<8> operator-(vfloat<8> a, vfloat<8> b) { return _mm256_sub_ps(a.v, b.v); }
inline vfloat<8> operator*(vfloat<8> a, vfloat<8> b) { return _mm256_mul_ps(a.v, b.v); }
inline vfloat<8> operator/(vfloat<8> a, vfloat<8> b) { return _mm256_div_ps(a.v, b.v); }
// Flips only the sign bit, so zero and NaN inputs keep their other bits and nothing is rounded.
inline vfloat<8> operator-(vfloat<8> a) { return _mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f)); }

// Ordered compares: a NaN in either operand clears the lane.
inline vmask<8> operator<(vfloat<8> a, vfloat<8> b) { return vmask<8>(_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)); }
inline vmask<8> operator<=(vfloat<8> a, vfloat<8> b) { return vmask<8>(_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)); }
inline vmask<8> operator>(vfloat<8> a, vfloat<8> b) { return vmask<8>(_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)); }
inline vmask<8> operator>=(vfloat<8> a, vfloat<8> b) { return vmask<8>(_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)); }
inline vmask<8> operator==(vfloat<8> a, vfloat<8> b) { return vmask<8>(_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)); }
// Unordered not-equal, so a NaN lane comes out set, matching ~(a == b).
inline vmask<8> operator!=(vfloat<8> a, vfloat<8> b) { return vmask<8>(_mm256_cmp_ps(a.v, b.v, _CMP_NEQ_UQ)); }
// Only NaN is unordered with itself, so a lane is set exactly when it holds NaN.
inline vmask<8> isNan(vfloat<8> a) { return vmask<8>(_mm256_cmp_ps(a.v, a.v, _CMP_UNORD_Q)); }

inline vfloat<8> min(vfloat<8> a, vfloat<8> b) { return _mm256_min_ps(a.v, b.v); }
// Where either operand is NaN the instruction returns the second operand, b; so clamp(x, lo, hi)
// with a NaN x gives lo.
inline vfloat<8> max(vfloat<8> a, vfloat<8> b) { return _mm256_max_ps(a.v, b.v); }
// Clears only the sign bit.
inline vfloat<8> abs(vfloat<8> a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a.v); }
inline vfloat<8> sqrt(vfloat<8> a) { return _mm256_sqrt_ps(a.v); }
// Rounds toward minus infinity: floor(-1.5) is -2.
inline vfloat<8> floor(vfloat<8> a) { return _mm256_floor_ps(a.v); }
// blendv takes its second source where the mask lane's sign bit is set, so a goes second: set
// lanes give a, clear lanes b.
inline vfloat<8> select(vmask<8> m, vfloat<8> a, vfloat<8> b) { return _mm256_blendv_ps(b.v, a.v, m.m); }
// AND with the mask: set lanes pass, clear lanes become +0.0.
inline vfloat<8> keep(vmask<8> m, vfloat<8> a) { return _mm256_and_ps(m.m, a.v); }

// Bit reinterpretations, no numeric conversion.
inline vint<8> asInt(vfloat<8> a) { return _mm256_castps_si256(a.v); }
inline vfloat<8> asFloat(vint<8> a) { return _mm256_castsi256_ps(a.v); }
// Truncates toward zero: 2.7 gives 2, -2.7 gives -2; out-of-range and NaN lanes give INT32_MIN.
inline vint<8> toInt(vfloat<8> a) { return _mm256_cvttps_epi32(a.v); }
inline vfloat<8> toFloat(vint<8> a) { return _mm256_cvtepi32_ps(a.v); }

// ---- integer lanes
inline vint<8> operator+(vint<8> a, vint<8> b) { return _mm256_add_epi32(a.v, b.v); }
inline vint<8> operator-(vint<8> a, vint<8> b) { return _mm256_sub_epi32(a.v, b.v); }
// Keeps the low 32 bits of each product.
inline vint<8> operator*(vint<8> a, vint<8> b) { return _mm256_mullo_epi32(a.v, b.v); }
inline vint<8> operator&(vint<8> a, vint<8> b) { return _mm256_and_si256(a.v, b.v); }
inline vint<8> operator|(vint<8> a, vint<8> b) { return _mm256_or_si256(a.v, b.v); }
inline vint<8> operator^(vint<8> a, vint<8> b) { return _mm256_xor_si256(a.v, b.v); }
// Same operand order as the mask andNot: a AND NOT b.
inline vint<8> andNot(vint<8> a, vint<8> b) { return _mm256_andnot_si256(b.v, a.v); }
// Every lane shifts by the same count n, passed in a register; a count above 31 gives 0 for << and
// shiftRightLogical, and sign fill for >>.
inline vint<8> operator<<(vint<8> a, int n) { return _mm256_sll_epi32(a.v, _mm_cvtsi32_si128(n)); }
// Arithmetic shift: -8 >> 1 is -4.
inline vint<8> operator>>(vint<8> a, int n) { return _mm256_sra_epi32(a.v, _mm_cvtsi32_si128(n)); }
// Fills with zeros: -1 shifted right by 28 is 15.
inline vint<8> shiftRightLogical(vint<8> a, int n) { return _mm256_srl_epi32(a.v, _mm_cvtsi32_si128(n)); }

inline vmask<8> operator==(vint<8> a, vint<8> b) { return vmask<8>(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a.v, b.v))); }
inline vmask<8> operator!=(vint<8> a, vint<8> b) { return ~(a == b); }
// Signed compare; AVX2 offers only equal and greater-than, so the other compares are built from
// these by swapping operands or inverting.
inline vmask<8> operator>(vint<8> a, vint<8> b) { return vmask<8>(_mm256_castsi256_ps(_mm256_cmpgt_epi32(a.v, b.v))); }
inline vmask<8> operator<(vint<8> a, vint<8> b) { return b > a; }
inline vmask<8> operator<=(vint<8> a, vint<8> b) { return ~(a > b); }
inline vmask<8> operator>=(vint<8> a, vint<8> b) { return ~(b > a); }
inline vint<8> min(vint<8> a, vint<8> b) { return _mm256_min_epi32(a.v, b.v); }
inline vint<8> max(vint<8> a, vint<8> b) { return _mm256_max_epi32(a.v, b.v); }
inline vint<8> maxZero(vint<8> a) { return _mm256_max_epi32(a.v, _mm256_setzero_si256()); }
// The full 32-bit multiply; for lanes in [0, 65535] the low 32 bits hold the exact product.
inline vint<8> mulU16(vint<8> a, vint<8> b) { return _mm256_mullo_epi32(a.v, b.v); }
// a * 2^log2 as a shift: one cycle where the multiply takes ten.
inline vint<8> scaleByPow2(vint<8> a, vint<8> log2, vint<8>) { return _mm256_sllv_epi32(a.v, log2.v); }
// Blends through the float form: the mask's sign bits pick a in set lanes, b elsewhere.
inline vint<8> select(vmask<8> m, vint<8> a, vint<8> b) {
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(b.v), _mm256_castsi256_ps(a.v), m.m));
}
inline vint<8> keep(vmask<8> m, vint<8> a) { return _mm256_and_si256(_mm256_castps_si256(m.m), a.v); }
// Set lanes read -1, clear lanes 0.
inline vint<8> asInt(vmask<8> m) { return _mm256_castps_si256(m.m); }

// Hardware gathers; lanes outside the mask are not read and come back 0.
inline vint<8> gather(const std::int32_t* base, vint<8> index, vmask<8> m) {
    // Scale 4: index counts 32-bit elements from base, so an index of 3 reads base[3].
    return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base), index.v,
                                       _mm256_castps_si256(m.m), 4);
}
inline vint<8> gather(const std::uint32_t* base, vint<8> index, vmask<8> m) {
    // The same bits read as signed: a word holding 0xFFFFFFFF comes back as -1.
    return gather(reinterpret_cast<const std::int32_t*>(base), index, m);
}
// 32-bit loads at 2-byte strides, keeping the low half: the field's 8 zero
// entries of padding cover the two bytes read past the last height.
inline vint<8> gatherU16(const std::uint16_t* base, vint<8> index, vmask<8> m) {
    // Scale 2: index counts heights, and each lane loads the 4 bytes at base + 2 * index;
    // little-endian order puts base[index] in the low half.
    const __m256i words = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base),
                                                      index.v, _mm256_castps_si256(m.m), 2);
    // Drops base[index + 1] from the high half, leaving 0 to 65535.
    return _mm256_and_si256(words, _mm256_set1_epi32(0xFFFF));
}

// Two neighbouring heights in one word: base[index] low, base[index + 1] high.
inline vint<8> gatherPairU16(const std::uint16_t* base, vint<8> index, vmask<8> m) {
    // The same load kept whole: x & 0xFFFF gives base[index] and shiftRightLogical(x, 16) gives
    // base[index + 1].
    return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base), index.v,
                                       _mm256_castps_si256(m.m), 2);
}
// Entry i & 15 of a 16-entry table, every lane: two permutes and a blend.
inline vint<8> lookup16(const std::int32_t* table, vint<8> index) {
    // Only the low four bits count: index 21 and index 5 both give table[5].
    const __m256i i = _mm256_and_si256(index.v, _mm256_set1_epi32(15));
    // permutevar8x32 reads only the low three bits of each lane, so lo holds table[i & 7] and hi
    // holds table[8 + (i & 7)].
    const __m256i lo = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(table)), i);
    const __m256i hi =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + 8)), i);
    // Lanes with i above 7 take hi: i = 10 gives hi's lane 2, which is table[10]. The compare
    // fills whole 32-bit lanes, so the byte blend moves whole words; table must hold 16 readable
    // entries.
    return _mm256_blendv_epi8(lo, hi, _mm256_cmpgt_epi32(i, _mm256_set1_epi32(7)));
}

} // namespace qlmr::simd
