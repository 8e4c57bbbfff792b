#pragma once
// A byte buffer whose growth leaves new bytes uninitialised: readers resize it and let read()
// fill it, and zeroing large read buffers first costs more than the reading of small files.

#include <memory>
#include <vector>

namespace orvane::support {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;  // default-initialise: no zeroing
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<char, DefaultInitAllocator<char>>;

}  // namespace orvane::support
