/*
 * Builds cameras from an eye and a target and frames the demo's named views. lookAt and
 * programCamera derive the basis the same way: forward points towards the target, right is forward
 * crossed with an up direction (world +Y for programCamera), and up is rebuilt from right and
 * forward. makeViewPresets reads the terrain under the wide eye from the first field.
 */
#include "scene/camera.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qlmr {

Camera Camera::lookAt(Vec3 eye, Vec3 target, Vec3 up, float fovDegrees, uint32_t width, uint32_t height)
{
    Camera camera;
    camera.position = eye;
    camera.forward = normalizeSafe(target - eye);
    camera.right = normalizeSafe(cross(camera.forward, up));
    // Rebuilt rather than taken from the argument, so up is perpendicular to forward even when the
    // given up is only roughly vertical.
    camera.up = cross(camera.right, camera.forward);
    // Degrees to radians, then half the angle; 60 degrees gives tan(30°) ≈ 0.577, the struct's
    // default.
    camera.tanHalfFov = std::tan(fovDegrees * 0.5f * 3.1415927f / 180.0f);
    camera.aspect = float(width) / float(height);
    camera.width = width;
    camera.height = height;
    return camera;
}

float Camera::pixelSpread(const Camera& camera) { return 2.0f * camera.tanHalfFov / float(camera.height); }

ProgramCamera programCamera(Vec3 eye, Vec3 target, uint32_t width, uint32_t height)
{
    ProgramCamera camera;
    camera.position = eye;
    camera.forward = normalizeSafe(target - eye);
    // forward x (0, 1, 0)
    camera.right = normalizeSafe(Vec3{-camera.forward.z, 0.0f, camera.forward.x});
    camera.up = cross(camera.right, camera.forward);
    // Half of the fixed 0.75 radian field; with height 600, pixelSpread below is 2 × 0.3936 / 600
    // ≈ 0.00131.
    camera.tanHalfFov = std::tan(0.375f);
    camera.aspect = float(width) / float(height);
    camera.pixelSpread = 2.0f * camera.tanHalfFov / float(height);
    return camera;
}

ProgramCamera programCamera(const std::pair<Vec3, Vec3>& eyeTarget, uint32_t width, uint32_t height)
{
    return programCamera(eyeTarget.first, eyeTarget.second, width, height);
}

Vec3 orbitEye(float t)
{
    // At t = 0 the eye is about (4.97, 6.35, 8.10); each unit of t turns it 0.7 radians.
    const float a = 0.7f * t + 0.55f;
    return {9.5f * std::sin(a), 6.35f, 9.5f * std::cos(a)};
}

std::vector<ViewPreset> makeViewPresets(const std::vector<DisplacementField>& fields, const DemoLayout& layout)
{
    if (fields.empty()) {
        throw std::invalid_argument("view presets need the terrain field");
    }
    const DisplacementField& terrain = fields[0];
    const Vec3 p = layout.padPosition;
    const Vec3 q = layout.shellCenter;
    const Vec3 a0 = layout.shellAxes[0];
    const Vec3 a1 = layout.shellAxes[1];
    const Vec3 a2 = layout.shellAxes[2];
    const float s = layout.worldSize;
    const float k = layout.heightScale;

    // The wide eye stays 1.8 above the ground under it (the terrain spans x
    // from -S/2 to S/2, its v running from z = S/2 towards -z) and at least
    // 3.4 above the pad.
    const float wideX = p.x - 10.0f;
    const float wideZ = p.z + 24.0f;
    // The ground is read at u = (S/2 + P.x - 10) / S, summed from the left.
    const float u = std::clamp((s / 2.0f + p.x - 10.0f) / s, 0.0f, 1.0f);
    const float v = std::clamp((s / 2.0f - wideZ) / s, 0.0f, 1.0f);
    // Example: worldSize 256 with the pad at x 0, z 0 reads the ground at u ≈ 0.461, v ≈ 0.406;
    // the clamps keep the lookup on the terrain's extent.
    const float wideY = std::max(terrain.sampleHeight(0, u, v) * k + 1.8f, p.y + 3.4f);

    std::vector<ViewPreset> presets;
    presets.push_back({"wide", {wideX, wideY, wideZ}, {p.x + 3.0f, p.y + 2.2f, p.z - 10.0f}, 62.0f, true});
    presets.push_back(
        {"close", {p.x - 3.2f, p.y + 1.25f, p.z - 6.5f}, {p.x + 1.2f, p.y + 0.55f, p.z - 14.6f}, 55.0f, true});
    presets.push_back({"aerial", {p.x - 40.0f, p.y + 55.0f, p.z + 70.0f}, {p.x, p.y, p.z - 30.0f}, 55.0f, true});
    // Placed in the box's own frame through its axes, so it turns with the box; no debug images.
    presets.push_back({"corner", q + 3.6f * a0 + 1.2f * a1 + 3.0f * a2, q + 1.5f * a0 + 1.8f * a1 + 1.5f * a2, 40.0f,
                       false});
    return presets;
}

} // namespace qlmr
