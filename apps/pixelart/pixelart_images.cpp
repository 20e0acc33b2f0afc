/*
 * Turns frame and relief data into RGBA8 byte pictures, four bytes per pixel in rows from the top;
 * normalsImage colours each hit pixel by its normal, heightsImage greys each height node and
 * enlarges it by kHeightsZoom.
 */
#include "pixelart_images.h"

#include <algorithm>
#include <cmath>

namespace qlmr {

namespace {

// Maps -1 .. 1 onto 0 .. 255: -1 gives 0, 0 gives 127.5 rounded to 128, 1 gives 255; values
// outside are clamped.
std::uint8_t unitToByte(float v) { return std::uint8_t(std::lround(std::clamp((v * 0.5f + 0.5f) * 255.0f, 0.0f, 255.0f))); }

} // namespace

std::vector<std::uint8_t> normalsImage(const GBuffer& frame)
{
    std::vector<std::uint8_t> rgba(std::size_t(frame.width) * frame.height * 4, 0);
    for (std::uint32_t y = 0; y < frame.height; ++y) {
        for (std::uint32_t x = 0; x < frame.width; ++x) {
            std::uint8_t* p = rgba.data() + (std::size_t(y) * frame.width + x) * 4;
            p[3] = 255;
            // Written as a negated test so a NaN depth, like a miss, leaves the pixel black.
            if (!(frame.at(GBuffer::Depth, x, y) < 1e29f))
                continue;
            p[0] = unitToByte(frame.at(GBuffer::NormalX, x, y));
            p[1] = unitToByte(frame.at(GBuffer::NormalY, x, y));
            p[2] = unitToByte(frame.at(GBuffer::NormalZ, x, y));
        }
    }
    return rgba;
}

std::vector<std::uint8_t> heightsImage(std::span<const float> heights, std::uint32_t width, std::uint32_t height,
                                       float heightScale)
{
    const std::uint32_t outWidth = width * kHeightsZoom;
    std::vector<std::uint8_t> rgba(std::size_t(outWidth) * height * kHeightsZoom * 4);
    for (std::uint32_t y = 0; y < height * kHeightsZoom; ++y) {
        for (std::uint32_t x = 0; x < outWidth; ++x) {
            const std::size_t node = std::size_t(y / kHeightsZoom) * width + x / kHeightsZoom;
            // Nodes the list does not hold are black, not read past its end.
            const float h = node < heights.size() ? heights[node] : 0.0f;
            // Example: height 0.5 with scale 2 gives 63.75, rounded to 64; a negative height gives
            // 0 or less and stays black.
            const float g = std::round(255.0f * std::min(h / heightScale, 1.0f));
            // A height or scale that gives no number (NaN, 0 / 0) is black:
            // converting NaN to a byte is undefined.
            const std::uint8_t grey = g > 0.0f ? std::uint8_t(std::min(g, 255.0f)) : 0;
            std::uint8_t* p = rgba.data() + (std::size_t(y) * outWidth + x) * 4;
            p[0] = p[1] = p[2] = grey;
            p[3] = 255;
        }
    }
    return rgba;
}

} // namespace qlmr
