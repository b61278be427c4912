// Every block the program's own C++ code frees is wiped first. Secrets pass through containers the
// program does not own the buffers of (the JSON reader's token buffer, a string's old buffer as it
// grows), and a freed block keeps its bytes until the allocator hands it out again: after a lock
// nothing of a copied password may be left in the process. Linked into the program only; the
// standard operator new, which takes its blocks from malloc, stays.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include <sodium.h>

void operator delete(void* block) noexcept {
    if (!block) return;
    sodium_memzero(block, malloc_usable_size(block));
    std::free(block);
}
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete(block); }
