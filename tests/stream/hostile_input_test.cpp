// Messages a hostile or broken peer may send, as a raw ZeroMQ socket: each
// is refused with its status and counted, the empty buffer goes back to
// its list, nothing is allocated beyond the receiver's bound, and the
// stream goes on receiving good buffers afterwards.
#include <gtest/gtest.h>
#include <zmq.h>

#include <random>
#include <string>
#include <vector>

#include "stream_support.h"
#include "wire_format.h"

namespace kzstream_test {
namespace {

using Parts = std::vector<std::string>;

// The string holds raw bytes, zeros among them, so it must be passed on with its size and never as
// C text.
std::string header(const kzstream::WireHeader &h) {
  std::string out(kzstream::kHeaderBytes, '\0');
  kzstream::encodeHeader(h, reinterpret_cast<uint8_t *>(out.data()));
  return out;
}

// Keeps the fields consistent with each other: width 2 with 50 valid samples gives 16 data bits
// and 100 sample bytes. A case then breaks just what it is about.
kzstream::WireHeader goodHeader(uint32_t width, uint32_t capacity, uint32_t valid) {
  kzstream::WireHeader h;
  h.streamId = 42;
  h.dataWidth = width;
  h.dataBits = static_cast<int32_t>(width * 8);
  h.maxSamples = capacity;
  h.validSamples = valid;
  // Widened before multiplying, so that a large count times the width does not wrap at 32 bits.
  h.sampleBytes = static_cast<uint64_t>(valid) * width;
  return h;
}

// Overwrites size bytes from offset on, lowest byte first, in a copy of the header: value 2 with
// size 2 at offset 4 sets bytes 4 and 5 to 2 and 0. The field must lie within the string, as
// nothing checks that, and size may be 8 at most.
std::string withField(std::string bytes, size_t offset, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

struct HostileCase {
  const char *name;
  Parts parts;
  DmStatus expected;
};

std::vector<HostileCase> hostileCases() {
  const std::string good = header(goodHeader(2, 100, 50));
  const std::string samples(100, 'x');
  // The fixed seed gives the same noise in every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(300, '\0');
  for (char &c : noise) c = static_cast<char>(random());
  // Builds a header that is good but for the fields the given function changes.
  auto h = [](auto change) {
    kzstream::WireHeader w = goodHeader(2, 100, 50);
    change(w);
    return header(w);
  };
  return {
      {"empty message", {""}, KZ_STREAM_ERR_MALFORMED},
      {"truncated header", {good.substr(0, 40), samples}, KZ_STREAM_ERR_MALFORMED},
      {"header one byte long", {good + "y", samples}, KZ_STREAM_ERR_MALFORMED},
      {"wrong magic", {withField(good, 0, 0x12345678, 4), samples}, KZ_STREAM_ERR_MALFORMED},
      {"unknown version", {withField(good, 4, 2, 2), samples}, KZ_STREAM_ERR_VERSION},
      {"header size field wrong", {withField(good, 6, 80, 2), samples}, KZ_STREAM_ERR_MALFORMED},
      {"valid count above capacity",
       {h([](auto &w) { w.validSamples = 101; w.sampleBytes = 202; }), std::string(202, 'x')},
       KZ_STREAM_ERR_MALFORMED},
      {"width 0", {h([](auto &w) { w.dataWidth = 0; w.sampleBytes = 0; }), ""},
       KZ_STREAM_ERR_MALFORMED},
      {"width 3", {h([](auto &w) { w.dataWidth = 3; w.sampleBytes = 150; }), std::string(150, 'x')},
       KZ_STREAM_ERR_MALFORMED},
      {"width 9", {h([](auto &w) { w.dataWidth = 9; w.sampleBytes = 450; }), std::string(450, 'x')},
       KZ_STREAM_ERR_MALFORMED},
      {"sample part too short", {good, samples.substr(0, 99)}, KZ_STREAM_ERR_MALFORMED},
      {"sample part too long", {good, samples + "x"}, KZ_STREAM_ERR_MALFORMED},
      {"no sample part", {good}, KZ_STREAM_ERR_MALFORMED},
      {"extra parts", {good, samples, "more", "and more"}, KZ_STREAM_ERR_MALFORMED},
      {"2^40 samples claimed", {h([](auto &w) { w.sampleBytes = 1ull << 40; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"capacity beyond 32-bit bytes",
       {h([](auto &w) { w.dataWidth = 8; w.maxSamples = 0xFFFFFFFFu; w.validSamples = 0;
                        // 8 * 4294967295 bytes do not fit in 32 bits, so this capacity counts as
                        // malformed and not merely as too large. With no valid samples, the empty
                        // sample part agrees with the header.
                        w.sampleBytes = 0; }), ""},
       KZ_STREAM_ERR_MALFORMED},
      {"capacity above the bound",
       {h([](auto &w) { w.dataWidth = 8; w.maxSamples = 1u << 20; w.validSamples = 0;
                        // 8 * 2^20 bytes are 8 MiB: a size 32 bits can hold, but over the 1 MiB
                        // that SetUp allows the receiver.
                        w.sampleBytes = 0; }), ""},
       KZ_STREAM_ERR_TOO_LARGE},
      {"fits the bound but not the buffer, no resize",
       {h([](auto &w) { w.maxSamples = 1000; }), samples}, KZ_STREAM_ERR_TOO_LARGE},
      {"random bytes", {noise}, KZ_STREAM_ERR_MALFORMED},
      {"random bytes in two parts", {noise.substr(0, 72), noise.substr(72)}, KZ_STREAM_ERR_MALFORMED},
      {"magic and version, then noise", {good.substr(0, 6) + noise.substr(0, 66), samples},
       KZ_STREAM_ERR_MALFORMED},
  };
}

// Joins a receiver under test to a bare ZeroMQ push socket, which can send bytes the library's own
// sender would not. One empty buffer is in circulation, so the counts of the two lists tell where
// it is.
class HostilePeer : public testing::Test {
 protected:
  void SetUp() override {
    auto o = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
    o.maxBufferBytes = 1u << 20;  // 1 MiB
    ASSERT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &o, &receiver_), DM_OK);
    context_ = zmq_ctx_new();
    peer_ = zmq_socket(context_, ZMQ_PUSH);
    // Without this, zmq_ctx_term in TearDown could wait without end for messages that were never
    // delivered.
    const int linger = 0;
    zmq_setsockopt(peer_, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(peer_, endpointOf(receiver_).c_str()), 0);
    BufferHandle b = nullptr;
    // Room for 100 samples of 2 bytes, the capacity the good header states. The case with capacity
    // 1000 needs 2000 bytes and so does not fit.
    ASSERT_EQ(kzDmCallocBuffer(0, 0, 100, 2, &b), DM_OK);
    kzDmPutBufferToList(empty_, b);
  }
  void TearDown() override {
    // The socket has to be closed first, since zmq_ctx_term blocks while a socket of its context
    // is open.
    zmq_close(peer_);
    zmq_ctx_term(context_);
    EXPECT_EQ(kzStreamClose(receiver_), DM_OK);
  }
  void send(const Parts &parts) {
    // All parts but the last carry ZMQ_SNDMORE, which makes them one message. A list holding one
    // empty string still sends a message, with a single empty part.
    for (size_t i = 0; i < parts.size(); ++i)
      ASSERT_GE(zmq_send(peer_, parts[i].data(), parts[i].size(),
                         i + 1 < parts.size() ? ZMQ_SNDMORE : 0),
                0);
  }
  KzStream *receiver_ = nullptr;
  void *context_ = nullptr;
  void *peer_ = nullptr;
  // As members these outlive TearDown, so the stream is closed before its lists go.
  OwnedList empty_, filled_;
};

TEST_F(HostilePeer, EveryBadMessageIsRefusedCountedAndChangesNoList) {
  uint64_t refused = 0;
  for (const HostileCase &c : hostileCases()) {
    SCOPED_TRACE(c.name);
    send(c.parts);
    // Taken off only to note its handle and size, then put back, because the receive below needs
    // an empty buffer on the list.
    BufferHandle before = empty_.take();
    const uint32_t sizeBefore = before->bufferSize;
    kzDmPutBufferToList(empty_, before);
    KzStreamReceived info{};
    info.sequence = 99;
    EXPECT_EQ(kzStreamReceive(receiver_, empty_, filled_, 5000, &info), c.expected);
    EXPECT_EQ(info.sequence, 99u);  // not written
    EXPECT_EQ(empty_.count(), 1u);
    EXPECT_EQ(filled_.count(), 0u);
    BufferHandle after = empty_.take();
    EXPECT_EQ(after, before);
    EXPECT_LE(after->bufferSize, sizeBefore);  // nothing grew
    kzDmPutBufferToList(empty_, after);
    ++refused;
    const KzStreamStats s = stats(receiver_);
    // Compared after every case, so a message counted twice or not at all shows up under its own
    // name.
    EXPECT_EQ(s.refusedMalformed + s.refusedVersion + s.refusedTooLarge, refused);
    EXPECT_EQ(s.buffersReceived, 0u);
  }
  // The stream still takes a good buffer after all that.
  send({header(goodHeader(2, 100, 50)), std::string(100, 'g')});
  ASSERT_EQ(kzStreamReceive(receiver_, empty_, filled_, 5000, nullptr), DM_OK);
  EXPECT_EQ(filled_.count(), 1u);
  const KzStreamStats s = stats(receiver_);
  EXPECT_EQ(s.refusedVersion, 1u);
  // The two are the capacity above the bound and the one that fits the bound but not the buffer.
  EXPECT_EQ(s.refusedTooLarge, 2u);
}

// A frame longer than the bound is never read into memory: the transport
// drops the connection that sent it, so nothing is received at all.
TEST_F(HostilePeer, FrameAboveTheBoundIsNeverDelivered) {
  // 1048576 + 4096 bytes, just over the bound. The header states this size truthfully, so the
  // length is all that is wrong with the message.
  std::string huge((1u << 20) + 4096, 'h');
  send({header(goodHeader(1, static_cast<uint32_t>(huge.size()), static_cast<uint32_t>(huge.size()))),
        huge});
  // The result is a time-out and not KZ_STREAM_ERR_TOO_LARGE, since no message reaches the check
  // of the header.
  EXPECT_EQ(kzStreamReceive(receiver_, empty_, filled_, 500, nullptr),
            static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
  EXPECT_EQ(empty_.count(), 1u);
  EXPECT_EQ(stats(receiver_).buffersReceived, 0u);
}

}  // namespace
}  // namespace kzstream_test
