/*
 * Memory for a camera client's frame planes from the host's shared frame arena
 * (SharedFrameArena.h), so that an isolated plug-in works on them in place, without a copy
 * there and back. Where the arena has no room (or cannot be made), the heap serves instead and
 * the frame is copied for isolated plug-ins as before; in-process plug-ins see no difference.
 */
#ifndef IMAGEEFFECT_FRAMEMEMORY_H
#define IMAGEEFFECT_FRAMEMEMORY_H

#include <stddef.h>

#include <new>

extern "C" {
/* A block of at least `bytes` of the arena, page-aligned; null when it has no room. */
void* ImageEffect_AllocateFrameMemory(size_t bytes);
/* Gives a block back; false (nothing done) when the block is not the arena's. */
bool ImageEffect_ReleaseFrameMemory(void* block);
}

namespace android {

/* For std::vector and the like: arena memory first, the heap when it has none. */
template <typename T>
struct FrameMemoryAllocator {
    using value_type = T;
    FrameMemoryAllocator() = default;
    template <typename U>
    FrameMemoryAllocator(const FrameMemoryAllocator<U>&) {}

    T* allocate(size_t count) {
        void* block = ImageEffect_AllocateFrameMemory(count * sizeof(T));
        return static_cast<T*>(block != nullptr ? block : ::operator new(count * sizeof(T)));
    }
    void deallocate(T* block, size_t) {
        if (!ImageEffect_ReleaseFrameMemory(block)) ::operator delete(block);
    }
    template <typename U>
    bool operator==(const FrameMemoryAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const FrameMemoryAllocator<U>&) const { return false; }
};

}  // namespace android

#endif  // IMAGEEFFECT_FRAMEMEMORY_H
