/* The public header from C99: one buffer's round trip through the interface,
 * compiled pedantically as C and linked with the shared library. */
#include <stdio.h>
#include <string.h>

#include "kzmem32.h"

/* The driver's custody value: every bit of an address set, as wide as one. */
typedef char dm_in_driver_is_all_ones[(DM_IN_DRIVER == ~(uintptr_t)0) ? 1 : -1];
/* Comparison alone would let a plain int -1 through, since it converts to all ones at the width of
   uintptr_t; the size check rejects it where addresses are wider than int. A false condition asks
   for an array of -1 elements, which does not compile. */
typedef char dm_in_driver_is_address_wide[(sizeof(DM_IN_DRIVER) == sizeof(uintptr_t)) ? 1 : -1];

static int failures = 0;

/* A failed check is counted and the run goes on, so one run reports several failures. The
   conditions make the library calls themselves, so the macro must stay active in every build. */
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* userValue carries the address of main's int counter, so the cast must name that same type. */
static int32_t KZ_CALL countBuffer(BufferHandle buffer, uintptr_t userValue) {
  (void)buffer;
  ++*(int *)userValue;
  return 1;
}

/* A release function of a buffer over caller memory: counts its calls in
 * the context, and checks it gets the memory back. */
static uint32_t wrappedSamples[4];
static void KZ_CALL countRelease(void *memory, uint32_t bytes, uintptr_t context) {
  if (memory == wrappedSamples && bytes == sizeof wrappedSamples) ++*(int *)context;
}

int main(void) {
  char version[30];
  char text[64];
  ListHandle empty = NULL;
  ListHandle filled = NULL;
  BufferHandle buffer = NULL;
  BufferHandle taken = NULL;
  ListHandle owner = NULL;
  uint16_t *samples = NULL;
  uint32_t count = 0;
  int visited = 0;
  TimeDateStamp stamp;
  int32_t extra1 = 0;
  int32_t extra2 = 0;
  uint16_t out[8];
  KzDmListStats listStats;
  KzDmMemoryStats memoryStats;
  BufferHandle wrapped = NULL;
  int released = 0;

  CHECK(kzDmGetVersion(version) == DM_OK);
  CHECK(strcmp(version, "V2.00.01") == 0);
  CHECK(kzDmGetErrorString(DM_ERR_BAD_BUFFER, text, sizeof text) == text);
  CHECK(strcmp(text, "KZ Unknown Error: 0xCA") == 0);

  CHECK(kzDmCreateList(&empty, 1, "empty", "demo") == DM_OK);
  CHECK(kzDmCreateList(&filled, 2, "filled", NULL) == DM_OK);
  CHECK(kzDmAllocBuffer(DM_ZEROINIT, 8, &buffer) == DM_OK);

  /* The application hands the buffer over; the driver takes and fills it. */
  CHECK(kzDmPutBufferToList(empty, buffer) == DM_OK);
  CHECK(kzDmGetListHandle(buffer, &owner) == DM_OK && owner == empty);
  CHECK(drvDmGetBufferFromListForDriver(empty, &taken) == DM_OK && taken == buffer);
  CHECK(kzDmGetListHandle(buffer, &owner) == DM_OK && (uintptr_t)owner == DM_IN_DRIVER);
  CHECK(kzDmGetBufferPtr(buffer, (void **)&samples) == DM_OK && samples != NULL);
  if (samples == NULL) {
    fprintf(stderr, "no sample memory: the remaining checks need it\n");
    return 1;
  }
  samples[0] = 100;
  samples[1] = 200;
  CHECK(kzDmSetValidSamples(buffer, 2) == DM_OK);
  CHECK(drvDmSetDataBits(buffer, 12) == DM_OK);
  CHECK(drvDmSetCurrentTDS(buffer) == DM_OK);
  CHECK(kzDmSetExtraBytes(buffer, 41, -42) == DM_OK);
  CHECK(drvDmPutBufferToListForDriver(filled, buffer) == DM_OK);
  CHECK(kzDmFreeBuffer(buffer) == DM_ERR_BUFFER_IN_USE);

  CHECK(kzDmGetListCount(filled, &count) == DM_OK && count == 1);
  CHECK(kzDmEnumBuffers(filled, countBuffer, (uintptr_t)&visited) == DM_OK && visited == 1);

  /* Back to the application, which reads what the driver left. */
  CHECK(kzDmGetBufferFromList(filled, &taken) == DM_OK && taken == buffer);
  CHECK(kzDmGetListHandle(buffer, &owner) == DM_OK && owner == NULL);
  CHECK(kzDmGetTimeDateStamp(buffer, &stamp) == DM_OK && stamp.year >= 100);
  CHECK(kzDmGetExtraBytes(buffer, &extra1, &extra2) == DM_OK && extra1 == 41 && extra2 == -42);
  memset(out, 0, sizeof out);
  CHECK(kzDmCopyFromBuffer(buffer, out, 8) == DM_OK);
  CHECK(out[0] == 100 && out[1] == 200 && out[2] == 0);

  /* The statistics, structs sized by the caller. */
  memset(&listStats, 0, sizeof listStats);
  listStats.structSize = sizeof listStats;
  CHECK(kzDmGetListStats(filled, &listStats, 0) == DM_OK);
  CHECK(listStats.appended[1] == 1 && listStats.taken[0] == 1 && listStats.peakCount == 1);
  memset(&memoryStats, 0, sizeof memoryStats);
  memoryStats.structSize = sizeof memoryStats;
  CHECK(kzDmGetMemoryStats(&memoryStats) == DM_OK);
  CHECK(memoryStats.liveBuffers == 1 && memoryStats.liveLists == 2 &&
        memoryStats.sampleBytes == 16);

  CHECK(kzDmFreeBuffer(buffer) == DM_OK);

  /* A buffer over the caller's own memory, given back through its function. */
  CHECK(kzDmWrapBuffer(wrappedSamples, sizeof wrappedSamples, 4, countRelease, (uintptr_t)&released,
                       &wrapped) == DM_OK);
  CHECK(kzDmGetMaxSamples(wrapped, &count) == DM_OK && count == 4);
  CHECK(kzDmPutBufferToList(filled, wrapped) == DM_OK);
  CHECK(kzDmGetBufferFromList(filled, &taken) == DM_OK && taken == wrapped);
  CHECK(kzDmReAllocBuffer(0, 8, &wrapped) == DM_ERR_REALLOC);
  CHECK(released == 0);
  CHECK(kzDmFreeBuffer(wrapped) == DM_OK && released == 1);

  CHECK(kzDmFreeList(filled) == DM_OK);
  CHECK(kzDmFreeList(empty) == DM_OK);
  CHECK(kzDmFreeList(empty) == DM_ERR_BAD_LIST);

  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("the C interface works from C99");
  return 0;
}
