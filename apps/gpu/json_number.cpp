#include "json_number.h"

#include <cmath>
#include <cstdio>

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

} // namespace qlmr
