/*
 * Sphere-traces rays against an SdnaProgram. traceProgram first clips the ray to the program's
 * bounding box. It then repeatedly samples evaluateProgram and advances by the returned distance
 * until the sample falls within a tolerance (a hit), is not finite, the step budget runs out (both
 * uncertain) or the next step passes the clipped far end (a miss). finishHit builds the result
 * and, when asked, a normal from evaluateGradient. traceInstance moves the ray into an instance's
 * local frame, traces it there, and maps t, position and normal back to world space.
 */
#include "sdna/tracer.h"

#include <cmath>

#include "sdna/evaluator.h"
#include "sdna/program_interpreter.h"

namespace qlmr {

namespace {

using Vec3 = std::array<float, 3>;

Vec3 pointAlong(const Vec3& o, const Vec3& d, float t) {
    return {o[0] + d[0] * t, o[1] + d[1] * t, o[2] + d[2] * t};
}

// Fills a hit or uncertain result from the last evaluation.
SdnaHit finishHit(const SdnaProgram& program, std::uint8_t status, float t, const Vec3& position,
                  const SdnaSample& sample, std::uint32_t steps, const SdnaTraceOptions& options,
                  const BonePose* pose, std::uint64_t poseCount, const ProgramBounds* bounds) {
    SdnaHit hit;
    hit.hit = status == kSdnaHit;
    hit.status = status;
    hit.t = t;
    hit.position = position;
    hit.material = sample.material;
    hit.distance = sample.distance;
    hit.steps = steps;
    // The normal is the normalised gradient at the stopping point. A zero, infinite or NaN length
    // cannot be normalised, so +Y stands in: a gradient of (0, 0, 0) gives (0, 1, 0).
    if (options.normals) {
        const SdnaGradientSample g =
            evaluateGradient(program, seedPoint(position), pose, poseCount, bounds);
        const float len = std::sqrt(g.gradient[0] * g.gradient[0] + g.gradient[1] * g.gradient[1] +
                                    g.gradient[2] * g.gradient[2]);
        if (len > 0.0f && std::isfinite(len)) {
            hit.normal = {g.gradient[0] / len, g.gradient[1] / len, g.gradient[2] / len};
        } else {
            hit.normal = {0.0f, 1.0f, 0.0f};
        }
    }
    return hit;
}

// Every field except the step count keeps SdnaHit's defaults.
SdnaHit missAfter(std::uint32_t steps) {
    SdnaHit miss;
    miss.steps = steps;
    return miss;
}

}  // namespace

float taperedCapsuleDistance(const std::array<float, 3>& x, const std::array<float, 3>& a,
                             float ra, const std::array<float, 3>& b, float rb) {
    using sdna_detail::Vec;
    return sdna_detail::taperedCapsule(Vec<float>{x[0], x[1], x[2]}, Vec<float>{a[0], a[1], a[2]},
                                       ra, Vec<float>{b[0], b[1], b[2]}, rb);
}

// Slab test: each axis narrows [tnear, tfar] to the t range where the ray lies between that axis's
// bounds. For example, o = 0, d = 2, lo = -4, hi = 6 gives t1 = -2 and t2 = 3. A direction
// component near zero cannot be divided by, so such an axis either keeps the whole range (origin
// inside the slab) or rejects the ray.
bool clipToProgramBox(const SdnaProgram& program, const std::array<float, 3>& origin,
                      const std::array<float, 3>& direction, float& tnear, float& tfar) {
    for (int axis = 0; axis < 3; ++axis) {
        const float o = origin[axis];
        const float d = direction[axis];
        const float lo = program.boundsMin[axis];
        const float hi = program.boundsMax[axis];
        if (std::fabs(d) < 1e-20f) {
            if (o < lo || o > hi) return false;
            continue;
        }
        const float t1 = (lo - o) / d;
        const float t2 = (hi - o) / d;
        tnear = std::fmax(tnear, std::fmin(t1, t2));
        tfar = std::fmin(tfar, std::fmax(t1, t2));
    }
    return tnear <= tfar;
}

SdnaHit traceProgram(const SdnaProgram& program, const std::array<float, 3>& origin,
                     const std::array<float, 3>& direction, float tmin, float tmax,
                     const SdnaTraceOptions& options, const BonePose* pose,
                     std::uint64_t poseCount, const ProgramBounds* bounds) {
    float tnear = tmin;
    float tfar = tmax;
    const bool inBox = clipToProgramBox(program, origin, direction, tnear, tfar);
    // A ray that misses the box, or a zero step budget, returns a miss after 0 evaluations.
    if (!inBox || options.maxSteps == 0) return missAfter(0);

    float t = tnear;
    std::uint32_t steps = 0;
    for (;;) {
        const Vec3 position = pointAlong(origin, direction, t);
        const SdnaSample sample = evaluateProgram(program, position, pose, poseCount, bounds);
        ++steps;
        const float distance = sample.distance;
        // A non-finite distance gives no safe step, so the trace stops here as uncertain rather
        // than as a hit or a miss.
        if (!std::isfinite(distance)) {
            return finishHit(program, kSdnaUncertain, t, position, sample, steps, options, pose,
                             poseCount, bounds);
        }
        // The tolerance grows with distance along the ray. With eps = 0.001 and epsPerDistance =
        // 0.0001, a sample at t = 50 counts as a hit below 0.006.
        if (distance < t * options.epsPerDistance + options.eps) {
            return finishHit(program, kSdnaHit, t, position, sample, steps, options, pose,
                             poseCount, bounds);
        }
        // This check comes before the budget check, so a final step that would leave the clipped
        // range is reported as a miss, not as uncertain.
        if (t + distance > tfar) return missAfter(steps);
        // Running out of steps while still outside the tolerance is reported as uncertain at the
        // last sample.
        if (steps == options.maxSteps) {
            return finishHit(program, kSdnaUncertain, t, position, sample, steps, options, pose,
                             poseCount, bounds);
        }
        t += distance;
    }
}

SdnaHit traceInstance(const SdnaInstance& instance, const std::array<float, 3>& origin,
                      const std::array<float, 3>& direction, float tmin, float tmax,
                      const SdnaTraceOptions& options) {
    if (instance.program == nullptr) return missAfter(0);
    const float s = instance.scale;
    // Only a finite scale above 0 places the program. An infinite one maps
    // every origin onto the program's and turns t back into inf * 0, a hit
    // at NaN; 0, a negative scale or NaN give a range or an origin that is
    // inside out, infinite or not a number. Such an instance is not there.
    if (!(s > 0.0f) || !std::isfinite(s)) return missAfter(0);
    const float inverseScale = 1.0f / s;
    const Vec3 offset{origin[0] - instance.translation[0], origin[1] - instance.translation[1],
                      origin[2] - instance.translation[2]};
    const Vec3 rotated = quatRotate(instance.rotation, offset);
    const Vec3 localOrigin{rotated[0] * inverseScale, rotated[1] * inverseScale,
                           rotated[2] * inverseScale};
    // The direction is rotated but not divided by s, so local t is world t divided by s. This is
    // why tmin and tmax are divided by s here and hit.t is multiplied by s below.
    const Vec3 localDirection = quatRotate(instance.rotation, direction);
    SdnaHit hit = traceProgram(*instance.program, localOrigin, localDirection, tmin / s, tmax / s,
                               options, instance.pose, instance.poseCount, instance.bounds);
    // The position is recomputed from the world ray and the rescaled t, not carried back from the
    // local frame.
    if (hit.status != kSdnaMiss) {
        hit.t = s * hit.t;
        hit.position = pointAlong(origin, direction, hit.t);
        hit.normal = quatRotateForward(instance.rotation, hit.normal);
    }
    return hit;
}

}  // namespace qlmr
