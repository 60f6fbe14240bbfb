/*
 * Moves slots round three queues, mFree to mFilled to mPut and back to mFree; the source, the
 * taking thread and the sink each pop from one and push to the next. A popped slot belongs to the
 * thread that popped it, so it is filled or written without the lock. finish() sets one flag,
 * wakes the waiters and joins both threads.
 */
#include "ClipPipeline.h"

#include <algorithm>
#include <utility>

namespace android {
namespace camera {

ClipPipeline::ClipPipeline(Source source, Sink sink, size_t poolSize)
    : mSource(std::move(source)), mSink(std::move(sink)) {
    const size_t size = std::max<size_t>(2, poolSize);
    EffectMutex::Autolock lock(mLock);
    for (size_t i = 0; i < size; ++i) {
        mSlots.push_back(std::make_unique<PipelineFrame>());
        mFree.push_back(mSlots.back().get());
    }
}

ClipPipeline::~ClipPipeline() {
    std::string ignored;
    finish(&ignored);
}

void ClipPipeline::start() {
    if (mStarted) return;
    mStarted = true;
    mSourceThread = std::thread([this] { runSource(); });
    mSinkThread = std::thread([this] { runSink(); });
}

void ClipPipeline::runSource() {
    while (fillOne()) {
    }
    // Reached however filling ended, by end, failure or stop, so that take() can stop waiting for
    // a second frame.
    EffectMutex::Autolock lock(mLock);
    mSourceEnded = true;
    mFilledMore.broadcast();
}

bool ClipPipeline::fillOne() {
    PipelineFrame* slot;
    {
        EffectMutex::Autolock lock(mLock);
        while (mFree.empty() && !mFinishing) mFreed.wait(mLock);
        if (mFinishing) return false;
        slot = mFree.front();
        mFree.pop_front();
    }
    std::string error;
    const int got = mSource(&slot->frame, &error);
    EffectMutex::Autolock lock(mLock);
    // mFinishing is read again because finish() may have come while the source ran unlocked; the
    // new frame is then dropped without using up a number.
    if (got != 1 || mFinishing) {
        mFree.push_back(slot);
        if (got < 0 && !mFinishing) {
            mSourceFailed = true;
            mSourceError = error;
        }
        return false;
    }
    slot->number = mNextNumber++;
    slot->last = false;
    mFilled.push_back(slot);
    mFilledMore.broadcast();
    return true;
}

PipelineFrame* ClipPipeline::take() {
    EffectMutex::Autolock lock(mLock);
    while (mFilled.size() < 2 && !mSourceEnded && !mFinishing) mFilledMore.wait(mLock);
    if (mFilled.empty() || mFinishing) return nullptr;
    PipelineFrame* slot = mFilled.front();
    mFilled.pop_front();
    // With frames 0 and 1 filled, 0 leaves 1 behind and is not last. Once the source has ended, 1
    // leaves none and is last.
    slot->last = mFilled.empty() && mSourceEnded;
    return slot;
}

void ClipPipeline::put(PipelineFrame* frame) {
    EffectMutex::Autolock lock(mLock);
    mPut.push_back(frame);
    mPutMore.broadcast();
}

void ClipPipeline::runSink() {
    while (true) {
        PipelineFrame* slot;
        {
            EffectMutex::Autolock lock(mLock);
            while (mPut.empty() && !mFinishing) mPutMore.wait(mLock);
            // Still empty after the wait means the run is finishing; frames already put are
            // written before the thread ends.
            if (mPut.empty()) return;
            slot = mPut.front();
            mPut.pop_front();
        }
        mSink(*slot);
        EffectMutex::Autolock lock(mLock);
        mFree.push_back(slot);
        mFreed.broadcast();
    }
}

bool ClipPipeline::finish(std::string* error) {
    if (mStarted && !mJoined) {
        {
            EffectMutex::Autolock lock(mLock);
            mFinishing = true;
            // Filled and never taken: the run ended before them.
            for (PipelineFrame* slot : mFilled) mFree.push_back(slot);
            mFilled.clear();
            mFreed.broadcast();
            mFilledMore.broadcast();
            mPutMore.broadcast();
        }
        // Joined with mLock let go, since both threads need it to see mFinishing.
        mSourceThread.join();
        mSinkThread.join();
        mJoined = true;
    }
    EffectMutex::Autolock lock(mLock);
    if (mSourceFailed) *error = mSourceError;
    return !mSourceFailed;
}

}  // namespace camera
}  // namespace android
