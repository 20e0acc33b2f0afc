/*
 * Builds each lane count above the native widths out of two halves of N / 2 lanes, recursing until
 * it reaches a specialised width, so vint<16> in an SSE2 build is two vint<8> that are each two
 * vint<4>. Lane i lives in lo when i < N / 2 and in hi at i - N / 2, and loads, stores and bit
 * masks all keep that order, lo first. Every free function is constrained to paired widths and
 * forwards to each half, where overload resolution picks the native or the next paired version. No
 * operation mixes lanes across the halves.
 */
#pragma once

// Lane groups wider than the instruction set's own vectors: N lanes held as
// two halves of N / 2, every operation applied to both (16 SSE2 lanes are
// two halves of 8, each two of 4). The kernels run a group of packets in
// one pass this way (16 lanes in both builds), so the processor overlaps the
// dependent chains of several packets (a walk step waits on its gathers;
// independent steps hide each other's latency).
// Every operation is lane-wise, so a lane's result is the same bits as in
// the narrower group. Included by lanes.h after the native widths.

#include <cstdint>

namespace qlmr::simd {

// The primary templates: the native widths (1, 4 and 8) are specialised.
template <int N>
struct vmask {
    static constexpr int size = N;
    // Its presence marks the width as paired for PairedLanes; the native specialisations lack it,
    // so the generic functions below drop out for them.
    static constexpr bool paired = true;
    // lo holds lanes 0 to N / 2 - 1, hi the rest.
    vmask<N / 2> lo, hi;

    vmask() = default;
    // Sets or clears every lane of both halves.
    explicit vmask(bool all) : lo(all), hi(all) {}
    vmask(vmask<N / 2> l, vmask<N / 2> h) : lo(l), hi(h) {}
    // The low N / 2 bits go to lo and the rest, shifted down, to hi: with N = 16 and b = 0x0103,
    // lo sets lanes 0 and 1 and hi sets its lane 0, which is lane 8.
    static vmask fromBits(unsigned b) {
        return {vmask<N / 2>::fromBits(b & ((1u << (N / 2)) - 1u)), vmask<N / 2>::fromBits(b >> (N / 2))};
    }
    // With N = 16, lane 11 is hi.lane(3); i must be in [0, N).
    bool lane(int i) const { return i < N / 2 ? lo.lane(i) : hi.lane(i - N / 2); }
};

template <int N>
struct vfloat {
    static constexpr int size = N;
    static constexpr bool paired = true;
    vfloat<N / 2> lo, hi;

    vfloat() = default;
    vfloat(float x) : lo(x), hi(x) {}
    vfloat(vfloat<N / 2> l, vfloat<N / 2> h) : lo(l), hi(h) {}
    // lo reads p[0] to p[N / 2 - 1] and hi the next N / 2 floats, so lane i is p[i] as at native
    // widths.
    static vfloat load(const float* p) { return {vfloat<N / 2>::load(p), vfloat<N / 2>::load(p + N / 2)}; }
    void store(float* p) const {
        lo.store(p);
        hi.store(p + N / 2);
    }
    // Each half streams at its own address, so whatever alignment stream needs must hold at both p
    // and p + N / 2.
    void stream(float* p) const {
        lo.stream(p);
        hi.stream(p + N / 2);
    }
    float lane(int i) const { return i < N / 2 ? lo.lane(i) : hi.lane(i - N / 2); }
    // Writes into one half only; the other half is untouched.
    void setLane(int i, float x) {
        if (i < N / 2)
            lo.setLane(i, x);
        else
            hi.setLane(i - N / 2, x);
    }
};

template <int N>
struct vint {
    static constexpr int size = N;
    static constexpr bool paired = true;
    vint<N / 2> lo, hi;

