/* The stream header from C99: one buffer over inproc, its facts checked. */
#include <stdio.h>
#include <string.h>

#include "kzmem32_stream.h"

/* Passes one buffer from a sender to a receiver in the same process and checks the samples, the
   counts and who holds each buffer at the end. The receiver fills a blank buffer taken from one
   list and puts it on a second, while the sent buffer comes back on a third. CHECK prints the
   failed condition and returns 1 from the function it stands in, so the first failure ends main
   with a non-zero exit and skips the clean-up. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  KzStreamOptions rxOptions, txOptions;
  KzStream *rx = NULL, *tx = NULL;
  ListHandle empty = NULL, filled = NULL, returned = NULL;
  BufferHandle sent = NULL, blank = NULL, got = NULL;
  KzStreamReceived info;
  KzStreamStats stats;
  uint16_t *samples = NULL;
  uint32_t i, valid = 0;

  CHECK(kzStreamInitOptions(&rxOptions, KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL) == DM_OK);
  rxOptions.flags = KZ_STREAM_BIND;
  CHECK(kzStreamInitOptions(&txOptions, KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL) == DM_OK);
  CHECK(kzStreamOpen("inproc://c-test", &rxOptions, &rx) == DM_OK);
  CHECK(kzStreamOpen("inproc://c-test", &txOptions, &tx) == DM_OK);
  CHECK(kzDmCreateList(&empty, 0, NULL, NULL) == DM_OK);
  CHECK(kzDmCreateList(&filled, 0, NULL, NULL) == DM_OK);
  CHECK(kzDmCreateList(&returned, 0, NULL, NULL) == DM_OK);

  CHECK(kzDmAllocBuffer(0, 100, &sent) == DM_OK);
  CHECK(kzDmGetBufferPtr(sent, (void **)&samples) == DM_OK);
  /* The largest sample is 99 * 3 = 297, more than one byte holds, so the comparison below covers
     both bytes of a sample. */
  for (i = 0; i < 100; ++i) samples[i] = (uint16_t)(i * 3u);
  CHECK(kzDmCallocBuffer(0, 0, 100, 2, &blank) == DM_OK);
  CHECK(kzDmPutBufferToList(empty, blank) == DM_OK);

  CHECK(kzStreamSend(tx, sent, returned, 1000) == DM_OK);
  CHECK(kzStreamReceive(rx, empty, filled, 1000, &info) == DM_OK);
  CHECK(info.buffer == blank && info.sequence == 0);
  CHECK(kzDmGetBufferFromList(filled, &got) == DM_OK && got == blank);
  CHECK(kzDmGetValidSamples(got, &valid) == DM_OK && valid == 100);
  /* 100 samples of 2 bytes each make the 200 bytes compared. */
  CHECK(memcmp(got->data, sent->data, 200) == 0);
  CHECK(kzStreamGetStats(rx, &stats) == DM_OK && stats.buffersReceived == 1);
  CHECK(kzStreamClose(tx) == DM_OK);
  CHECK(kzStreamClose(rx) == DM_OK);
  /* From here got stands for the sent buffer, no longer for the blank one. */
  CHECK(kzDmGetBufferFromList(returned, &got) == DM_OK && got == sent);
  CHECK(kzStreamClose(tx) == KZ_STREAM_ERR_BAD_STREAM);
  CHECK(strcmp(kzStreamStatusText(KZ_STREAM_ERR_TIMEOUT),
               "the time passed before a buffer could be moved") == 0);
  /* Both buffers were taken off their lists above, blank from filled and sent from returned, so
     main has to free them itself. */
  kzDmFreeBuffer(sent);
  kzDmFreeBuffer(blank);
  kzDmFreeList(empty);
  kzDmFreeList(filled);
  kzDmFreeList(returned);
  puts("stream C interface: ok");
  return 0;
}
