// The global allocation functions of msmime, replaced where the build asks for huge pages.
#ifdef MSMIME_HUGE_PAGES

#include <cstdint>
#include <cstdlib>
#include <new>
#include <sys/mman.h>

// The large buffers of a run (the message, decoded files, the encoded text) are written once from
// end to end; backed by huge pages they take a fraction of the page faults, which otherwise cost a
// third of the time of a large message. Smaller blocks are left alone: room reserved ahead (a
// list of lines, say) is often written only in part, and a huge page that is touched counts whole.
namespace {

constexpr std::size_t HugeFrom = std::size_t{4} << 20;
constexpr std::uintptr_t HugePage = std::uintptr_t{2} << 20;

void* Allocate(std::size_t Size) {
    void* p = std::malloc(Size ? Size : 1);
    if (!p)
        throw std::bad_alloc();
    if (Size >= HugeFrom) {
        const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HugePage - 1) & ~(HugePage - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(p) + Size) & ~(HugePage - 1);
        if (end > begin)
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return p;
}

} // namespace

void* operator new(std::size_t Size) {
    return Allocate(Size);
}
void* operator new[](std::size_t Size) {
    return Allocate(Size);
}
void operator delete(void* P) noexcept {
    std::free(P);
}
void operator delete[](void* P) noexcept {
    std::free(P);
}
void operator delete(void* P, std::size_t) noexcept {
    std::free(P);
}
void operator delete[](void* P, std::size_t) noexcept {
    std::free(P);
}

#endif
