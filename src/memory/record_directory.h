// Changes to the directory of record chunks, for the record pool only; the
// lookup is inline in memory.h. Adding and removing take no lock: each
// entry belongs to the pool that owns its chunk.
#ifndef KZMEM32_SRC_MEMORY_RECORD_DIRECTORY_H
#define KZMEM32_SRC_MEMORY_RECORD_DIRECTORY_H

#include "memory/memory.h"

namespace kz::memory::records {

// Makes a chunk, its fixed fields set, findable by every address inside it,
// as the pool tagged tag's (below kChunkBytes, not 0). False, nothing
// changed, when no leaf can be made for it.
bool addToDirectory(Chunk &chunk, std::uintptr_t tag) noexcept;
// Makes a chunk unfindable; called before its address space is released.
void removeFromDirectory(const Chunk &chunk) noexcept;
// At unload, once no chunk is added any more: gives back the leaves that
// lead to no chunk.
void releaseEmptyLeaves() noexcept;

}  // namespace kz::memory::records

#endif  // KZMEM32_SRC_MEMORY_RECORD_DIRECTORY_H
