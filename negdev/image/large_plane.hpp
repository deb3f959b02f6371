// Memory for the planes of a development, which run to hundreds of
// megabytes: huge pages for the large ones and no zeroing of what is about
// to be written in full.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace negdev {

// Memory for a large plane: aligned to and advised for the kernel's huge
// pages, so that the first write to it takes one page fault per 2 MB
// instead of one per 4 KB (where the kernel gives huge pages on request).
void* allocateLargePlane(std::size_t bytes);
void releaseLargePlane(void* p) noexcept;
constexpr std::size_t kLargePlaneBytes = std::size_t(8) << 20;

// Leaves new elements uninitialised: every plane is written in full before
// it is read, and zeroing hundreds of megabytes on one thread first would
// cost more than the development that overwrites them on every core.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        if (n * sizeof(T) >= kLargePlaneBytes) return static_cast<T*>(allocateLargePlane(n * sizeof(T)));
        return std::allocator<T>::allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n * sizeof(T) >= kLargePlaneBytes) releaseLargePlane(p);
        else std::allocator<T>::deallocate(p, n);
    }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace negdev
