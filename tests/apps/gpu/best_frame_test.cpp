// Which of a view's repeated GPU frames the device runs keep.
#include "best_frame.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qlmr {
namespace {

// A frame told apart by its GPU time; `ok` false for a failed render.
struct Shot {
    bool ok;
    double gpuMs;
};

struct KeepCase {
    const char* what;
    int frames;
    std::vector<Shot> shots;  // what the successive renders return
    std::size_t kept;         // index of the shot that must be kept
    std::size_t renders;      // how many renders must run
};

class KeepBestFrame : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepBestFrame, KeepsTheFirstUntilALaterSuccessIsStrictlyFaster)
{
    const KeepCase& c = GetParam();
    SCOPED_TRACE(c.what);
    std::size_t next = 0;
    const GpuFrame kept = keepBestFrame(c.frames, [&] {
        const Shot& shot = c.shots.at(next);
        GpuFrame frame;
        frame.ok = shot.ok;
        frame.gpuMs = shot.gpuMs;
        frame.error = "shot " + std::to_string(next);
        ++next;
        return frame;
    });
    EXPECT_EQ(next, c.renders);
    EXPECT_EQ(kept.error, "shot " + std::to_string(c.kept));
    EXPECT_EQ(kept.ok, c.shots[c.kept].ok);
}

INSTANTIATE_TEST_SUITE_P(
    BestFrame, KeepBestFrame,
    ::testing::Values(
        KeepCase{"one frame", 1, {{true, 5.0}}, 0, 1},
        KeepCase{"no frames asked still renders one", 0, {{true, 5.0}}, 0, 1},
        KeepCase{"the fastest of three", 3, {{true, 5.0}, {true, 3.0}, {true, 4.0}}, 1, 3},
        KeepCase{"an equal time keeps the earlier", 3, {{true, 5.0}, {true, 5.0}, {true, 6.0}}, 0, 3},
        KeepCase{"a failed frame never replaces", 3, {{true, 5.0}, {false, 0.0}, {false, 1.0}}, 0, 3},
        KeepCase{"a success replaces a failed first", 3, {{false, 0.0}, {true, 9.0}, {true, 8.0}}, 2, 3},
        KeepCase{"a failed first stays without a success", 2, {{false, 0.0}, {false, 0.0}}, 0, 2}));

} // namespace
} // namespace qlmr
