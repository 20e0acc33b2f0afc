#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace qlmr {

// The larger of the largest error so far and a new one, where an error
// that is not a number (from a NaN normal or distance) counts as the
// largest possible one: std::max would drop it, and the largest error
// would understate a result that failed.
inline double worseError(double largest, double error)
{
    return std::max(largest, std::isnan(error) ? std::numeric_limits<double>::infinity() : error);
}

} // namespace qlmr
