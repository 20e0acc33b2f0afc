#pragma once

#include <string>

namespace qlmr {

// A measured value as a JSON number: printf's `format` (one double
// conversion, such as "%.9g") for a finite value, null for an infinite one
// or NaN. JSON has no number for those, and "inf" or "nan" would make the
// whole record unreadable to a JSON reader.
std::string jsonNumber(double value, const char* format);

} // namespace qlmr
