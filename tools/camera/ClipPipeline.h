/*
 * The camera's frames through three threads at once: a source thread fills them (reads,
 * decodes, converts), the thread that runs the plug-ins takes them in order, and a sink
 * thread writes what it hands back (encodes the video). The frames go round a small pool:
 * the source is never more than the pool ahead, and once every slot holds a frame of the
 * run's size nothing is allocated per frame.
 *
 * On one core the three take turns as one loop would; on more, a clip's frame is decoded
 * while the one before it is in the plug-ins and the one before that is encoded.
 */
#ifndef IMAGEEFFECT_CAMERA_CLIPPIPELINE_H
#define IMAGEEFFECT_CAMERA_CLIPPIPELINE_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EffectMutex.h"
#include "Pictures.h"

namespace android {
namespace camera {

/* One slot of the pool. */
struct PipelineFrame {
    /* Made by the source at the size it needs, and kept with the slot for the next frame. */
    std::unique_ptr<CameraFrame> frame;
    /* The frame's place in the run, from 0. */
    uint64_t number = 0;
    /* No frame follows this one: the source ended, or failed, after it. */
    bool last = false;
};

class ClipPipeline {
public:
    /* Fills *frame with the next frame, making it anew when it is missing or of another size:
     * 1, 0 when there are no more, -1 with a reason. Runs on the source thread only. */
    using Source = std::function<int(std::unique_ptr<CameraFrame>* frame, std::string* error)>;
    /* Writes a processed frame; on the sink thread only, in the order the frames were put. */
    using Sink = std::function<void(PipelineFrame& frame)>;

    /* Room for one frame in each stage and one more being decoded. */
    static constexpr size_t kDefaultPoolSize = 4;

    /* A pool of at least two frames: the one taken and the one that says whether it is the
     * last. */
    ClipPipeline(Source source, Sink sink, size_t poolSize = kDefaultPoolSize);
    /* Finishes the run, as finish() does, when it has not been. */
    ~ClipPipeline();
    ClipPipeline(const ClipPipeline&) = delete;
    ClipPipeline& operator=(const ClipPipeline&) = delete;

    /* Starts the source and sink threads. */
    void start();

    /* The next frame in order, once the one after it is filled or the source has ended, so
     * that its last is known; null when no frame is left. The caller holds one frame at a
     * time and gives it back with put. */
    PipelineFrame* take();
    /* Hands a taken frame on to the sink. */
    void put(PipelineFrame* frame);

    /* Ends the run, also before the source has ended (a stop): the source stops after the
     * frame it is filling, frames filled and not taken are dropped, every frame put is
     * written. Waits for both threads. True unless the source failed, with its reason in
     * *error; a second call gives the same. */
    bool finish(std::string* error);

private:
    void runSource();
    void runSink();
    /* Fills one free slot; false once the source has nothing more to give. */
    bool fillOne();

    const Source mSource;
    const Sink mSink;
    /* Every slot, in no order; the queues below point into it. Fixed once constructed. */
    std::vector<std::unique_ptr<PipelineFrame>> mSlots;
    std::thread mSourceThread;
    std::thread mSinkThread;

    /* Guards the queues and the run's state below. A leaf lock: the source and the sink are
     * called with it let go, and nothing else is taken while it is held. */
    EffectMutex mLock;
    /* The source waits here for a free slot or the end. */
    EffectCondition mFreed;
    /* take() waits here for filled frames or the source's end. */
    EffectCondition mFilledMore;
    /* The sink waits here for frames put or the end. */
    EffectCondition mPutMore;
    std::deque<PipelineFrame*> mFree GUARDED_BY(mLock);
    std::deque<PipelineFrame*> mFilled GUARDED_BY(mLock);
    std::deque<PipelineFrame*> mPut GUARDED_BY(mLock);
    uint64_t mNextNumber GUARDED_BY(mLock) = 0;
    bool mSourceEnded GUARDED_BY(mLock) = false;
    /* finish() was called: the source fills no more and the sink ends once mPut is empty. */
    bool mFinishing GUARDED_BY(mLock) = false;
    std::string mSourceError GUARDED_BY(mLock);
    bool mSourceFailed GUARDED_BY(mLock) = false;
    /* Only the thread that runs the plug-ins starts and joins the threads. */
    bool mStarted = false;
    bool mJoined = false;
};

}  // namespace camera
}  // namespace android

#endif  // IMAGEEFFECT_CAMERA_CLIPPIPELINE_H