    vint() = default;
    // Broadcasts x into both halves and, like the native constructors, converts implicitly.
    vint(std::int32_t x) : lo(x), hi(x) {}
    vint(vint<N / 2> l, vint<N / 2> h) : lo(l), hi(h) {}
    static vint load(const std::int32_t* p) { return {vint<N / 2>::load(p), vint<N / 2>::load(p + N / 2)}; }
    // hi adds N / 2 to lo's indices, so N = 16 yields 0 to 15 in order.
    static vint laneIndex() {
        const vint<N / 2> first = vint<N / 2>::laneIndex();
        return {first, first + vint<N / 2>(N / 2)};
    }
    void store(std::int32_t* p) const {
        lo.store(p);
        hi.store(p + N / 2);
    }
    std::int32_t lane(int i) const { return i < N / 2 ? lo.lane(i) : hi.lane(i - N / 2); }
    void setLane(int i, std::int32_t x) {
        if (i < N / 2)
            lo.setLane(i, x);
        else
            hi.setLane(i - N / 2, x);
    }
};

// Widths made of two halves (the native specialisations have no `paired`).
template <int N>
concept PairedLanes = requires { vmask<N>::paired; };

// ---- masks
template <int N> requires PairedLanes<N>
inline vmask<N> operator&(vmask<N> a, vmask<N> b) { return {a.lo & b.lo, a.hi & b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator|(vmask<N> a, vmask<N> b) { return {a.lo | b.lo, a.hi | b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator^(vmask<N> a, vmask<N> b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator~(vmask<N> a) { return {~a.lo, ~a.hi}; }
// a AND NOT b in each half, the same operand order as the native andNot.
template <int N> requires PairedLanes<N>
inline vmask<N> andNot(vmask<N> a, vmask<N> b) { return {andNot(a.lo, b.lo), andNot(a.hi, b.hi)}; }
// lo's bits stay low and hi's move up N / 2 places, so bit i is lane i; an unsigned holds lanes
// only up to N = 32.
template <int N> requires PairedLanes<N>
inline unsigned bits(vmask<N> a) { return bits(a.lo) | (bits(a.hi) << (N / 2)); }
template <int N> requires PairedLanes<N>
inline bool any(vmask<N> a) { return bits(a) != 0; }
// 1u << 32 would be undefined for a 32-bit unsigned, so the full 32-lane mask is written ~0u; N =
// 16 compares against 0xFFFF.
template <int N> requires PairedLanes<N>
inline bool all(vmask<N> a) { return bits(a) == (N == 32 ? ~0u : (1u << N) - 1u); }
template <int N> requires PairedLanes<N>
inline bool none(vmask<N> a) { return bits(a) == 0; }
// Counts the combined bit mask, 0 to N.
template <int N> requires PairedLanes<N>
inline int count(vmask<N> a) { return __builtin_popcount(bits(a)); }

// ---- float lanes
template <int N> requires PairedLanes<N>
inline vfloat<N> operator+(vfloat<N> a, vfloat<N> b) { return {a.lo + b.lo, a.hi + b.hi}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> operator-(vfloat<N> a, vfloat<N> b) { return {a.lo - b.lo, a.hi - b.hi}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> operator*(vfloat<N> a, vfloat<N> b) { return {a.lo * b.lo, a.hi * b.hi}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> operator/(vfloat<N> a, vfloat<N> b) { return {a.lo / b.lo, a.hi / b.hi}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> operator-(vfloat<N> a) { return {-a.lo, -a.hi}; }

// Each half compares under its native rules, so NaN lanes give the same results as at the native
// width.
template <int N> requires PairedLanes<N>
inline vmask<N> operator<(vfloat<N> a, vfloat<N> b) { return {a.lo < b.lo, a.hi < b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator<=(vfloat<N> a, vfloat<N> b) { return {a.lo <= b.lo, a.hi <= b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator>(vfloat<N> a, vfloat<N> b) { return {a.lo > b.lo, a.hi > b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator>=(vfloat<N> a, vfloat<N> b) { return {a.lo >= b.lo, a.hi >= b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator==(vfloat<N> a, vfloat<N> b) { return {a.lo == b.lo, a.hi == b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator!=(vfloat<N> a, vfloat<N> b) { return {a.lo != b.lo, a.hi != b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> isNan(vfloat<N> a) { return {isNan(a.lo), isNan(a.hi)}; }

// The native NaN rule of min and max, second operand returned, carries through because each half
// keeps the operand order.
template <int N> requires PairedLanes<N>
inline vfloat<N> min(vfloat<N> a, vfloat<N> b) { return {min(a.lo, b.lo), min(a.hi, b.hi)}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> max(vfloat<N> a, vfloat<N> b) { return {max(a.lo, b.lo), max(a.hi, b.hi)}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> abs(vfloat<N> a) { return {abs(a.lo), abs(a.hi)}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> sqrt(vfloat<N> a) { return {sqrt(a.lo), sqrt(a.hi)}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> floor(vfloat<N> a) { return {floor(a.lo), floor(a.hi)}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> keep(vmask<N> m, vfloat<N> a) { return {keep(m.lo, a.lo), keep(m.hi, a.hi)}; }
// The mask splits at the same place as the values, so lane i of m picks lane i of a or b.
template <int N> requires PairedLanes<N>
inline vfloat<N> select(vmask<N> m, vfloat<N> a, vfloat<N> b) {
    return {select(m.lo, a.lo, b.lo), select(m.hi, a.hi, b.hi)};
}

template <int N> requires PairedLanes<N>
inline vint<N> asInt(vfloat<N> a) { return {asInt(a.lo), asInt(a.hi)}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> asFloat(vint<N> a) { return {asFloat(a.lo), asFloat(a.hi)}; }
// Truncation and the out-of-range result follow the native width, half by half.
template <int N> requires PairedLanes<N>
inline vint<N> toInt(vfloat<N> a) { return {toInt(a.lo), toInt(a.hi)}; }
template <int N> requires PairedLanes<N>
inline vfloat<N> toFloat(vint<N> a) { return {toFloat(a.lo), toFloat(a.hi)}; }

// ---- integer lanes
template <int N> requires PairedLanes<N>
inline vint<N> operator+(vint<N> a, vint<N> b) { return {a.lo + b.lo, a.hi + b.hi}; }
template <int N> requires PairedLanes<N>
inline vint<N> operator-(vint<N> a, vint<N> b) { return {a.lo - b.lo, a.hi - b.hi}; }
template <int N> requires PairedLanes<N>
inline vint<N> operator*(vint<N> a, vint<N> b) { return {a.lo * b.lo, a.hi * b.hi}; }
template <int N> requires PairedLanes<N>
inline vint<N> operator&(vint<N> a, vint<N> b) { return {a.lo & b.lo, a.hi & b.hi}; }
template <int N> requires PairedLanes<N>
inline vint<N> operator|(vint<N> a, vint<N> b) { return {a.lo | b.lo, a.hi | b.hi}; }
template <int N> requires PairedLanes<N>
inline vint<N> operator^(vint<N> a, vint<N> b) { return {a.lo ^ b.lo, a.hi ^ b.hi}; }
template <int N> requires PairedLanes<N>
inline vint<N> andNot(vint<N> a, vint<N> b) { return {andNot(a.lo, b.lo), andNot(a.hi, b.hi)}; }
// The single count n applies to both halves.
template <int N> requires PairedLanes<N>
inline vint<N> operator<<(vint<N> a, int n) { return {a.lo << n, a.hi << n}; }
template <int N> requires PairedLanes<N>
inline vint<N> operator>>(vint<N> a, int n) { return {a.lo >> n, a.hi >> n}; }
template <int N> requires PairedLanes<N>
inline vint<N> shiftRightLogical(vint<N> a, int n) { return {shiftRightLogical(a.lo, n), shiftRightLogical(a.hi, n)}; }

template <int N> requires PairedLanes<N>
inline vmask<N> operator==(vint<N> a, vint<N> b) { return {a.lo == b.lo, a.hi == b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator!=(vint<N> a, vint<N> b) { return {a.lo != b.lo, a.hi != b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator<(vint<N> a, vint<N> b) { return {a.lo < b.lo, a.hi < b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator>(vint<N> a, vint<N> b) { return {a.lo > b.lo, a.hi > b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator<=(vint<N> a, vint<N> b) { return {a.lo <= b.lo, a.hi <= b.hi}; }
template <int N> requires PairedLanes<N>
inline vmask<N> operator>=(vint<N> a, vint<N> b) { return {a.lo >= b.lo, a.hi >= b.hi}; }
template <int N> requires PairedLanes<N>
inline vint<N> min(vint<N> a, vint<N> b) { return {min(a.lo, b.lo), min(a.hi, b.hi)}; }
template <int N> requires PairedLanes<N>
inline vint<N> max(vint<N> a, vint<N> b) { return {max(a.lo, b.lo), max(a.hi, b.hi)}; }
template <int N> requires PairedLanes<N>
inline vint<N> maxZero(vint<N> a) { return {maxZero(a.lo), maxZero(a.hi)}; }
template <int N> requires PairedLanes<N>
inline vint<N> mulU16(vint<N> a, vint<N> b) { return {mulU16(a.lo, b.lo), mulU16(a.hi, b.hi)}; }
// pow2 is passed down beside log2 so each half's width can use whichever of the two it needs.
template <int N> requires PairedLanes<N>
inline vint<N> scaleByPow2(vint<N> a, vint<N> log2, vint<N> pow2) {
    return {scaleByPow2(a.lo, log2.lo, pow2.lo), scaleByPow2(a.hi, log2.hi, pow2.hi)};
}
template <int N> requires PairedLanes<N>
inline vint<N> keep(vmask<N> m, vint<N> a) { return {keep(m.lo, a.lo), keep(m.hi, a.hi)}; }
template <int N> requires PairedLanes<N>
inline vint<N> asInt(vmask<N> m) { return {asInt(m.lo), asInt(m.hi)}; }
template <int N> requires PairedLanes<N>
inline vint<N> select(vmask<N> m, vint<N> a, vint<N> b) { return {select(m.lo, a.lo, b.lo), select(m.hi, a.hi, b.hi)}; }

// Both halves index from the same base with their own indices and masks, so each lane reads the
// element its index names, as at the native width.
template <int N> requires PairedLanes<N>
inline vint<N> gather(const std::int32_t* base, vint<N> index, vmask<N> m) {
    return {gather(base, index.lo, m.lo), gather(base, index.hi, m.hi)};
}
template <int N> requires PairedLanes<N>
inline vint<N> gather(const std::uint32_t* base, vint<N> index, vmask<N> m) {
    return {gather(base, index.lo, m.lo), gather(base, index.hi, m.hi)};
}
// Each half's loads read the same two bytes past a height as at the native width, so the padding
// rule holds unchanged.
template <int N> requires PairedLanes<N>
inline vint<N> gatherU16(const std::uint16_t* base, vint<N> index, vmask<N> m) {
    return {gatherU16(base, index.lo, m.lo), gatherU16(base, index.hi, m.hi)};
}
template <int N> requires PairedLanes<N>
inline vint<N> gatherPairU16(const std::uint16_t* base, vint<N> index, vmask<N> m) {
    return {gatherPairU16(base, index.lo, m.lo), gatherPairU16(base, index.hi, m.hi)};
}
// Each half looks up in the whole 16-entry table; the table is not split.
template <int N> requires PairedLanes<N>
inline vint<N> lookup16(const std::int32_t* table, vint<N> index) {
    return {lookup16(table, index.lo), lookup16(table, index.hi)};
}

} // namespace qlmr::simd
