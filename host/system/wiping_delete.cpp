// Every block the program's own C++ code frees is wiped first. Secrets pass through containers the
// program does not own the buffers of (the JSON reader's token buffer, a string's old buffer as it
// grows), and a freed block keeps its bytes until the allocator hands it out again: after a lock
// nothing of a copied password may be left in the process. Linked into the program only.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include <sodium.h>

namespace {

void wipe_and_free(void* block, std::size_t size) noexcept {
    if (!block) return;
    sodium_memzero(block, size);
    std::free(block);
}

void* allocate(std::size_t size) {
    for (;;) {
        if (void* block = std::malloc(size ? size : 1)) return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }

void operator delete(void* block) noexcept { wipe_and_free(block, block ? malloc_usable_size(block) : 0); }
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete(block); }
