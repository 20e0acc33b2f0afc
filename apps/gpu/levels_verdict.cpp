/*
 * Turns the image and hit-buffer measures of one view into a pass or fail against a set of limits,
 * and formats the one report line. psnrDb and psnrText give the peak signal-to-noise ratio for
 * 8-bit channels, where 65025 is 255 squared. levelsVerdict keeps two separate verdicts: one for
 * the hit buffers (coverage, depth, normals, material) and one for the image in decibels.
 * printLevelsVerdict writes that line to a stream and returns whether the view passed.
 */
#include "levels_verdict.h"

#include "common/format_text.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace qlmr {

double psnrDb(double squaredSum, double samples)
{
    // A zero error has no finite ratio, so it reads as infinity. For example, squaredSum 65025
    // over 100 samples gives 10 * log10(100) = 20 dB.
    if (squaredSum == 0.0)
        return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(65025.0 * samples / squaredSum);
}

std::string psnrText(double squaredSum, double samples)
{
    // With no samples the mean error is taken as 0, so the text reads "exact" rather than dividing
    // by zero. For example, an mse of 6.5025 gives 10 * log10(10000) = "40.00 dB".
    const double mse = samples > 0.0 ? squaredSum / samples : 0.0;
    if (mse == 0.0)
        return "exact";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f dB", 10.0 * std::log10(65025.0 / mse));
    return text;
}

LevelsVerdict levelsVerdict(const std::string& view, const LevelsMeasures& m, const LevelsLimits& limits)
{
    // Coverage is a fraction of all pixels, but the normal fraction is taken over hit pixels only.
    // A zero denominator gives 0 and passes.
    const double coverage =
        m.pixels > 0 ? static_cast<double>(m.coverageMismatch) / static_cast<double>(m.pixels) : 0.0;
    const double normalFraction =
        m.hits > 0 ? static_cast<double>(m.normalOver5) / static_cast<double>(m.hits) : 0.0;

    LevelsVerdict verdict;
    verdict.hitPassed = coverage <= limits.coverage && m.depthRel <= limits.depthRel &&
                        normalFraction <= limits.normal && m.materialMismatch <= limits.material;
    // A NaN solid limit or a NaN solid measure leaves the solid-pixel check out of the image
    // verdict.
    verdict.imagePassed = m.imageDb >= limits.imageDb &&
                          (std::isnan(limits.solidDb) || std::isnan(m.solidDb) || m.solidDb >= limits.solidDb);

    std::string suffix;
    if (!std::isnan(m.solidDb) && !std::isnan(limits.solidDb)) {
        char text[96];
        // Identical solid pixels show as 999 dB, as an identical image does,
        // rather than as "inf".
        const double solidShown = std::isinf(m.solidDb) ? 999.0 : m.solidDb;
        std::snprintf(text, sizeof text, ", solid pixels %.1f dB >= %.0f", solidShown, limits.solidDb);
        suffix = text;
    }
    // An infinite image PSNR prints as 999 so that the %.1f field stays numeric.
    const double imageShown = std::isinf(m.imageDb) ? 999.0 : m.imageDb;
    const std::string line =
        formatText("  [%-6s] levels (%s): hit %s (coverage %.4f%% <= %.4f%%, depth rel %.1e <= %.0e, normal >5 deg "
                   "%.3f%% <= %.3f%%, material %zu <= %zu) | image %s (%.1f dB >= %.0f%s)\n",
                   view.c_str(), limits.label.c_str(), verdict.hitPassed ? "PASS" : "FAIL", coverage * 100.0,
                   limits.coverage * 100.0, m.depthRel, limits.depthRel, normalFraction * 100.0, limits.normal * 100.0,
                   m.materialMismatch, limits.material, verdict.imagePassed ? "PASS" : "FAIL", imageShown,
                   limits.imageDb, suffix.c_str());
    verdict.line = line;
    return verdict;
}

bool printLevelsVerdict(std::FILE* out, const std::string& view, const LevelsMeasures& measures,
                        const LevelsLimits& limits)
{
    const LevelsVerdict verdict = levelsVerdict(view, measures, limits);
    std::fputs(verdict.line.c_str(), out);
    // The returned result is the verdict's passed(), computed from the same verdict that was
    // printed.
    return verdict.passed();
}

bool printLevelsVerdict(const std::string& view, const LevelsMeasures& measures, const LevelsLimits& limits)
{
    return printLevelsVerdict(stdout, view, measures, limits);
}

} // namespace qlmr
