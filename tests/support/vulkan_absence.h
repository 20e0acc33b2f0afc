#pragma once

#include <string>

namespace qlmr::test {

// True when a failed VulkanContext::createInstance says the machine has no
// Vulkan device to run on: no loader, no driver (the loader's
// VK_ERROR_INCOMPATIBLE_DRIVER) or an empty device list. Device tests skip
// only then (outside CI); any other failure is a fault they must report.
bool vulkanIsAbsent(const std::string& instanceError);

// The same for a program's "Vulkan unavailable: <reason>" line: true when
// `output` holds that line and its reason is one of the above.
bool programFoundNoVulkan(const std::string& output);

} // namespace qlmr::test
