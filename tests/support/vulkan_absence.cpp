#include "support/vulkan_absence.h"

namespace qlmr::test {

bool vulkanIsAbsent(const std::string& instanceError)
{
    return instanceError == "Vulkan loader not found" || instanceError == "no Vulkan devices" ||
           instanceError == "vkCreateInstance failed (VkResult -9)";
}

bool programFoundNoVulkan(const std::string& output)
{
    const std::string prefix = "Vulkan unavailable: ";
    const std::size_t at = output.find(prefix);
    if (at == std::string::npos || (at > 0 && output[at - 1] != '\n'))
        return false;
    const std::size_t start = at + prefix.size();
    const std::size_t end = output.find('\n', start);
    return vulkanIsAbsent(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

} // namespace qlmr::test
