/* One buffer's round trip, in C: the application allocates it and queues it
 * on the "empty" list; the driver side takes it, fills it, stamps it and
 * queues it on the "filled" list; the application takes it back, reads it
 * and frees it. Exits 0 when every step did what it should. */
#include <stdint.h>
#include <stdio.h>

#include "kzmem32.h"

#define SAMPLES 64u

/* A status code's name, from the header's table of the codes. */
static const char *status_name(DmStatus status) {
#define NAME_OF(name, number, meaning) \
  if (status == (number)) return #name;
  KZ_DM_STATUS_MAP(NAME_OF)
#undef NAME_OF
  return "an unknown status";
}

/* Stop at the first refused call, with its status by name. */
#define CHECK(call)                                                                     \
  do {                                                                                  \
    DmStatus status_ = (call);                                                          \
    if (status_ != DM_OK) {                                                             \
      fprintf(stderr, "%s: %s (%u)\n", #call, status_name(status_), (unsigned)status_); \
      return 1;                                                                         \
    }                                                                                   \
  } while (0)

#define EXPECT(condition)                          \
  do {                                             \
    if (!(condition)) {                            \
      fprintf(stderr, "not so: %s\n", #condition); \
      return 1;                                    \
    }                                              \
  } while (0)

/* The driver side: one empty buffer in, one filled buffer out. */
static int driverFillsOne(ListHandle empty, ListHandle filled) {
  BufferHandle held = NULL;
  void *data = NULL;
  int16_t *samples;
  uint32_t i;

  CHECK(drvDmGetBufferFromListForDriver(empty, &held));
  EXPECT(held != NULL);
  CHECK(kzDmGetBufferPtr(held, &data));
  samples = (int16_t *)data;
  for (i = 0; i < SAMPLES / 2; ++i) samples[i] = (int16_t)(i * 100 - 1000);
  CHECK(kzDmSetValidSamples(held, SAMPLES / 2));
  CHECK(drvDmSetDataBits(held, 12));
  CHECK(drvDmSetCurrentTDS(held));
  CHECK(drvDmPutBufferToListForDriver(filled, held));
  return 0;
}

int main(void) {
  ListHandle empty = NULL;
  ListHandle filled = NULL;
  ListHandle owner = NULL;
  BufferHandle buffer = NULL;
  BufferHandle back = NULL;
  int16_t copy[SAMPLES];
  uint32_t valid = 0;
  int32_t bits = 0;
  TimeDateStamp stamp;
  char version[30] = "";

  CHECK(kzDmGetVersion(version));
  CHECK(kzDmCreateList(&empty, 0, "empty", NULL));
  CHECK(kzDmCreateList(&filled, 0, "filled", NULL));

  CHECK(kzDmCallocBuffer(DM_ZEROINIT, 0, SAMPLES, sizeof(int16_t), &buffer));
  CHECK(kzDmPutBufferToList(empty, buffer));
  CHECK(kzDmGetListHandle(buffer, &owner));
  EXPECT(owner == empty);
  /* Queued, it is the list's: the application may not free it now. */
  EXPECT(kzDmFreeBuffer(buffer) == DM_ERR_BUFFER_IN_USE);

  if (driverFillsOne(empty, filled) != 0) return 1;

  CHECK(kzDmGetBufferFromList(filled, &back));
  EXPECT(back == buffer);
  CHECK(kzDmGetValidSamples(back, &valid));
  CHECK(kzDmGetDataBits(back, &bits));
  CHECK(kzDmGetTimeDateStamp(back, &stamp));
  CHECK(kzDmCopyFromBuffer(back, copy, SAMPLES));
  EXPECT(valid == SAMPLES / 2 && bits == 12 && stamp.year >= 100);
  EXPECT(copy[0] == -1000 && copy[valid - 1] == (int16_t)((valid - 1) * 100 - 1000));

  printf("kzmem32 %s: %u samples of %d bits, stamped %04u-%02u-%02u, last %d\n", version,
         (unsigned)valid, (int)bits, 1900u + stamp.year, stamp.month + 1u, (unsigned)stamp.day,
         copy[valid - 1]);

  CHECK(kzDmFreeBuffer(back));
  CHECK(kzDmFreeList(filled));
  CHECK(kzDmFreeList(empty));
  return 0;
}
