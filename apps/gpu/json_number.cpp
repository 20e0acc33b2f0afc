#include "json_number.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qlmr {

std::string jsonNumber(double value, const char* format)
{
    if (!std::isfinite(value))
        return "null";
    // Sized first: "%.6f" of a large value runs to hundreds of digits.
    const int length = std::snprintf(nullptr, 0, format, value);
    if (length <= 0)
        return "null";
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format, value);
    return text;
}

double worseError(double largest, double error)
{
    return std::max(largest, std::isnan(error) ? std::numeric_limits<double>::infinity() : error);
}

} // namespace qlmr
