// kzDmGetMemoryStats: what the records and the sample memory take, from the
// memory layer's own counts (each thread's share summed under the layer's
// locks, so no allocation pays for the count).
#include "common/struct_size.h"
#include "kzmem32.h"
#include "memory/memory.h"

extern "C" {

KZ_API DmStatus kzDmGetMemoryStats(KzDmMemoryStats *stats) {
  if (!kz::common::acceptsStructSize(stats, sizeof(KzDmMemoryStats))) return DM_ERR_BAD_ARGUMENT;
  KzDmMemoryStats read{};
  read.liveBuffers = kz::memory::bufferRecords().liveCount();
  read.liveLists = kz::memory::listRecords().liveCount();
  read.sampleBytes = kz::memory::liveBlockBytes();
  for (kz::memory::RecordPool *pool : {&kz::memory::bufferRecords(), &kz::memory::listRecords()}) {
    const kz::memory::RecordPool::Usage usage = pool->usage();
    read.recordBytesReserved += usage.reserved;
    read.recordBytesResident += usage.resident;
  }
  kz::common::fillStruct(stats, read);
  return DM_OK;
}

}  // extern "C"
