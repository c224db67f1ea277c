/* The share header from C99: a segment created, a buffer allocated, put,
 * taken back with its facts, freed, and the segment removed. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "kzmem32_share.h"

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  KzShareOptions options;
  KzShareSegment *segment = NULL;
  BufferHandle buffer = NULL, taken = NULL;
  KzDmListStats stats;
  const char *names[2];
  char name[64];
  uint32_t list = 0, valid = 0, width = 0;
  int32_t extra1 = 0, extra2 = 0;
  uint16_t *samples = NULL;

  names[0] = "filled";
  names[1] = "done";
  sprintf(name, "kzt-c-%ld", (long)getpid());
  CHECK(kzShareInitOptions(&options) == DM_OK);
  options.bufferCount = 2;
  options.bufferBytes = 4096;
  options.listCount = 2;
  options.listNames = names;
  CHECK(kzShareCreate(name, &options, &segment) == DM_OK);
  CHECK(kzShareFindList(segment, "done", &list) == DM_OK && list == 1);

  CHECK(kzShareAllocBuffer(segment, 2, 0, &buffer) == DM_OK);
  CHECK(kzDmGetBufferPtr(buffer, (void **)&samples) == DM_OK);
  samples[0] = 0x1234;
  samples[2047] = 0x5678;
  CHECK(kzDmSetValidSamples(buffer, 2048) == DM_OK);
  CHECK(kzDmSetExtraBytes(buffer, -5, 7) == DM_OK);
  CHECK(kzSharePut(segment, 0, buffer, 1000) == DM_OK);
  CHECK(kzDmFreeBuffer(buffer) == DM_ERR_BAD_BUFFER);

  CHECK(kzShareTake(segment, 0, 1000, &taken) == DM_OK);
  CHECK(kzDmGetDataWidth(taken, &width) == DM_OK && width == 2);
  CHECK(kzDmGetValidSamples(taken, &valid) == DM_OK && valid == 2048);
  CHECK(kzDmGetExtraBytes(taken, &extra1, &extra2) == DM_OK && extra1 == -5 && extra2 == 7);
  CHECK(kzDmGetBufferPtr(taken, (void **)&samples) == DM_OK);
  CHECK(samples[0] == 0x1234 && samples[2047] == 0x5678);
  CHECK(kzShareDetach(segment) == KZ_SHARE_ERR_IN_USE);
  CHECK(kzDmFreeBuffer(taken) == DM_OK);

  memset(&stats, 0, sizeof stats);
  stats.structSize = sizeof stats;
  CHECK(kzShareGetListStats(segment, 0, &stats, 0) == DM_OK);
  CHECK(stats.appended[0] == 1 && stats.taken[0] == 1 && stats.count == 0);
  CHECK(strcmp(kzShareStatusText(KZ_SHARE_ERR_TIMEOUT),
               "the time passed before the call could complete") == 0);
  CHECK(kzShareDetach(segment) == DM_OK);
  CHECK(kzShareRemove(name) == DM_OK);
  CHECK(kzShareAttach(name, NULL, &segment) == KZ_SHARE_ERR_NOT_FOUND);
  puts("share C API: ok");
  return 0;
}
