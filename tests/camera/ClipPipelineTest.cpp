/*
 * The camera's frame pipeline on its own: a source that stamps each frame with its number, the
 * test's thread as the plug-ins (checks the stamp, marks the frame processed) and a sink that
 * records what reaches it. Each stage waits a seeded random while at each step, so that the
 * runs visit many orders of the three threads: the frames must arrive whole, in order, once,
 * processed, and the run must end cleanly however it ends (the source's end, its failure, or
 * a stop in the middle).
 */
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ClipPipeline.h"
#include "IEPlugInFrame.h"
#include "Pictures.h"

using namespace android;
using namespace android::camera;

namespace {

constexpr uint8_t kProcessed = 0xA5;

/* A pause of up to 200 µs, or none, drawn from the stage's own generator. */
class Jitter {
public:
    explicit Jitter(uint64_t seed) : mRandom(seed) {}
    void pause() {
        const uint32_t r = mRandom();
        if (r % 3 == 0) return;
        const timespec wait{0, long(r % 200000)};
        nanosleep(&wait, nullptr);
    }

private:
    std::mt19937 mRandom;
};

void stamp(CameraFrame* frame, uint64_t number) {
    IEPlugInFrame planes = frame->header(0, 0);
    for (int i = 0; i < 8; ++i) planes.plane[0][i] = uint8_t(number >> (8 * i));
    planes.plane[0][8] = 0;
}

uint64_t stampOf(CameraFrame* frame) {
    IEPlugInFrame planes = frame->header(0, 0);
    uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number |= uint64_t(planes.plane[0][i]) << (8 * i);
    return number;
}

uint8_t markOf(CameraFrame* frame) {
    return frame->header(0, 0).plane[0][8];
}

struct Case {
    const char* name;
    /* Frames the source has. */
    uint64_t frames;
    /* The source fails instead of giving this frame; -1 for never. */
    long failAt;
    /* The test's thread ends the run after this many frames; -1 to take them all. */
    long stopAfter;
    size_t pool;
};

/* What the sink saw, for the checks after the run. */
struct SinkLog {
    std::mutex lock;
    std::vector<uint64_t> numbers;
    std::vector<std::string> faults;
};

void runCase(const Case& c, uint64_t seed) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    Jitter sourceJitter(seed * 3 + 1), sinkJitter(seed * 3 + 2), takerJitter(seed * 3 + 3);
    std::atomic<uint64_t> filled{0};
    std::atomic<int> framesMade{0};
    std::set<CameraFrame*> distinctFrames;
    std::mutex framesLock;
    SinkLog sink;

    ClipPipeline pipeline(
            [&](std::unique_ptr<CameraFrame>* frame, std::string* error) {
                sourceJitter.pause();
                const uint64_t number = filled.load();
                if (c.failAt >= 0 && number == uint64_t(c.failAt)) {
                    *error = "damaged at frame " + std::to_string(number);
                    return -1;
                }
                if (number == c.frames) return 0;
                if (!*frame) {
                    frame->reset(new CameraFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 16, 16));
                    ++framesMade;
                    std::lock_guard<std::mutex> hold(framesLock);
                    distinctFrames.insert(frame->get());
                }
                stamp(frame->get(), number);
                filled = number + 1;
                return 1;
            },
            [&](PipelineFrame& done) {
                sinkJitter.pause();
                std::lock_guard<std::mutex> hold(sink.lock);
                if (stampOf(done.frame.get()) != done.number ||
                    markOf(done.frame.get()) != kProcessed) {
                    sink.faults.push_back("frame " + std::to_string(done.number) +
                                          " reached the sink changed or unprocessed");
                }
                sink.numbers.push_back(done.number);
            },
            c.pool);
    pipeline.start();

    // Where the run ends and what the last frame must be.
    const uint64_t available = c.failAt >= 0 ? uint64_t(c.failAt) : c.frames;
    const uint64_t wanted =
            c.stopAfter >= 0 ? std::min<uint64_t>(available, uint64_t(c.stopAfter)) : available;
    uint64_t taken = 0;
    while (taken < wanted) {
        PipelineFrame* frame = pipeline.take();
        ASSERT_NE(nullptr, frame) << "frame " << taken << " never came";
        EXPECT_EQ(taken, frame->number);
        EXPECT_EQ(taken, stampOf(frame->frame.get()));
        EXPECT_EQ(taken + 1 == available, frame->last) << "frame " << taken;
        takerJitter.pause();
        frame->frame->header(0, 0).plane[0][8] = kProcessed;
        pipeline.put(frame);
        ++taken;
    }
    if (c.stopAfter < 0) {
        EXPECT_EQ(nullptr, pipeline.take());
    }

    std::string error;
    const bool clean = pipeline.finish(&error);
    // A stop before the source reached its failure never sees it.
    const bool failureSeen = c.failAt >= 0 && (c.stopAfter < 0 || c.stopAfter > c.failAt);
    EXPECT_EQ(!failureSeen, clean);
    if (failureSeen) {
        EXPECT_EQ("damaged at frame " + std::to_string(c.failAt), error);
    }

    std::lock_guard<std::mutex> hold(sink.lock);
    EXPECT_TRUE(sink.faults.empty()) << sink.faults.front();
    ASSERT_EQ(wanted, sink.numbers.size());
    for (uint64_t i = 0; i < wanted; ++i) EXPECT_EQ(i, sink.numbers[i]);
    // The source never ran further ahead than the pool, and made no frame beyond it.
    EXPECT_LE(filled.load(), wanted + c.pool);
    EXPECT_LE(size_t(framesMade.load()), c.pool);
    EXPECT_EQ(size_t(framesMade.load()), distinctFrames.size());
}

const Case kCases[] = {
        {"every frame", 40, -1, -1, ClipPipeline::kDefaultPoolSize},
        {"a pool of two", 25, -1, -1, 2},
        {"one frame", 1, -1, -1, ClipPipeline::kDefaultPoolSize},
        {"no frame", 0, -1, -1, ClipPipeline::kDefaultPoolSize},
        {"the source fails", 30, 17, -1, ClipPipeline::kDefaultPoolSize},
        {"the source fails at once", 30, 0, -1, ClipPipeline::kDefaultPoolSize},
        {"a stop in the middle", 40, -1, 11, ClipPipeline::kDefaultPoolSize},
        {"a stop at the first frame", 40, -1, 1, ClipPipeline::kDefaultPoolSize},
        {"a stop before any frame", 40, -1, 0, ClipPipeline::kDefaultPoolSize},
        {"a stop before the source's failure", 40, 20, 5, 3},
};

TEST(ClipPipeline, FramesArriveWholeInOrderOnceUnderManySchedules) {
    for (const Case& c : kCases) {
        for (uint64_t seed = 1; seed <= 24; ++seed) {
            runCase(c, seed);
            if (HasFatalFailure()) return;
        }
    }
}

TEST(ClipPipeline, ADestroyedPipelineEndsItsThreads) {
    // Left without finish, as a run that returns early leaves it: the destructor stops the
    // source, which would otherwise wait for a slot for ever.
    std::atomic<int> written{0};
    {
        ClipPipeline pipeline(
                [](std::unique_ptr<CameraFrame>* frame, std::string*) {
                    if (!*frame) frame->reset(new CameraFrame(IEPLUGIN_PIXEL_FORMAT_NV21, 4, 4));
                    return 1;
                },
                [&](PipelineFrame&) { ++written; });
        pipeline.start();
        PipelineFrame* frame = pipeline.take();
        ASSERT_NE(nullptr, frame);
        pipeline.put(frame);
    }
    EXPECT_EQ(1, written.load());
}

}  // namespace
