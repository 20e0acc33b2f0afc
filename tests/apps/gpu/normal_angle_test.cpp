// The angle between a GPU normal and its reference in the comparisons.
#include "normal_angle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qlmr {
namespace {

// Neither normal need be of unit length. One of no length has no
// direction: it is 180 degrees from any normal that has one, and agrees
// only with another of no length.
TEST(NormalAngle, DegreesBetweenDirectionsWhateverTheirLength)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        float a[3];
        float b[3];
        double degrees;
    } cases[] = {
        {"same direction, other lengths", {0, 2, 0}, {0, 0.5f, 0}, 0.0},
        {"a right angle", {3, 0, 0}, {0, 0, 1}, 90.0},
        {"45 degrees", {1, 1, 0}, {0, 4, 0}, 45.0},
        {"opposite", {0, 0, -1}, {0, 0, 2}, 180.0},
        {"tiny but with a direction", {0, 1e-20f, 0}, {0, 1, 0}, 0.0},
        {"no length against a direction", {0, 0, 0}, {0, 1, 0}, 180.0},
        {"a direction against no length", {1, 0, 0}, {0, 0, 0}, 180.0},
        {"both of no length", {0, 0, 0}, {0, -0.0f, 0}, 0.0},
        {"NaN", {nan, 1, 0}, {0, 1, 0}, nan},
    };
    for (const auto& k : cases) {
        const double angle = normalAngleDegrees(k.a, k.b);
        if (std::isnan(k.degrees))
            EXPECT_TRUE(std::isnan(angle)) << k.what << ": " << angle;
        else
            EXPECT_NEAR(angle, k.degrees, 1e-4) << k.what;
    }
}

} // namespace
} // namespace qlmr
