/*
 * Draws the built-in sprites pixel by pixel: a crate from row and column rules, a green hero blob,
 * hash-noise ground tiles, and a benchmark frame that stamps heroes and crates onto a grid. The
 * hero is made in two passes: insideEllipse picks the body pixels and which of them are outline,
 * then highlight, eyes, glints and mouth are drawn over it through heroPixel, which repeats the
 * ellipse test so features stay on the body. Feature positions are computed in float and go
 * through featureCoordinate and pastEdge before use.
 */
#include "builtin_sprites.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qlmr {

namespace {

constexpr std::uint32_t kCrateSeam = rgba(92, 56, 30);
constexpr std::uint32_t kCrateLightPlank = rgba(168, 112, 58);
constexpr std::uint32_t kCrateDarkPlank = rgba(146, 94, 46);
constexpr std::uint32_t kCrateBrace = rgba(196, 142, 80);
constexpr std::uint32_t kCrateNail = rgba(210, 210, 200);
constexpr std::uint32_t kCrateOutline = rgba(48, 28, 18);

constexpr std::uint32_t kHeroOutline = rgba(28, 22, 52);
constexpr std::uint32_t kHeroDark = rgba(38, 112, 66);
constexpr std::uint32_t kHeroMid = rgba(72, 176, 84);
constexpr std::uint32_t kHeroLight = rgba(150, 228, 118);
constexpr std::uint32_t kHeroHighlight = rgba(232, 255, 214);
constexpr std::uint32_t kHeroGlint = rgba(250, 250, 250);

// Writes a hero feature pixel, only where the body is.
void heroPixel(SpriteImage& sprite, int x, int y, std::uint32_t colour)
{
    // insideEllipse refuses negative x and y and anything past the width or on the last row, so
    // the casts to unsigned here only see coordinates inside the sprite.
    if (insideEllipse(x, y, sprite.width, sprite.height))
        sprite.at(std::uint32_t(x), std::uint32_t(y)) = colour;
}

// A feature's coordinate as computed in float (never negative), truncated;
// one beyond the int range stays at its top, which no drawable pixel has,
// instead of a conversion out of range.
int featureCoordinate(float v)
{
    // Floats just below 2^31 lie 128 apart, so this is the largest one under 2^31; every v below
    // it truncates to a value that fits int.
    constexpr float kLargestBelowTwoToThe31 = 2147483520.0f;
    return v < kLargestBelowTwoToThe31 ? int(v) : std::numeric_limits<int>::max();
}

// True once a coordinate lies past the sprite's last column or row. The
// feature coordinates only grow along their loops, so nothing later in the
// loop lands on the sprite: it stops there, and a loop sized by a huge
// width over a few rows ends with the sprite instead of after billions of
// steps.
bool pastEdge(int coordinate, std::uint32_t edge)
{
    // Widened to 64 bits so an edge above INT_MAX is compared as the large unsigned value it is,
    // not wrapped to a negative int.
    return std::int64_t(coordinate) >= std::int64_t(edge);
}

} // namespace

SpriteImage makeCrateSprite(std::uint32_t n)
{
    SpriteImage sprite(n, n);
    const std::int64_t last = std::int64_t(n) - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < n; ++j) {
            std::uint32_t colour;
            // Every fifth row (4, 9, 14, ...) is a seam; the rows between alternate by band, e.g.
            // row 7 is in band 7 / 5 = 1, odd, so light.
            if (i % 5 == 4)
                colour = kCrateSeam;
            else
                colour = (i / 5) % 2 == 1 ? kCrateLightPlank : kCrateDarkPlank;
            const std::int64_t si = i, sj = j;
            // Later tests overwrite earlier ones: plank, then brace (a three-pixel-wide diagonal
            // and a three-pixel frame), then nails at the four inner corners, then the outline
            // ring.
            if (std::abs(si - sj) <= 1 || si < 3 || sj < 3 || si >= std::int64_t(n) - 3 || sj >= std::int64_t(n) - 3)
                colour = kCrateBrace;
            if ((si == 1 || si == last - 1) && (sj == 1 || sj == last - 1))
                colour = kCrateNail;
            if (si == 0 || sj == 0 || si == last || sj == last)
                colour = kCrateOutline;
            sprite.at(j, i) = colour;
        }
    }
    return sprite;
}

bool insideEllipse(int x, int y, std::uint32_t width, std::uint32_t height)
{
    // Worked for 32 x 24: centre (16, 15.84), radii 15.04 and 14.88; row 0 gives dy = (0.5 -
    // 15.84) / 14.88 ≈ -1.03, so the top row is empty, and row 23 is refused by the last-row test.
    if (x < 0 || y < 0 || x >= int(width) || y >= int(height) - 1)
        return false;
    const float cx = 0.5f * float(width), cy = 0.66f * float(height);
    const float rx = 0.47f * float(width), ry = 0.62f * float(height);
    const float dx = (float(x) + 0.5f - cx) / rx;
    const float dy = (float(y) + 0.5f - cy) / ry;
    return dx * dx + dy * dy <= 1.0f;
}

