// The directory from addresses to record chunks: a top array in the image's
// own memory and leaves of kLeafBits entries, made when the first chunk of
// their part of the address space is added. Leaves are installed with one
// compare-and-swap and stay until the library is unloaded, so a reader never
// meets a leaf that goes away under it.
#include "memory/record_directory.h"

#include "memory/memory.h"

namespace kz::memory::records {

constinit std::atomic<DirectoryLeaf *> directory[std::size_t{1} << kTopBits] = {};

namespace {

constexpr std::size_t kLeafEntries = std::size_t{1} << kLeafBits;

std::size_t leafBytes() noexcept {
  const std::size_t bytes = kLeafEntries * sizeof(DirectoryLeaf);
  return (bytes + pageSize() - 1) & ~(pageSize() - 1);
}

std::size_t topIndex(std::uintptr_t address) noexcept {
  return address >> (kChunkShift + kLeafBits);
}
std::size_t leafIndex(std::uintptr_t address) noexcept {
  return (address >> kChunkShift) & (kLeafEntries - 1);
}

DirectoryLeaf *leafFor(std::uintptr_t address) noexcept {
  std::atomic<DirectoryLeaf *> &slot = directory[topIndex(address)];
  // Pairs with the compare-and-swap below, made by another pool's first chunk
  // in this part of the address space.
  DirectoryLeaf *leaf = slot.load(std::memory_order_acquire);
  if (leaf != nullptr) return leaf;
  void *made = reserveAddressSpace(leafBytes(), pageSize());
  if (made == nullptr) return nullptr;
  if (!commitPages(made, leafBytes())) {
    releaseAddressSpace(made, leafBytes());
    return nullptr;
  }
  // Zero pages are empty entries: std::atomic<std::uintptr_t> has no other state.
  auto *fresh = static_cast<DirectoryLeaf *>(made);
  // Release pairs with the acquire loads of the leaf here and in chunkEntry()
  // (memory.h); acquire, on failure, with the compare-and-swap that won.
  if (slot.compare_exchange_strong(leaf, fresh, std::memory_order_acq_rel)) return fresh;
  releaseAddressSpace(made, leafBytes());
  return leaf;
}

}  // namespace

bool addToDirectory(Chunk &chunk, std::uintptr_t tag) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(&chunk);
  if constexpr (kAddressBits < sizeof(std::uintptr_t) * 8) {
    if ((address >> kAddressBits) != 0) return false;
  }
  DirectoryLeaf *leaf = leafFor(address);
  if (leaf == nullptr) return false;
  // Publishes the chunk's fixed fields, and the pool's layout, with it: pairs
  // with the entry's acquire load in chunkEntry() (memory.h).
  leaf[leafIndex(address)].store(address | tag, std::memory_order_release);
  return true;
}

// Called at unload, when no handle check runs: relaxed, since a check that
// reads the empty entry reads nothing after it. The leaf was installed by
// this thread or before the pool's lock that the caller holds.
void removeFromDirectory(const Chunk &chunk) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(&chunk);
  DirectoryLeaf *leaf = directory[topIndex(address)].load(std::memory_order_relaxed);
  if (leaf != nullptr) leaf[leafIndex(address)].store(0, std::memory_order_relaxed);
}

// At unload, after the pools' trims; relaxed for the reasons of
// removeFromDirectory().
void releaseEmptyLeaves() noexcept {
  for (std::atomic<DirectoryLeaf *> &slot : directory) {
    DirectoryLeaf *leaf = slot.load(std::memory_order_relaxed);
    if (leaf == nullptr) continue;
    bool empty = true;
    for (std::size_t i = 0; i < kLeafEntries && empty; ++i) {
      empty = leaf[i].load(std::memory_order_relaxed) == 0;
    }
    if (!empty) continue;
    slot.store(nullptr, std::memory_order_relaxed);
    releaseAddressSpace(leaf, leafBytes());
  }
}

}  // namespace kz::memory::records
