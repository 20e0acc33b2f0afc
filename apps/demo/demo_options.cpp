#include "demo_options.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qlmr {

namespace {

// A whole number for a 32-bit unsigned member. Read in 64 bits and stored
// as the member's type takes it (a negative number wraps round to the top
// half of the range), but one past the 32-bit range stops at its nearest
// end: wrapped, 4294967336 gave a 40-pixel width and 4294967296 a start
// offset of 0, small values that pass every check.
std::uint32_t toUnsigned32(const char* text)
{
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<std::uint32_t>(std::clamp<long long>(value, INT32_MIN, UINT32_MAX));
}

// A decimal for a float member, read as atof reads it. One beyond the
// float range becomes the infinity of its sign, since converting it to
// float is undefined, so that demoOptionsError refuses it with NaN and
// the infinities.
float toFloat(const char* text)
{
    const double value = std::atof(text);
    if (value > std::numeric_limits<float>::max())
        return std::numeric_limits<float>::infinity();
    if (value < -std::numeric_limits<float>::max())
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

} // namespace

ParsedDemoOptions parseDemoOptions(int argc, const char* const* argv, std::FILE* messages)
{
    ParsedDemoOptions parsed;
    DemoOptions& o = parsed;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        // The value of an option that takes one: the next word, consumed;
        // the empty string when the option is the last word.
        auto value = [&]() -> const char* {
            if (i + 1 < argc)
                return argv[++i];
            return "";
        };
        auto is = [word](const char* name) { return std::strcmp(word, name) == 0; };

        if (is("--width")) {
            o.width = toUnsigned32(value());
        } else if (is("--height")) {
            o.height = toUnsigned32(value());
        } else if (is("--out")) {
            o.out = value();
        } else if (is("--terrain")) {
            o.terrain = toUnsigned32(value());
        } else if (is("--lod-bias")) {
            o.lodBias = toFloat(value());
        } else if (is("--frames")) {
            // Compared before it is narrowed: a count below 2, however
            // negative, renders once, and one past the 32-bit range stops at
            // its top. Narrowed first, -2147483649 wrapped around to some two
            // billion renders per view and 4294967298 to 2.
            const long frames = std::atol(value());
            o.frames = frames < 2 ? 1 : static_cast<std::int32_t>(std::min<long>(frames, INT32_MAX));
        } else if (is("--no-lod")) {
            o.lod = false;
        } else if (is("--no-shadows")) {
            o.shadows = false;
        } else if (is("--geometric-normals")) {
            o.geometricNormals = true;
        } else if (is("--cubic-normals")) {
            o.cubicNormals = true;
        } else if (is("--start")) {
            const std::string mode = value();
            o.start = mode == "top" ? 0 : mode == "fixed" ? 2 : 1;
        } else if (is("--start-offset")) {
            o.startOffset = toUnsigned32(value());
        } else if (is("--seed-oracle")) {
            o.seedOracle = true;
        } else if (is("--shell-log2")) {
            o.shellLog2 = toUnsigned32(value());
        } else if (is("--json")) {
            o.json = true;
        } else if (is("--edges")) {
            o.edges = std::strcmp(value(), "none") != 0;
        } else {
            std::fprintf(messages, "unknown option: %s\n", word);
            parsed.unknownWords.emplace_back(word);
        }
    }
    return parsed;
}

std::string demoOptionsError(const DemoOptions& options)
{
    auto check = [](const char* name, std::uint32_t edge) -> std::string {
        if (edge >= 1 && edge <= kMaxDemoImageEdge)
            return {};
        return std::string("--") + name + " must be a whole number from 1 to " +
            std::to_string(kMaxDemoImageEdge) + " (pixels)";
    };
    std::string error = check("width", options.width);
    if (error.empty())
        error = check("height", options.height);
    if (error.empty())
        error = squareFieldEdgeError(options.terrain);
    // The march scales its footprint by 2^bias: NaN made that scale NaN, and
    // the march took it for the finest level, the opposite of what no bias
    // gives, without a word.
    if (error.empty() && !std::isfinite(options.lodBias))
        error = "--lod-bias must be a finite number";
    return error;
}

} // namespace qlmr
