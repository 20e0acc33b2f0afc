#pragma once

#include <string>

namespace qlmr {

// A measured value as a JSON number: printf's `format` (one double
// conversion, such as "%.9g") for a finite value, null for an infinite one
// or NaN. JSON has no number for those, and "inf" or "nan" would make the
// whole record unreadable to a JSON reader.
std::string jsonNumber(double value, const char* format);

// The largest of two error measures, where an error that is not a number
// (a NaN normal) counts as the largest possible one: std::max would drop
// it, and the largest error would understate a frame that failed.
double worseError(double largest, double error);

} // namespace qlmr
