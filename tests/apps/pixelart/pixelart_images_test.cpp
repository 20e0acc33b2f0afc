/*
 * Tests that turn frame data and height grids into RGBA byte images. normalsImage maps a
 * G-buffer's three normal planes to colour bytes and paints black any pixel whose depth marks a
 * miss. heightsImage divides each node's height by a scale and paints it as a grey 4 x 4 block.
 * Each test builds its input, calls the function once and checks every pixel, with alpha always
 * 255.
 */
#include "pixelart_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qlmr {
namespace {

TEST(NormalsImage, MissesAreBlackAndHitsMapMinusOneToZeroAndOneTo255)
{
    GBuffer frame;
    frame.resize(6, 4);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 6; ++x) {
            const std::size_t i = frame.index(x, y);
            // Misses fall where x + y is a multiple of 3, for example (0,0), (3,0), (2,1) and
            // (5,1).
            const bool miss = (x + y) % 3 == 0;
            // Both an infinite depth (column 0) and a huge finite one (1e29) must count as misses;
            // hits sit at depth 2.
            frame.plane(GBuffer::Depth)[i] = miss ? (x == 0 ? std::numeric_limits<float>::infinity() : 1e29f) : 2.0f;
            // NormalX runs from -1 at x = 0 to about 1 at x = 5, so both ends of the colour range
            // are sampled.
            frame.plane(GBuffer::NormalX)[i] = -1.0f + 0.4f * float(x);
            frame.plane(GBuffer::NormalY)[i] = 1.0f - 0.5f * float(y);
            frame.plane(GBuffer::NormalZ)[i] = 0.002f * float(x * y);
        }
    }
    const std::vector<std::uint8_t> image = normalsImage(frame);
    ASSERT_EQ(image.size(), 6u * 4u * 4u);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 6; ++x) {
            const std::uint8_t* p = &image[(y * 6 + x) * 4];
            EXPECT_EQ(p[3], 255);
            if ((x + y) % 3 == 0) {
                EXPECT_EQ(p[0] + p[1] + p[2], 0) << x << "," << y;
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const float n = frame.at(GBuffer::NormalX + c, x, y);
                // For example, n = 0 gives 127.5, which rounds to 128, and n = -0.6 gives 0.2 *
                // 255 = 51.
                EXPECT_EQ(p[c], std::lround((n * 0.5f + 0.5f) * 255.0f)) << x << "," << y << " channel " << c;
            }
        }
    }
}

TEST(HeightsImage, EachNodeBecomesAGreyBlockOfFourByFour)
{
    const float scale = 2.0f;
    const std::vector<float> heights = {0.0f, 1.0f, 2.0f, 3.0f, 0.5f, 1.999f};
    const std::vector<std::uint8_t> image = heightsImage(heights, 3, 2, scale);
    ASSERT_EQ(image.size(), 12u * 8u * 4u);
    const int expected[6] = {0, 128, 255, 255, 64, 255}; // round(255 * min(h / 2, 1)); 127.5 rounds up
    for (std::uint32_t y = 0; y < 8; ++y) {
        for (std::uint32_t x = 0; x < 12; ++x) {
            const std::uint8_t* p = &image[(y * 12 + x) * 4];
            // Pixel (x, y) belongs to node (x / 4, y / 4) of the 3-wide field. For example, pixel
            // (9,5) is node 5, height 1.999, whose grey is round(254.87) = 255.
            const int grey = expected[(y / 4) * 3 + x / 4];
            EXPECT_EQ(p[0], grey) << x << "," << y;
            EXPECT_EQ(p[1], grey);
            EXPECT_EQ(p[2], grey);
            EXPECT_EQ(p[3], 255);
        }
    }
}

// Heights and scales that are not ordinary numbers still give a byte each:
// the grey saturates, and one that is no number (NaN, 0 / 0) is black.
TEST(HeightsImage, GreysOfExtremeHeightsAndScalesStayInTheByteRange)
{
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    struct Case {
        float height, scale;
        int grey;
    };
    // Traced through h / scale: 1 / 0 is infinity and saturates to 255, while 0 / 0 and inf / inf
    // are NaN and give 0. max / denorm_min overflows to infinity, giving 255, and 1e-45 / 1e-45 is
    // 1, giving 255.
    const Case cases[] = {
        {nan, 2.0f, 0},          {1.0f, nan, 0},       {0.0f, 0.0f, 0},     {1.0f, 0.0f, 255},
        {-1.0f, 0.0f, 0},        {kInf, 2.0f, 255},    {-kInf, 2.0f, 0},    {kInf, kInf, 0},
        {-3.0f, 2.0f, 0},        {1.0f, -2.0f, 0},     {1e-45f, 1e-45f, 255},
        {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "height " << c.height << " scale " << c.scale);
        const std::vector<std::uint8_t> image = heightsImage(std::vector<float>{c.height}, 1, 1, c.scale);
        ASSERT_EQ(image.size(), 4u * 4u * 4u);
        for (std::size_t p = 0; p < 16; ++p) {
            EXPECT_EQ(image[p * 4], c.grey);
            EXPECT_EQ(image[p * 4 + 3], 255);
        }
    }
}

// A list shorter than the field leaves the nodes it does not hold black.
TEST(HeightsImage, NodesPastTheListAreBlack)
{
    const std::vector<float> heights = {2.0f, 1.0f};
    const std::vector<std::uint8_t> image = heightsImage(heights, 2, 2, 2.0f);
    ASSERT_EQ(image.size(), 8u * 8u * 4u);
    // Heights 2 and 1 at scale 2 give 255 and 128; nodes 2 and 3 have no entry in the list.
    const int expected[4] = {255, 128, 0, 0};
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x)
            EXPECT_EQ(image[(y * 8 + x) * 4], expected[(y / 4) * 2 + x / 4]) << x << "," << y;
}

} // namespace
} // namespace qlmr
