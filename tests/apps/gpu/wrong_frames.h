#pragma once

// Deliberately wrong GPU frames made from a right one, for the tests of the
// comparisons that must fail them: every plane the frame holds moved or
// cleared alike, row-major, f.width to a row.
#include "gpu/gpu_renderer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qlmr::test {

// One row of a table of frames and their verdicts: what `spoil` does to a
// right fixture, and whether the hit and the image halves then pass.
template <class Fixture>
struct VerdictCase {
    const char* what;
    std::function<void(Fixture&)> spoil;
    bool hit;
    bool image;
};

// The frame whose pixel (x, y) holds every plane of f's pixel source(x, y).
inline GpuFrame remappedFrame(const GpuFrame& f,
                              const std::function<std::size_t(std::uint32_t x, std::uint32_t y)>& source)
{
    GpuFrame r = f;
    for (std::uint32_t y = 0; y < f.height; ++y) {
        for (std::uint32_t x = 0; x < f.width; ++x) {
            const std::size_t to = static_cast<std::size_t>(y) * f.width + x;
            const std::size_t from = source(x, y);
            r.depth[to] = f.depth[from];
            if (!f.status.empty())
                r.status[to] = f.status[from];
            std::copy_n(&f.normal[from * 4], 4, &r.normal[to * 4]);
            if (!f.color.empty())
                std::copy_n(&f.color[from * 4], 4, &r.color[to * 4]);
        }
    }
    return r;
}

// Every pixel one to the right, the last column coming round to the first.
inline GpuFrame shiftedRight(const GpuFrame& f)
{
    return remappedFrame(f, [&](std::uint32_t x, std::uint32_t y) {
        return static_cast<std::size_t>(y) * f.width + (x + f.width - 1) % f.width;
    });
}

inline GpuFrame mirrored(const GpuFrame& f)
{
    return remappedFrame(
        f, [&](std::uint32_t x, std::uint32_t y) { return static_cast<std::size_t>(y) * f.width + f.width - 1 - x; });
}

inline GpuFrame upsideDown(const GpuFrame& f)
{
    return remappedFrame(
        f, [&](std::uint32_t x, std::uint32_t y) { return static_cast<std::size_t>(f.height - 1 - y) * f.width + x; });
}

// Every plane zero: depth 0 (a hit at the camera), no normal, black, status 0.
inline void zeroAllPlanes(GpuFrame& f)
{
    for (std::vector<float>* plane : {&f.depth, &f.normal, &f.color})
        std::fill(plane->begin(), plane->end(), 0.0f);
    std::fill(f.status.begin(), f.status.end(), 0u);
}

// The normal plane's x, y and z left at 0, as if never written.
inline void eraseNormals(GpuFrame& f)
{
    for (std::size_t i = 0; i + 3 < f.normal.size(); i += 4)
        std::fill_n(&f.normal[i], 3, 0.0f);
}

} // namespace qlmr::test
