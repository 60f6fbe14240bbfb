/*
 * An isolated plug-in's walk at 1920x1080 NV21, next to what it is held to, in one binary run
 * unpinned (a round trip needs both processes running; pinned they would take turns on one
 * CPU):
 *
 *  BM_IsolationFloor/<channel>   the floor: the packet's round trip to a process that maps the
 *                                frame's arena, over a socket pair or a futex pair
 *                                (SharedMemoryFloor.h), nothing else.
 *  BM_IsolationWalk/in_process   processDataFromCameraClient with one no-op plug-in in this
 *                                process (bench_noop00).
 *  BM_IsolationWalk/isolated_arena   the same with the no-op plug-in isolated (bench_isolated,
 *                                its module in a worker process), the frame in the arena.
 *  BM_IsolationWalk/isolated_copied  the same with the frame's planes outside the arena, so
 *                                the host copies them in and back out.
 *  BM_IsolationCopyReference     a memcpy of the frame's planes into the arena and back: the
 *                                least copying in and out can cost.
 *  BM_PairedIsolatedWalkVsFloor  the isolated walk against the futex floor in alternating
 *                                batches: the ratio held to its target.
 *  BM_PairedIsolationCopy        the walk with the frame copied against the walk with it in
 *                                the arena, alternating: what the copy adds.
 *
 * The isolated cases skip when this tree builds no worker program.
 */
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchEnvironment.h"
#include "BenchFrame.h"
#include "IEPlugInFrame.h"
#include "Paired.h"
#include "SharedMemoryFloor.h"
#ifdef IMAGEEFFECT_BENCH_WORKER
#include "FrameMemory.h"
#endif

