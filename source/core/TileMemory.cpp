#include "TileMemory.h"

#include <cstdint>
#include <new>

// AddressSanitizer checks heap blocks only: sanitized builds keep the heap so
// that a read past a tile's samples is caught.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNQUERY_HEAP_ONLY
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define VARNQUERY_HEAP_ONLY
#endif

#if defined(__linux__) && !defined(VARNQUERY_HEAP_ONLY)
#define VARNQUERY_HUGE_PAGES
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace varnquery::detail {

#ifdef VARNQUERY_HUGE_PAGES

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Below one huge page the heap serves better.
bool uses_huge_pages(std::size_t bytes)
{
    return bytes >= huge_page;
}

std::size_t whole_pages(std::size_t bytes)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

} // namespace

void* allocate_tile_memory(std::size_t bytes)
{
    if (!uses_huge_pages(bytes)) {
        return ::operator new(bytes);
    }
    const std::size_t length = whole_pages(bytes);
    if (length > static_cast<std::size_t>(-1) - huge_page) {
        throw std::bad_alloc();
    }
    // Map one huge page more than needed, then trim to a 2 MiB-aligned start.
    void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
    if (aligned > start) {
        munmap(mapped, aligned - start);
    }
    const std::uintptr_t end = start + length + huge_page;
    if (end > aligned + length) {
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    }
    // Huge pages for the whole 2 MiB blocks only: a last, partly used huge
    // page would add up to 2 MiB of resident memory for nothing. Only a hint:
    // without it the block still works, with small pages.
    (void)madvise(reinterpret_cast<void*>(aligned), bytes / huge_page * huge_page, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void release_tile_memory(void* memory, std::size_t bytes) noexcept
{
    if (memory == nullptr) {
        return;
    }
    if (!uses_huge_pages(bytes)) {
        ::operator delete(memory);
        return;
    }
    munmap(memory, whole_pages(bytes));
}

#else

void* allocate_tile_memory(std::size_t bytes)
{
    return ::operator new(bytes);
}

void release_tile_memory(void* memory, std::size_t) noexcept
{
    ::operator delete(memory);
}

#endif

template <typename T> T* TileAllocator<T>::allocate(std::size_t count)
{
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
        throw std::bad_alloc();
    }
    return static_cast<T*>(allocate_tile_memory(count * sizeof(T)));
}

template <typename T> void TileAllocator<T>::deallocate(T* memory, std::size_t count) noexcept
{
    release_tile_memory(memory, count * sizeof(T));
}

template class TileAllocator<std::int16_t>;
// Decoded GeoTIFF blocks (TiffTile.h).
template class TileAllocator<float>;
template class TileAllocator<double>;

} // namespace varnquery::detail
