/*
 * Gives the one-lane types vmask<1>, vfloat<1> and vint<1> the same operations the wide widths
 * have, each done on one plain bool, float or int32. Shading templates instantiated at width 1
 * therefore run as ordinary scalar code. The lane index given to lane and setLane is ignored,
 * integer arithmetic goes through uint32_t so overflow wraps, and gathers and table reads
 * dereference their pointer only where the mask is set.
 */
#pragma once

// One-lane specialisation: plain float, int and bool. It is the same march
// compiled as a scalar path, and the oracle that the wide widths are held to,
// so every operation mirrors the x86 vector instruction it stands for
// (minps/maxps operand order, cvttps overflow value, floor keeping the sign).

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qlmr::simd {

template <>
struct vmask<1> {
    static constexpr int size = 1;
    bool m = false;

    vmask() = default;
    explicit vmask(bool all) : m(all) {}
    // Only bit 0 counts: fromBits(6) gives false and fromBits(7) gives true.
    static vmask fromBits(unsigned bits) { return vmask((bits & 1u) != 0); }
    // The index is ignored; every index names the one lane.
    bool lane(int) const { return m; }
};

inline vmask<1> operator&(vmask<1> a, vmask<1> b) { return vmask<1>(a.m && b.m); }
inline vmask<1> operator|(vmask<1> a, vmask<1> b) { return vmask<1>(a.m || b.m); }
inline vmask<1> operator^(vmask<1> a, vmask<1> b) { return vmask<1>(a.m != b.m); }
inline vmask<1> operator~(vmask<1> a) { return vmask<1>(!a.m); }
inline vmask<1> andNot(vmask<1> a, vmask<1> b) { return vmask<1>(a.m && !b.m); }
// Returns 1 or 0, so code that walks lane bits with shifts or ctz runs unchanged at width 1.
inline unsigned bits(vmask<1> a) { return a.m ? 1u : 0u; }
inline bool any(vmask<1> a) { return a.m; }
inline bool all(vmask<1> a) { return a.m; }
inline bool none(vmask<1> a) { return !a.m; }
inline int count(vmask<1> a) { return a.m ? 1 : 0; }

template <>
struct vfloat<1> {
    static constexpr int size = 1;
    float v = 0.0f;

    vfloat() = default;
    // Implicit, so the operators below can return a plain float expression and shading code can
    // mix float literals with lanes.
    vfloat(float x) : v(x) {}
    static vfloat load(const float* p) { return vfloat(p[0]); }
    void store(float* p) const { p[0] = v; }
    // A plain store; unlike the vector stream it has no alignment requirement.
    void stream(float* p) const { p[0] = v; }
    float lane(int) const { return v; }
    void setLane(int, float x) { v = x; }
};

template <>
struct vint<1> {
    static constexpr int size = 1;
    std::int32_t v = 0;

    vint() = default;
    vint(std::int32_t x) : v(x) {}
    static vint load(const std::int32_t* p) { return vint(p[0]); }
    // The only lane is lane 0.
    static vint laneIndex() { return vint(0); }
    void store(std::int32_t* p) const { p[0] = v; }
    std::int32_t lane(int) const { return v; }
    void setLane(int, std::int32_t x) { v = x; }
};

// ---- float lanes
inline vfloat<1> operator+(vfloat<1> a, vfloat<1> b) { return a.v + b.v; }
inline vfloat<1> operator-(vfloat<1> a, vfloat<1> b) { return a.v - b.v; }
inline vfloat<1> operator*(vfloat<1> a, vfloat<1> b) { return a.v * b.v; }
inline vfloat<1> operator/(vfloat<1> a, vfloat<1> b) { return a.v / b.v; }
inline vfloat<1> operator-(vfloat<1> a) { return -a.v; }

inline vmask<1> operator<(vfloat<1> a, vfloat<1> b) { return vmask<1>(a.v < b.v); }
inline vmask<1> operator<=(vfloat<1> a, vfloat<1> b) { return vmask<1>(a.v <= b.v); }
inline vmask<1> operator>(vfloat<1> a, vfloat<1> b) { return vmask<1>(a.v > b.v); }
inline vmask<1> operator>=(vfloat<1> a, vfloat<1> b) { return vmask<1>(a.v >= b.v); }
inline vmask<1> operator==(vfloat<1> a, vfloat<1> b) { return vmask<1>(a.v == b.v); }
// Written as !(==) so a NaN operand gives true, like the unordered vector compare; NaN != NaN is
// true here.
inline vmask<1> operator!=(vfloat<1> a, vfloat<1> b) { return vmask<1>(!(a.v == b.v)); }
// NaN is the only value that compares unequal to itself.
inline vmask<1> isNan(vfloat<1> a) { return vmask<1>(a.v != a.v); }

// minps / maxps: the second operand wins when either is NaN.
inline vfloat<1> min(vfloat<1> a, vfloat<1> b) { return a.v < b.v ? a.v : b.v; }
// As with min, a NaN in either operand returns b: max(NaN, 2) is 2, while max(2, NaN) is NaN.
inline vfloat<1> max(vfloat<1> a, vfloat<1> b) { return a.v > b.v ? a.v : b.v; }
inline vfloat<1> abs(vfloat<1> a) { return std::fabs(a.v); }
inline vfloat<1> sqrt(vfloat<1> a) { return std::sqrt(a.v); }
// std::floor keeps -0 as -0 and passes inf and NaN through, the same as the four-lane
// truncate-and-correct.
inline vfloat<1> floor(vfloat<1> a) { return std::floor(a.v); }
inline vfloat<1> select(vmask<1> m, vfloat<1> a, vfloat<1> b) { return m.m ? a : b; }
// An unset mask gives +0, the same as and-ing a zero mask into the bits.
inline vfloat<1> keep(vmask<1> m, vfloat<1> a) { return m.m ? a : vfloat<1>(0.0f); }

// memcpy reinterprets the bits without breaking aliasing rules; no numeric conversion happens.
inline vint<1> asInt(vfloat<1> a) {
    std::int32_t i;
    std::memcpy(&i, &a.v, 4);
    return i;
}
inline vfloat<1> asFloat(vint<1> a) {
    float f;
    std::memcpy(&f, &a.v, 4);
    return f;
}
// cvttps2dq: out-of-range and NaN inputs give INT32_MIN.
inline vint<1> toInt(vfloat<1> a) {
    // The negated range test also catches NaN, because every comparison with NaN is false. 3e9f
    // and -inf give INT32_MIN. -2147483648.0f is in range and converts exactly.
    if (!(a.v >= -2147483648.0f && a.v < 2147483648.0f)) return INT32_MIN;
    // static_cast truncates toward zero: -1.7f gives -1 and 1.7f gives 1.
    return static_cast<std::int32_t>(a.v);
}
inline vfloat<1> toFloat(vint<1> a) { return static_cast<float>(a.v); }

// ---- integer lanes (two's complement wrap, as the vector units do)
inline std::int32_t wrapInt(std::uint32_t x) { return static_cast<std::int32_t>(x); }
// The sum is formed in uint32_t and cast back, so it wraps: INT32_MAX + 1 gives INT32_MIN.
inline vint<1> operator+(vint<1> a, vint<1> b) { return wrapInt(std::uint32_t(a.v) + std::uint32_t(b.v)); }
inline vint<1> operator-(vint<1> a, vint<1> b) { return wrapInt(std::uint32_t(a.v) - std::uint32_t(b.v)); }
inline vint<1> operator*(vint<1> a, vint<1> b) { return wrapInt(std::uint32_t(a.v) * std::uint32_t(b.v)); }
inline vint<1> operator&(vint<1> a, vint<1> b) { return a.v & b.v; }
inline vint<1> operator|(vint<1> a, vint<1> b) { return a.v | b.v; }
inline vint<1> operator^(vint<1> a, vint<1> b) { return a.v ^ b.v; }
inline vint<1> andNot(vint<1> a, vint<1> b) { return a.v & ~b.v; }
inline vint<1> operator<<(vint<1> a, int n) { return wrapInt(std::uint32_t(a.v) << n); }
// Arithmetic shift on the signed value: -8 >> 1 is -4. shiftRightLogical fills with zeros instead.
inline vint<1> operator>>(vint<1> a, int n) { return a.v >> n; }
inline vint<1> shiftRightLogical(vint<1> a, int n) { return wrapInt(std::uint32_t(a.v) >> n); }

inline vmask<1> operator==(vint<1> a, vint<1> b) { return vmask<1>(a.v == b.v); }
inline vmask<1> operator!=(vint<1> a, vint<1> b) { return vmask<1>(a.v != b.v); }
inline vmask<1> operator<(vint<1> a, vint<1> b) { return vmask<1>(a.v < b.v); }
inline vmask<1> operator>(vint<1> a, vint<1> b) { return vmask<1>(a.v > b.v); }
inline vmask<1> operator<=(vint<1> a, vint<1> b) { return vmask<1>(a.v <= b.v); }
inline vmask<1> operator>=(vint<1> a, vint<1> b) { return vmask<1>(a.v >= b.v); }
inline vint<1> maxZero(vint<1> a) { return a.v > 0 ? a : vint<1>(0); }
// A full 32-bit product. For operands in [0, 65535] it equals the four-lane 16-bit emulation.
inline vint<1> mulU16(vint<1> a, vint<1> b) { return wrapInt(std::uint32_t(a.v) * std::uint32_t(b.v)); }
// Uses the shift count and ignores the third argument, while the four-lane form uses only the
// third. Both give a * 2^k only when the second argument is k and the third is 2^k, e.g. 3 and 8.
inline vint<1> scaleByPow2(vint<1> a, vint<1> log2, vint<1>) { return wrapInt(std::uint32_t(a.v) << log2.v); }
inline vint<1> min(vint<1> a, vint<1> b) { return a.v < b.v ? a : b; }
inline vint<1> max(vint<1> a, vint<1> b) { return a.v > b.v ? a : b; }
inline vint<1> select(vmask<1> m, vint<1> a, vint<1> b) { return m.m ? a : b; }
inline vint<1> keep(vmask<1> m, vint<1> a) { return m.m ? a : vint<1>(0); }
// A set lane is all ones (-1), as a vector mask lane would be.
inline vint<1> asInt(vmask<1> m) { return m.m ? -1 : 0; }

// Gathers read only the lanes of the mask; the others come back 0.
inline vint<1> gather(const std::int32_t* base, vint<1> index, vmask<1> m) { return m.m ? base[index.v] : 0; }
// A uint32 entry keeps its bits, so values above INT32_MAX come back negative.
inline vint<1> gather(const std::uint32_t* base, vint<1> index, vmask<1> m) {
    return m.m ? static_cast<std::int32_t>(base[index.v]) : 0;
}
// The 16-bit entry is zero-extended, giving 0..65535.
inline vint<1> gatherU16(const std::uint16_t* base, vint<1> index, vmask<1> m) {
    return m.m ? static_cast<std::int32_t>(base[index.v]) : 0;
}

// Two neighbouring heights in one word: base[index] low, base[index + 1] high.
inline vint<1> gatherPairU16(const std::uint16_t* base, vint<1> index, vmask<1> m) {
    // Reads base[index + 1] as well, so the entry after index must exist.
    return m.m ? static_cast<std::int32_t>(std::uint32_t(base[index.v]) | (std::uint32_t(base[index.v + 1]) << 16)) : 0;
}
// Entry i & 15 of a 16-entry table, every lane.
inline vint<1> lookup16(const std::int32_t* table, vint<1> index) { return table[index.v & 15]; }

} // namespace qlmr::simd