namespace bench {
namespace {

using floorwire::kFrameHeight;
using floorwire::kFrameWidth;

/* Round trips per batch of the paired cases: a few milliseconds a batch. */
constexpr int kRoundTripBatch = 64;
/* Walks per batch with the frame copied: about as long. */
constexpr int kCopyBatch = 8;

const char kInProcessModule[] = "bench_noop00";

enum class FrameWhere { InProcess, IsolatedArena, IsolatedCopied };

/* The floor started, or the case failed. */
bool startFloor(benchmark::State& state, SharedMemoryFloor* floor) {
    const std::string problem = floor->start();
    if (problem.empty()) return true;
    fail(state, problem);
    return false;
}

/* Fails the case unless the peer served exactly the rounds the host made, and one more round
 * comes back as it went, byte for byte. */
void checkFloor(benchmark::State& state, SharedMemoryFloor* floor, uint64_t rounds) {
    if (!floor->error().empty()) return fail(state, floor->error());
    if (floor->peerRounds() != rounds) {
        return fail(state, "the peer served " + std::to_string(floor->peerRounds()) +
                                   " rounds, the host made " + std::to_string(rounds));
    }
    QZ_Media_Plugin_Packet sent = floor->packet();
    QZ_Media_Plugin_Packet back = sent;
    if (!floor->roundTrip(&back)) return fail(state, floor->error());
    if (memcmp(&sent, &back, sizeof(sent)) != 0) {
        fail(state, "the peer's answer is not the packet it was sent");
    }
}

void BM_IsolationFloor(benchmark::State& state, FloorChannel channel) {
    SharedMemoryFloor floor(channel);
    if (!startFloor(state, &floor)) return;
    bool ok = true;
    for (auto _ : state) {
        QZ_Media_Plugin_Packet packet = floor.packet();
        if (!floor.roundTrip(&packet)) {
            ok = false;
            break;
        }
    }
    if (!ok) return fail(state, floor.error());
    checkFloor(state, &floor, static_cast<uint64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(BM_IsolationFloor, socket, FloorChannel::Socket)->UseRealTime();
BENCHMARK_CAPTURE(BM_IsolationFloor, futex, FloorChannel::Futex)->UseRealTime();

// ---------------------------------------------------------------------------------------
// The walk.

/* The frames a walk case sends: in the host's frame arena, which the isolated plug-in's
 * worker maps (as the camera allocates them), or in this process's own memory. */
class WalkFrames {
public:
    WalkFrames() = default;
    ~WalkFrames();
    WalkFrames(const WalkFrames&) = delete;
    WalkFrames& operator=(const WalkFrames&) = delete;

    /* Empty, or why the frames cannot be had where the case wants them. */
    std::string prepare(FrameWhere where);
    /* The next frame's packet. */
    QZ_Media_Plugin_Packet packet();

private:
    Nv21Frame mHeap{kFrameWidth, kFrameHeight};
    uint8_t* mArenaBlock = nullptr;
    uint64_t mFrameNumber = 0;
};

WalkFrames::~WalkFrames() {
#ifdef IMAGEEFFECT_BENCH_WORKER
    ImageEffect_ReleaseFrameMemory(mArenaBlock);
#endif
}

std::string WalkFrames::prepare(FrameWhere where) {
    if (where != FrameWhere::IsolatedArena) return "";
#ifdef IMAGEEFFECT_BENCH_WORKER
    const size_t bytes = mHeap.luma.size() + mHeap.chroma.size();
    mArenaBlock = static_cast<uint8_t*>(ImageEffect_AllocateFrameMemory(bytes));
    if (mArenaBlock == nullptr) return "the host's frame arena gave no block for the frame";
    memcpy(mArenaBlock, mHeap.luma.data(), mHeap.luma.size());
    memcpy(mArenaBlock + mHeap.luma.size(), mHeap.chroma.data(), mHeap.chroma.size());
    return "";
#else
    return "no frame arena in this tree";
#endif
}

QZ_Media_Plugin_Packet WalkFrames::packet() {
    if (mArenaBlock == nullptr) return mHeap.packet();
    IEPlugInFrame header = mHeap.header(mFrameNumber++);
    header.plane[0] = mArenaBlock;
    header.plane[1] = mArenaBlock + mHeap.luma.size();
    QZ_Media_Plugin_Packet packet;
    memset(&packet, 0, sizeof(packet));
    packet.dataType = IEPLUGIN_DATA_FRAME;
    IEPlugInFrame_Write(&packet, &header);
    return packet;
}

/* Why an isolated plug-in cannot be had in this tree, or empty. */
std::string isolationMissing() {
#ifdef IMAGEEFFECT_BENCH_WORKER
    return "";
#else
    return "no worker program (imageeffect-worker) in this tree";
#endif
}

/* The registry of one no-op plug-in, in this process or isolated; false after failing or
 * skipping the case. */
bool prepareWalk(benchmark::State& state, FrameWhere where, Registry* registry) {
    const bool isolated = where != FrameWhere::InProcess;
    if (isolated) {
        const std::string missing = isolationMissing();
        if (!missing.empty()) {
            skip(state, missing);
            return false;
        }
    }
    if (!prepare(state, {isolated ? kIsolatedModule : kInProcessModule}, registry)) return false;
    const bool elsewhere = modulePid(registry->plugins[0]) != getpid();
    if (elsewhere != isolated) {
        fail(state, registry->names[0] + (isolated ? " runs in this process"
                                                   : " runs in another process"));
        return false;
    }
    return true;
}

/* One walk of the packet through the registry. */
void walkOnce(android::ImageEffectService* service, WalkFrames* frames) {
    QZ_Media_Plugin_Packet packet = frames->packet();
    benchmark::DoNotOptimize(service->processDataFromCameraClient(&packet));
}

void BM_IsolationWalk(benchmark::State& state, FrameWhere where) {
    Registry registry;
    if (!prepareWalk(state, where, &registry)) return;
    WalkFrames frames;
    const std::string problem = frames.prepare(where);
    if (!problem.empty()) return fail(state, problem);
    android::ImageEffectService* service = Environment::get().service();
    for (auto _ : state) walkOnce(service, &frames);
    checkFrames(state, registry, [](size_t) { return 1; });
}
BENCHMARK_CAPTURE(BM_IsolationWalk, in_process, FrameWhere::InProcess)->UseRealTime();
BENCHMARK_CAPTURE(BM_IsolationWalk, isolated_arena, FrameWhere::IsolatedArena)->UseRealTime();
BENCHMARK_CAPTURE(BM_IsolationWalk, isolated_copied, FrameWhere::IsolatedCopied)->UseRealTime();

/* The planes into the arena and back out, as a host must copy a frame that lies outside it:
 * what the copy costs at the least, with nothing around it. */
void BM_IsolationCopyReference(benchmark::State& state) {
    Nv21Frame frame(kFrameWidth, kFrameHeight);
    SharedMemoryFloor floor(FloorChannel::Futex);
    const std::string problem = floor.createArena();
    if (!problem.empty()) return fail(state, problem);
    QZ_Media_Plugin_Packet packet = floor.packet();
    IEPlugInFrame arena;
    IEPlugInFrame_Read(&packet, &arena);
    for (auto _ : state) {
        memcpy(arena.plane[0], frame.luma.data(), frame.luma.size());
        memcpy(arena.plane[1], frame.chroma.data(), frame.chroma.size());
        benchmark::ClobberMemory();
        memcpy(frame.luma.data(), arena.plane[0], frame.luma.size());
        memcpy(frame.chroma.data(), arena.plane[1], frame.chroma.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                            static_cast<int64_t>(frame.luma.size() + frame.chroma.size()));
}
BENCHMARK(BM_IsolationCopyReference)->UseRealTime();

// ---------------------------------------------------------------------------------------
// Paired (Paired.h): the ratio the isolated walk is held to, and what the copy adds.

void BM_PairedIsolatedWalkVsFloor(benchmark::State& state) {
    Registry registry;
    if (!prepareWalk(state, FrameWhere::IsolatedArena, &registry)) return;
    WalkFrames frames;
    const std::string problem = frames.prepare(FrameWhere::IsolatedArena);
    if (!problem.empty()) return fail(state, problem);
    SharedMemoryFloor floor(FloorChannel::Futex);
    if (!startFloor(state, &floor)) return;
    android::ImageEffectService* service = Environment::get().service();
    bool floorOk = true;
    pair(state,
         [&] {
             return nanosecondsPerCall(
                     [&] {
                         QZ_Media_Plugin_Packet packet = floor.packet();
                         floorOk = floor.roundTrip(&packet) && floorOk;
                     },
                     kRoundTripBatch);
         },
         [&] { return nanosecondsPerCall([&] { walkOnce(service, &frames); }, kRoundTripBatch); },
         kRoundTripBatch);
    if (!floorOk) return fail(state, floor.error());
    checkFloor(state, &floor, static_cast<uint64_t>(state.iterations()) * kRoundTripBatch);
    checkFrames(state, registry, [](size_t) { return kRoundTripBatch; });
}
BENCHMARK(BM_PairedIsolatedWalkVsFloor)->UseManualTime();

/* The same plug-in walked with the frame in the arena, then with it outside: the difference
 * is the copy in and out. */
void BM_PairedIsolationCopy(benchmark::State& state) {
    Registry registry;
    if (!prepareWalk(state, FrameWhere::IsolatedArena, &registry)) return;
    WalkFrames inArena;
    WalkFrames outside;
    std::string problem = inArena.prepare(FrameWhere::IsolatedArena);
    if (problem.empty()) problem = outside.prepare(FrameWhere::IsolatedCopied);
    if (!problem.empty()) return fail(state, problem);
    android::ImageEffectService* service = Environment::get().service();
    pair(state,
         [&] { return nanosecondsPerCall([&] { walkOnce(service, &inArena); }, kCopyBatch); },
         [&] { return nanosecondsPerCall([&] { walkOnce(service, &outside); }, kCopyBatch); },
         kCopyBatch);
    checkFrames(state, registry, [](size_t) { return 2 * kCopyBatch; });
}
BENCHMARK(BM_PairedIsolationCopy)->UseManualTime();

}  // namespace
}  // namespace bench
