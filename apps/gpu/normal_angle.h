#pragma once

#include <algorithm>
#include <cmath>

namespace qlmr {

// The angle in degrees between two normals (x, y, z; neither need be of
// unit length): atan2(|a x b|, a . b) of the two normalised, squared
// lengths floored at 1e-30. A normal of no length has no direction: the
// formula would give it 0 degrees against any normal (atan2(0, 0)), and a
// frame whose normals were never written would pass for one whose normals
// agree. It is 180 degrees from a normal that has a direction, and 0 only
// from another normal of no length. A NaN component gives NaN.
template <class A, class B>
double normalAngleDegrees(const A* a, const B* b)
{
    const double x[3] = {static_cast<double>(a[0]), static_cast<double>(a[1]), static_cast<double>(a[2])};
    const double y[3] = {static_cast<double>(b[0]), static_cast<double>(b[1]), static_cast<double>(b[2])};
    const double xx = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const double yy = y[0] * y[0] + y[1] * y[1] + y[2] * y[2];
    if (xx == 0.0 || yy == 0.0)
        return xx == yy ? 0.0 : 180.0;
    const double lx = std::sqrt(std::max(xx, 1e-30));
    const double ly = std::sqrt(std::max(yy, 1e-30));
    const double u[3] = {x[0] / lx, x[1] / lx, x[2] / lx};
    const double v[3] = {y[0] / ly, y[1] / ly, y[2] / ly};
    const double c[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) *
           57.29578;
}

} // namespace qlmr
