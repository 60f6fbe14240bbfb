/*
 * The daemon's camera feed makes each frame from a copy of the pattern converted once: its
 * frames must be the test pattern as the camera draws it, frame by frame, with the moving bar
 * where that frame has it, and must not carry what plug-ins did to the previous one.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "DaemonOptions.h"
#include "FrameFeed.h"
#include "IEPlugInFrame.h"
#include "Pictures.h"

namespace android {
namespace daemon {
namespace {

/* The rows of one plane, without the padding at the end of each. */
std::vector<uint8_t> rowsOf(const IEPlugInFrame& frame, int plane) {
    const uint32_t rows = IEPlugInFrame_PlaneRows(&frame, plane);
    const uint32_t bytes = IEPlugInFrame_RowBytes(&frame, plane);
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* row = frame.plane[plane] + size_t(y) * frame.stride[plane];
        out.insert(out.end(), row, row + bytes);
    }
    return out;
}

TEST(FrameFeed, EachFrameIsThePatternOfItsNumberWhateverWasDoneToTheOneBefore) {
    // An odd bar position and width, and a mark that the bar passes under.
    for (const auto& size : {std::make_pair(640u, 480u), std::make_pair(326u, 182u)}) {
        DaemonOptions options;
        options.width = size.first;
        options.height = size.second;
        FrameFeed feed(options);
        std::string error;
        ASSERT_TRUE(feed.open(&error)) << error;
        for (uint64_t n : {0, 1, 7, 59, 60, 61, 100}) {
            SCOPED_TRACE(testing::Message() << size.first << "x" << size.second << " frame "
                                            << n);
            const IEPlugInFrame got = feed.frame(n);
            EXPECT_EQ(n, got.frameNumber);
            camera::CameraFrame drawn(IEPLUGIN_PIXEL_FORMAT_NV21, got.width, got.height);
            drawn.fill(camera::testPattern(got.width, got.height, n));
            const IEPlugInFrame expected = drawn.header(n, 0);
            EXPECT_EQ(rowsOf(expected, 0), rowsOf(got, 0));
            // A V,U pair the bar covers in part may keep the colour beneath it: at most the
            // two pairs at the bar's edges in each row differ, and the row of pairs the bar's
            // last row ends in.
            const std::vector<uint8_t> wantChroma = rowsOf(expected, 1);
            const std::vector<uint8_t> gotChroma = rowsOf(got, 1);
            ASSERT_EQ(wantChroma.size(), gotChroma.size());
            const camera::PatternSweep bar = camera::testPatternSweep(got.width, got.height, n);
            for (uint32_t y = 0; y < got.height / 2; ++y) {
                for (uint32_t pair = 0; pair < got.width / 2; ++pair) {
                    const size_t at = size_t(y) * got.width + 2 * pair;
                    const bool edge = pair == bar.x / 2 || pair == (bar.x + bar.width) / 2 ||
                                      y == bar.rows / 2;
                    if (edge) continue;
                    ASSERT_EQ(wantChroma[at], gotChroma[at]) << "pair " << pair << " row " << y;
                    ASSERT_EQ(wantChroma[at + 1], gotChroma[at + 1]) << "pair " << pair;
                }
            }
            // What a plug-in does to this frame must not reach the next.
            memset(got.plane[0], 0, size_t(got.stride[0]) * got.height);
            memset(got.plane[1], 0, size_t(got.stride[1]) * (got.height / 2));
        }
    }
}

}  // namespace
}  // namespace daemon
}  // namespace android
