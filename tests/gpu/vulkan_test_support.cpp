/*
 * Sets up two GPU test fixtures. OnDeviceTest opens device 0 of the real machine. FakeVulkanTest
 * loads the fake loader module from its build-time path, looks up the module's config, log and
 * reset entry points, and makes the context load that same module.
 */
#include "vulkan_test_support.h"

#include "support/test_support.h"
#include "support/vulkan_absence.h"

#include <dlfcn.h>

#ifndef QLMR_FAKE_VULKAN_PATH
#error "QLMR_FAKE_VULKAN_PATH must name the fake loader module"
#endif

namespace qlmr::test {

void OnDeviceTest::SetUp()
{
    std::string error;
    if (!context.createInstance(&error)) {
        // Only a machine without Vulkan skips; a driver that is there and
        // fails is a fault to see.
        if (!vulkanIsAbsent(error))
            FAIL() << "Vulkan instance creation failed: " << error;
        if (runningInCi())
            FAIL() << "no Vulkan device in CI: " << error;
        GTEST_SKIP() << "no Vulkan device: " << error;
    }
    ASSERT_TRUE(context.createDevice(0, &error)) << error;
}

void FakeVulkanTest::SetUp()
{
    module = dlopen(QLMR_FAKE_VULKAN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    configFn = reinterpret_cast<QlmrFakeConfigFn>(dlsym(module, "qlmrFakeConfig"));
    logFn = reinterpret_cast<QlmrFakeLogFn>(dlsym(module, "qlmrFakeLog"));
    auto reset = reinterpret_cast<QlmrFakeResetFn>(dlsym(module, "qlmrFakeReset"));
    ASSERT_TRUE(configFn && logFn && reset);
    // Clearing the fake's state before the engine touches it means each test starts from the
    // fake's defaults with an empty log.
    reset();
    context.loaderNames = {QLMR_FAKE_VULKAN_PATH};
}

void FakeVulkanTest::TearDown()
{
    // The context goes first, so it drops its own Vulkan objects and its handle on the module
    // while the fake's code is still mapped.
    context.destroy();
    if (module)
        dlclose(module);
}

void FakeVulkanTest::openDevice()
{
    std::string error;
    ASSERT_TRUE(context.createInstance(&error)) << error;
    ASSERT_TRUE(context.createDevice(0, &error)) << error;
}

} // namespace qlmr::test