SpriteImage makeHeroSprite(std::uint32_t width, std::uint32_t height)
{
    SpriteImage sprite(width, height);
    const float cx = 0.5f * float(width), cy = 0.66f * float(height);
    const float rx = 0.47f * float(width), ry = 0.62f * float(height);
    static constexpr int kDither[2][2] = {{0, 2}, {3, 1}};
    for (int y = 0; y < int(height); ++y) {
        for (int x = 0; x < int(width); ++x) {
            if (!insideEllipse(x, y, width, height))
                continue;
            // A body pixel with any of its four neighbours outside (past the rim or on the refused
            // last row) becomes the one-pixel outline.
            const bool interior = insideEllipse(x - 1, y, width, height) && insideEllipse(x + 1, y, width, height) &&
                insideEllipse(x, y - 1, width, height) && insideEllipse(x, y + 1, width, height);
            std::uint32_t colour = kHeroOutline;
            if (interior) {
                const float X = (float(x) + 0.5f - cx) / rx;
                const float Y = (float(y) + 0.5f - cy) / ry;
                // A dome height plus a tilt that brightens the upper left, times 6: at pixel (16,
                // 15) of 32 x 24, X ≈ 0.033 and Y ≈ -0.023 give s ≈ 3.15, mid green.
                const float s = 6.0f * (0.58f * std::sqrt(std::max(0.0f, 1.0f - X * X - Y * Y)) - 0.55f * X -
                                        0.6f * Y - 0.05f);
                // Between 0 and 1 the 2 x 2 thresholds dither dark against mid: s = 0.5 gives 4s =
                // 2, dark on the cells holding 2 or 3 and mid on the others; s = 0 is all dark.
                if (s < 0.0f)
                    colour = kHeroDark;
                else if (s < 1.0f)
                    colour = 4.0f * s <= float(kDither[y % 2][x % 2]) ? kHeroDark : kHeroMid;
                else if (s < 3.2f)
                    colour = kHeroMid;
                else
                    colour = kHeroLight;
            }
            sprite.at(std::uint32_t(x), std::uint32_t(y)) = colour;
        }
    }

    // Without pixels there is no body for the features, and their
    // coordinates would divide by a side of 0.
    if (width == 0 || height == 0)
        return sprite;
    // One feature unit per 32 pixels of width, at least 1: width 32 gives u = 1, width 64 gives u
    // = 2.
    const int u = int(std::max<std::uint32_t>(1, width / 32));
    const float W = float(width), H = float(height);
    // A block of feature pixels: rows from `row(i)`, columns from `column(j)`.
    auto block = [&](int rows, int columns, auto row, auto column, std::uint32_t colour) {
        for (int i = 0; i < rows; ++i) {
            const int y = featureCoordinate(row(i));
            if (pastEdge(y, height))
                break;
            for (int j = 0; j < columns; ++j) {
                const int x = featureCoordinate(column(j));
                if (pastEdge(x, width))
                    break;
                heroPixel(sprite, x, y, colour);
            }
        }
    };
    block(
        2 * u, 2 * u, [&](int i) { return H * (0.3f + float(i) / H); },
        [&](int j) { return W * (float(j) / W + 0.3f); }, kHeroHighlight);
    // Eyes at 0.36 W and 0.62 W, 3u rows from 0.55 H; each glint is drawn after its eye, so it
    // overwrites that eye's top-left pixel, e.g. (11, 13) and (19, 13) for 32 x 24.
    for (float A : {0.36f, 0.62f}) {
        block(
            3 * u, 2 * u, [&](int i) { return H * (0.55f + float(i) / H); },
            [&](int j) { return W * (float(j) / W + A); }, kHeroOutline);
        heroPixel(sprite, featureCoordinate(W * A), featureCoordinate(0.55f * H), kHeroGlint);
    }
    block(
        1, 4 * u, [&](int) { return 0.8f * H; }, [&](int i) { return W * (float(i) / W + 0.44f); }, kHeroOutline);
    return sprite;
}

SpriteImage makeGroundTile(std::uint32_t n, int variant, std::uint32_t seed)
{
    SpriteImage sprite(n, n);
    for (std::uint32_t y = 0; y < n; ++y) {
        for (std::uint32_t x = 0; x < n; ++x) {
            std::uint32_t h = x * 374761393u + y * 668265263u - seed * 2048144777u;
            h ^= h >> 13;
            h *= 1274126177u;
            // e is in 0 .. 99; for grass 18 values give light, 10 dark, 71 mid and only 99 a
            // flower, and any variant other than 0 takes the path colours.
            const std::uint32_t e = (h ^ (h >> 16)) % 100u;
            std::uint32_t colour;
            if (variant == 0) {
                if (e <= 17)
                    colour = rgba(104, 182, 74);
                else if (e <= 27)
                    colour = rgba(46, 104, 46);
                else if (e <= 98)
                    colour = rgba(70, 142, 58);
                else
                    colour = rgba(240, 220, 90);
            } else {
                if (e < 14)
                    colour = rgba(196, 186, 166);
                else if (e < 24)
                    colour = rgba(116, 92, 64);
                else
                    colour = rgba(150, 122, 86);
            }
            sprite.at(x, y) = colour;
        }
    }
    return sprite;
}

SpriteImage makeBenchmarkFrame(const SpriteImage& hero, const SpriteImage& crate)
{
    SpriteImage frame(320, 180);
    for (std::uint32_t k = 0; k < 40; ++k) {
        const SpriteImage& sprite = k % 3 == 2 ? crate : hero;
        // Cells are 40 wide and 36 tall in 8 columns and 5 rows; the last, k = 39, starts at (282,
        // 148), so a 32 x 24 hero ends at (313, 171), inside the frame.
        const std::uint32_t left = (k % 8) * 40 + 2;
        const std::uint32_t top = (k / 8) * 36 + 4;
        for (std::uint32_t y = 0; y < sprite.height; ++y) {
            for (std::uint32_t x = 0; x < sprite.width; ++x) {
                const std::uint32_t colour = sprite.at(x, y);
                // A zero top byte counts as transparent and is skipped; the bounds test clips any
                // sprite that would reach past the frame.
                if ((colour >> 24) != 0 && left + x < frame.width && top + y < frame.height)
                    frame.at(left + x, top + y) = colour;
            }
        }
    }
    return frame;
}

} // namespace qlmr
