// The agreement verdict line and the PSNR texts of the comparisons.
#include "levels_verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace qlmr {
namespace {

// NaN and infinity stand for "no limit" or "no pixels" and for a zero-error PSNR in the limits and
// measures below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

LevelsLimits prisms()
{
    // The six numbers appear in the line as coverage 0.0100%, depth rel 1e-03, normal 0.100%,
    // material 0 and image 45 dB; the trailing NaN solid limit means prisms never judges solid
    // pixels.
    return {"prisms", 0.0001, 0.001, 0.001, 0, 45.0, kNaN};
}

LevelsMeasures clean()
{
    // Measures of two identical renders: 10000 pixels, 5000 of them hits, every mismatch count
    // left at its default.
    LevelsMeasures m;
    m.pixels = 10000;
    m.hits = 5000;
    // An infinite image PSNR is printed as 999.0 dB rather than "inf".
    m.imageDb = kInf;
    // NaN solid PSNR means there are no solid pixels, so the line gets no solid suffix.
    m.solidDb = kNaN;
    return m;
}

TEST(LevelsVerdict, IdenticalImagesPrint999AndPass)
{
    const LevelsVerdict v = levelsVerdict("wide", clean(), prisms());
    EXPECT_TRUE(v.passed());
    EXPECT_EQ(v.line,
              "  [wide  ] levels (prisms): hit PASS (coverage 0.0000% <= 0.0100%, depth rel 0.0e+00 <= 1e-03, "
              "normal >5 deg 0.000% <= 0.100%, material 0 <= 0) | image PASS (999.0 dB >= 45)\n");
}

TEST(LevelsVerdict, EachLimitFailsItsHalfAtTheFirstValuePastIt)
{
    struct Case {
        const char* what;
        void (*change)(LevelsMeasures&);
        bool hit;
        bool image;
    };
    // Coverage is counted against all pixels and normals against hits: 1 of 10000 is 0.01%,
    // exactly at the limit, while 2 is past it; 5 of 5000 hits is 0.1% and passes, while 6 fails.
    const Case cases[] = {
        {"coverage at limit", [](LevelsMeasures& m) { m.coverageMismatch = 1; }, true, true},
        {"coverage past limit", [](LevelsMeasures& m) { m.coverageMismatch = 2; }, false, true},
        {"normal at limit", [](LevelsMeasures& m) { m.normalOver5 = 5; }, true, true},
        {"normal past limit", [](LevelsMeasures& m) { m.normalOver5 = 6; }, false, true},
        {"depth past limit", [](LevelsMeasures& m) { m.depthRel = 0.0011; }, false, true},
        {"one material", [](LevelsMeasures& m) { m.materialMismatch = 1; }, false, true},
        {"image at limit", [](LevelsMeasures& m) { m.imageDb = 45.0; }, true, true},
        {"image below limit", [](LevelsMeasures& m) { m.imageDb = 44.99; }, true, false},
        {"no hits: normal fraction 0", [](LevelsMeasures& m) { m.hits = 0; m.normalOver5 = 3; }, true, true},
    };
    for (const Case& c : cases) {
        LevelsMeasures m = clean();
        c.change(m);
        const LevelsVerdict v = levelsVerdict("v", m, prisms());
        EXPECT_EQ(v.hitPassed, c.hit) << c.what << ": " << v.line;
        EXPECT_EQ(v.imagePassed, c.image) << c.what << ": " << v.line;
    }
}

TEST(LevelsVerdict, SolidLimitAppliesOnlyWithSolidPixels)
{
    // Unlike prisms, this limit set carries a finite 45 dB solid limit, so solid pixels can fail
    // the image half.
    LevelsLimits oneFrame{"one frame", 0.0001, 0.00001, 0.001, 0, 45.0, 45.0};
    LevelsMeasures m = clean();
    m.imageDb = 50.0;

    m.solidDb = kNaN;  // no critter pixels: no suffix, no limit
    LevelsVerdict v = levelsVerdict("orbit0", m, oneFrame);
    EXPECT_TRUE(v.imagePassed);
    EXPECT_NE(v.line.find("| image PASS (50.0 dB >= 45)\n"), std::string::npos) << v.line;

    // The whole image passes at 50 dB, yet 40 dB on the solid pixels alone fails the image half.
    m.solidDb = 40.0;
    v = levelsVerdict("orbit0", m, oneFrame);
    EXPECT_FALSE(v.imagePassed);
    EXPECT_NE(v.line.find("| image FAIL (50.0 dB >= 45, solid pixels 40.0 dB >= 45)\n"), std::string::npos)
        << v.line;

    // Identical solid pixels pass and show as 999 dB, as an identical image
    // does, not as "inf".
    m.solidDb = kInf;
    v = levelsVerdict("orbit0", m, oneFrame);
    EXPECT_TRUE(v.imagePassed);
    EXPECT_NE(v.line.find("| image PASS (50.0 dB >= 45, solid pixels 999.0 dB >= 45)\n"), std::string::npos)
        << v.line;
}

// What `print` writes to a stream, read back.
template <class Print>
std::string printed(Print print)
{
    char* text = nullptr;
    std::size_t size = 0;
    // POSIX open_memstream allocates and grows the buffer itself; text and size are only final
    // after fclose, and the buffer is freed with free.
    std::FILE* out = open_memstream(&text, &size);
    print(out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

TEST(LevelsVerdict, PrintedLineIsTheVerdictsAndItsResultDecidesTheFailure)
{
    LevelsMeasures failing = clean();
    failing.imageDb = 30.0;
    // Both a passing and a failing verdict are checked, so a returned result that ignored the
    // verdict would be caught.
    for (const LevelsMeasures& m : {clean(), failing}) {
        bool passed = false;
        const std::string line = printed([&](std::FILE* out) { passed = printLevelsVerdict(out, "wide", m, prisms()); });
        const LevelsVerdict v = levelsVerdict("wide", m, prisms());
        EXPECT_EQ(line, v.line);
        EXPECT_EQ(passed, v.passed());
        // Without a stream the line goes to standard output.
        ::testing::internal::CaptureStdout();
        const bool printedPassed = printLevelsVerdict("wide", m, prisms());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), v.line);
        EXPECT_EQ(printedPassed, v.passed());
    }
    // The failing measures have 30 dB, below the 45 dB image limit.
    EXPECT_FALSE(levelsVerdict("wide", failing, prisms()).passed());
}

TEST(Psnr, ExactOnlyForZeroErrorElseTwoDecimals)
{
    // Only a zero error gives "exact"; any other error is shown in dB with two decimals.
    EXPECT_EQ(psnrText(0.0, 300.0), "exact");
    // mse 1: 10 log10(65025) = 48.13 dB.
    EXPECT_EQ(psnrText(300.0, 300.0), "48.13 dB");
    // Zero error gives an infinite PSNR, which psnrText shows as "exact".
    EXPECT_TRUE(std::isinf(psnrDb(0.0, 300.0)));
    EXPECT_NEAR(psnrDb(300.0, 300.0), 48.1308, 1e-4);
}

} // namespace
} // namespace qlmr
