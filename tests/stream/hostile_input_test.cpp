// Messages a hostile or broken peer may send, as a raw ZeroMQ socket: each
// is refused with its status and counted, the empty buffer goes back to
// its list, nothing is allocated beyond the receiver's bound, and the
// stream goes on receiving good buffers afterwards.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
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
  std::mt19937 random(7);
  std::string noise(300, '\0');
  for (char &c : noise) c = static_cast<char>(random());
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
       {h([](auto &w) {
          w.validSamples = 101;
          w.sampleBytes = 202;
        }),
        std::string(202, 'x')},
       KZ_STREAM_ERR_MALFORMED},
      {"width 0",
       {h([](auto &w) {
          w.dataWidth = 0;
          w.sampleBytes = 0;
        }),
        ""},
       KZ_STREAM_ERR_MALFORMED},
      {"width 3",
       {h([](auto &w) {
          w.dataWidth = 3;
          w.sampleBytes = 150;
        }),
        std::string(150, 'x')},
       KZ_STREAM_ERR_MALFORMED},
      {"width 9",
       {h([](auto &w) {
          w.dataWidth = 9;
          w.sampleBytes = 450;
        }),
        std::string(450, 'x')},
       KZ_STREAM_ERR_MALFORMED},
      {"sample part too short", {good, samples.substr(0, 99)}, KZ_STREAM_ERR_MALFORMED},
      {"sample part too long", {good, samples + "x"}, KZ_STREAM_ERR_MALFORMED},
      {"no sample part", {good}, KZ_STREAM_ERR_MALFORMED},
      {"extra parts", {good, samples, "more", "and more"}, KZ_STREAM_ERR_MALFORMED},
      {"2^40 samples claimed",
       {h([](auto &w) { w.sampleBytes = 1ull << 40; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"capacity beyond 32-bit bytes",
       {h([](auto &w) {
          w.dataWidth = 8;
          w.maxSamples = 0xFFFFFFFFu;
          w.validSamples = 0;
          w.sampleBytes = 0;
        }),
        ""},
       KZ_STREAM_ERR_MALFORMED},
      {"capacity above the bound",
       {h([](auto &w) {
          w.dataWidth = 8;
          w.maxSamples = 1u << 20;
          w.validSamples = 0;
          w.sampleBytes = 0;
        }),
        ""},
       KZ_STREAM_ERR_TOO_LARGE},
      {"fits the bound but not the buffer, no resize",
       {h([](auto &w) { w.maxSamples = 1000; }), samples},
       KZ_STREAM_ERR_TOO_LARGE},
      {"random bytes", {noise}, KZ_STREAM_ERR_MALFORMED},
      {"random bytes in two parts",
       {noise.substr(0, 72), noise.substr(72)},
       KZ_STREAM_ERR_MALFORMED},
      {"magic and version, then noise",
       {good.substr(0, 6) + noise.substr(0, 66), samples},
       KZ_STREAM_ERR_MALFORMED},
      // Stamps the core never writes.
      {"stamp month 12",
       {h([](auto &w) { w.stamp = {120, 12, 1, 0, 0, 0}; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"stamp day 0",
       {h([](auto &w) { w.stamp = {120, 0, 0, 0, 0, 0}; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"stamp day 32",
       {h([](auto &w) { w.stamp = {120, 0, 32, 0, 0, 0}; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"stamp hour 24",
       {h([](auto &w) { w.stamp = {120, 0, 1, 24, 0, 0}; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"stamp minute 60",
       {h([](auto &w) { w.stamp = {120, 0, 1, 0, 60, 0}; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"stamp second 61",
       {h([](auto &w) { w.stamp = {120, 0, 1, 0, 0, 61}; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"stamp of no calendar",
       {h([](auto &w) { w.stamp = {120, 65535, 1, 99, 999, 60000}; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      {"stamp zero but the second",
       {h([](auto &w) { w.stamp = {0, 0, 0, 0, 0, 1}; }), samples},
       KZ_STREAM_ERR_MALFORMED},
      // How a send that failed after its header ends the message: refused
      // whatever the header's sample count, none included.
      {"abandoned, no valid samples",
       {h([](auto &w) {
          w.validSamples = 0;
          w.sampleBytes = 0;
        }),
        std::string(kzstream::abandonedPartBytes(0), '\0')},
       KZ_STREAM_ERR_MALFORMED},
      {"abandoned, 50 valid samples",
       {good, std::string(kzstream::abandonedPartBytes(100), '\0')},
       KZ_STREAM_ERR_MALFORMED},
  };
}

class HostilePeer : public testing::Test {
 protected:
  void SetUp() override {
    auto o = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
    o.maxBufferBytes = 1u << 20;  // 1 MiB
    ASSERT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &o, &receiver_), DM_OK);
    context_ = zmq_ctx_new();
    peer_ = zmq_socket(context_, ZMQ_PUSH);
    const int linger = 0;
    zmq_setsockopt(peer_, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(peer_, endpointOf(receiver_).c_str()), 0);
    BufferHandle b = nullptr;
    ASSERT_EQ(kzDmCallocBuffer(0, 0, 100, 2, &b), DM_OK);
    kzDmPutBufferToList(empty_, b);
  }
  void TearDown() override {
    zmq_close(peer_);
    zmq_ctx_term(context_);
    EXPECT_EQ(kzStreamClose(receiver_), DM_OK);
  }
  void send(const Parts &parts) {
    for (size_t i = 0; i < parts.size(); ++i)
      ASSERT_GE(
          zmq_send(peer_, parts[i].data(), parts[i].size(), i + 1 < parts.size() ? ZMQ_SNDMORE : 0),
          0);
  }
  KzStream *receiver_ = nullptr;
  void *context_ = nullptr;
  void *peer_ = nullptr;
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

// The stamps the core writes at their edges arrive as they were sent.
TEST_F(HostilePeer, StampsTheCoreWritesAreTaken) {
  const TimeDateStamp stamps[] = {
      {0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {65535, 11, 31, 23, 59, 60}, {127, 5, 30, 12, 0, 0}};
  for (const TimeDateStamp &stamp : stamps) {
    SCOPED_TRACE(testing::Message() << "second " << stamp.second << " month " << stamp.month);
    kzstream::WireHeader w = goodHeader(2, 100, 50);
    w.stamp = stamp;
    send({header(w), std::string(100, 's')});
    ASSERT_EQ(kzStreamReceive(receiver_, empty_, filled_, 5000, nullptr), DM_OK);
    BufferHandle got = filled_.take();
    EXPECT_EQ(std::memcmp(&got->timeDateStamp, &stamp, sizeof stamp), 0);
    kzDmPutBufferToList(empty_, got);
  }
}

// A raw peer on either side of the connection: the receiver binds and the
// peer connects, or the peer binds and the receiver connects (whose
// connection the transport once gave up for good after one long frame).
class RawPeer : public testing::TestWithParam<bool> {
 protected:
  static constexpr uint32_t kBound = 1u << 20;
  void SetUp() override {
    const bool receiverBinds = GetParam();
    context_ = zmq_ctx_new();
    peer_ = zmq_socket(context_, ZMQ_PUSH);
    const int linger = 0;
    zmq_setsockopt(peer_, ZMQ_LINGER, &linger, sizeof linger);
    auto o = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL, receiverBinds ? KZ_STREAM_BIND : 0);
    o.maxBufferBytes = kBound;
    if (receiverBinds) {
      ASSERT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &o, &receiver_), DM_OK);
      ASSERT_EQ(zmq_connect(peer_, endpointOf(receiver_).c_str()), 0);
    } else {
      ASSERT_EQ(zmq_bind(peer_, "tcp://127.0.0.1:*"), 0);
      char endpoint[256];
      size_t size = sizeof endpoint;
      ASSERT_EQ(zmq_getsockopt(peer_, ZMQ_LAST_ENDPOINT, endpoint, &size), 0);
      ASSERT_EQ(kzStreamOpen(endpoint, &o, &receiver_), DM_OK);
    }
    BufferHandle b = nullptr;
    ASSERT_EQ(kzDmCallocBuffer(0, 0, kBound, 1, &b), DM_OK);
    kzDmPutBufferToList(empty_, b);
  }
  void TearDown() override {
    zmq_close(peer_);
    zmq_ctx_term(context_);
    if (receiver_) {
      EXPECT_EQ(kzStreamClose(receiver_), DM_OK);
    }
  }
  void sendPart(const std::string &part, bool more) {
    EXPECT_GE(zmq_send(peer_, part.data(), part.size(), more ? ZMQ_SNDMORE : 0), 0);
  }
  void sendGoodBuffer(uint8_t seed) {
    sendPart(header(goodHeader(1, 1000, 1000)), true);
    sendPart(std::string(1000, static_cast<char>(seed)), false);
  }
  void expectGoodBuffer(uint8_t seed) {
    KzStreamReceived info{};
    ASSERT_EQ(kzStreamReceive(receiver_, empty_, filled_, 10000, &info), DM_OK);
    EXPECT_EQ(info.buffer->validSamples, 1000u);
    EXPECT_EQ(static_cast<const uint8_t *>(info.buffer->data)[999], seed);
    kzDmPutBufferToList(empty_, filled_.take());
  }
  KzStream *receiver_ = nullptr;
  void *context_ = nullptr;
  void *peer_ = nullptr;
  OwnedList empty_, filled_;
};

// The peer sends on a thread of its own, which owns its socket meanwhile,
// so that its sends and the receiver's waits overlap as between two
// processes.

// A frame longer than the bound is refused and counted, never read into
// memory, and the buffers sent after it arrive on the same connection.
TEST_P(RawPeer, FrameAboveTheBoundIsRefusedAndTheNextBuffersArrive) {
  std::thread peer([&] {
    const std::string huge(kBound + 4096, 'h');
    const auto samples = static_cast<uint32_t>(huge.size());
    sendPart(header(goodHeader(1, samples, samples)), true);
    sendPart(huge, false);
    for (uint8_t seed = 1; seed <= 3; ++seed) sendGoodBuffer(seed);
  });
  EXPECT_EQ(kzStreamReceive(receiver_, empty_, filled_, 10000, nullptr),
            static_cast<DmStatus>(KZ_STREAM_ERR_TOO_LARGE));
  EXPECT_EQ(stats(receiver_).refusedTooLarge, 1u);
  EXPECT_EQ(empty_.count(), 1u);
  for (uint8_t seed = 1; seed <= 3; ++seed) expectGoodBuffer(seed);
  peer.join();
  const KzStreamStats s = stats(receiver_);
  EXPECT_EQ(s.buffersReceived, 3u);
  EXPECT_EQ(s.peersLost, 0u);
}

// A peer that writes the framing protocol by hand over a TCP connection,
// as no message socket would: parts of a message that never ends.
class HandWrittenPeer {
 public:
  // Connects to a receiver bound at endpoint "tcp://127.0.0.1:port",
  // greeting it with mechanism.
  explicit HandWrittenPeer(const std::string &endpoint, const char *mechanism = "NULL") {
    const auto port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    hello(mechanism);
  }
  // Reads what the receiver sends until it closes the connection; false
  // when it has not within ten seconds.
  bool waitForClose() {
    const timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char bytes[256];
    for (;;) {
      const ssize_t n = ::read(fd_, bytes, sizeof bytes);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  // Listens on a free port for a receiver to connect to.
  HandWrittenPeer() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address = loopback(0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
  }
  ~HandWrittenPeer() {
    if (fd_ >= 0) ::close(fd_);
    if (listener_ >= 0) ::close(listener_);
  }
  std::string endpoint() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size);
    return "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  void accept() {
    fd_ = ::accept(listener_, nullptr, nullptr);
    EXPECT_GE(fd_, 0);
    hello();
  }
  void part(const std::string &body, bool more) {
    std::string frame(1, static_cast<char>(more ? 0x01 : 0x00));
    if (body.size() > 255) {
      frame[0] = static_cast<char>(frame[0] | 0x02);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>(uint64_t{body.size()} >> (8 * i));
    } else {
      frame += static_cast<char>(body.size());
    }
    write(frame + body);
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  // Greeting of version 3.0 with the mechanism, then READY as a pusher;
  // what the receiver answers is left unread in the socket.
  void hello(const char *mechanism = "NULL") {
    std::string greeting(64, '\0');
    greeting[0] = static_cast<char>(0xFF);
    greeting[9] = 0x7F;
    greeting[10] = 3;
    greeting.replace(12, std::strlen(mechanism), mechanism);
    const std::string ready =
        std::string("\x05READY\x0BSocket-Type", 18) + std::string(3, '\0') + "\x04" + "PUSH";
    write(greeting + std::string(1, 0x04) + static_cast<char>(ready.size()) + ready);
  }
  void write(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  int fd_ = -1;
  int listener_ = -1;
};

// A message that never ends is refused as soon as it has more parts than
// the format's two, before its end is sent; its further parts are read and
// forgotten, and the buffers after it arrive.
TEST(HandWrittenPeers, MessageWithoutEndIsRefusedBeforeItEnds) {
  for (const bool receiverBinds : {true, false}) {
    SCOPED_TRACE(receiverBinds ? "receiver binds" : "peer binds");
    auto o = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL, receiverBinds ? KZ_STREAM_BIND : 0);
    o.maxBufferBytes = 1u << 20;
    KzStream *receiver = nullptr;
    std::unique_ptr<HandWrittenPeer> peer;
    if (receiverBinds) {
      ASSERT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &o, &receiver), DM_OK);
      peer = std::make_unique<HandWrittenPeer>(endpointOf(receiver));
    } else {
      peer = std::make_unique<HandWrittenPeer>();
      ASSERT_EQ(kzStreamOpen(peer->endpoint().c_str(), &o, &receiver), DM_OK);
      peer->accept();
    }
    OwnedList empty, filled;
    BufferHandle b = nullptr;
    ASSERT_EQ(kzDmCallocBuffer(0, 0, 1000, 1, &b), DM_OK);
    kzDmPutBufferToList(empty, b);

    peer->part(header(goodHeader(1, 1000, 1000)), true);
    peer->part(std::string(1000, 'x'), true);
    for (int i = 0; i < 2000; ++i) peer->part("p", true);
    EXPECT_EQ(kzStreamReceive(receiver, empty, filled, 10000, nullptr),
              static_cast<DmStatus>(KZ_STREAM_ERR_MALFORMED));
    for (int i = 0; i < 2000; ++i) peer->part("p", true);
    peer->part("end", false);
    peer->part(header(goodHeader(1, 1000, 1000)), true);
    peer->part(std::string(1000, 'g'), false);
    KzStreamReceived info{};
    ASSERT_EQ(kzStreamReceive(receiver, empty, filled, 10000, &info), DM_OK);
    EXPECT_EQ(static_cast<const char *>(info.buffer->data)[999], 'g');
    const KzStreamStats s = stats(receiver);
    EXPECT_EQ(s.refusedMalformed, 1u);
    EXPECT_EQ(s.buffersReceived, 1u);
    peer.reset();
    EXPECT_EQ(kzStreamClose(receiver), DM_OK);
  }
}

// A peer that greets with a mechanism the receiver does not speak is
// refused: its connection ends, and it counts in peersRejected and
// peersLost; a peer that merely leaves counts in peersLost only. (The
// transport's monitor reports every raw connection's end as a failed
// handshake, and says nothing of one ended here.)
TEST(HandWrittenPeers, OnlyARefusedGreetingCountsAsRejected) {
  auto o = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
  KzStream *receiver = nullptr;
  ASSERT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &o, &receiver), DM_OK);
  {
    HandWrittenPeer refused(endpointOf(receiver), "PLAIN");
    EXPECT_TRUE(refused.waitForClose());
  }
  // Ended here: counted rejected at once, and lost once the monitor has
  // seen the connection open (its events come on a thread of their own).
  EXPECT_EQ(stats(receiver).peersRejected, 1u);
  while (stats(receiver).peersLost < 1) std::this_thread::yield();
  KzStreamStats s = stats(receiver);
  EXPECT_EQ(s.peersLost, 1u);
  EXPECT_EQ(s.peersConnected, 0u);
  // A sender that connects, sends and leaves.
  auto so = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL);
  KzStream *sender = nullptr;
  ASSERT_EQ(kzStreamOpen(endpointOf(receiver).c_str(), &so, &sender), DM_OK);
  OwnedList returned, empty, filled;
  kzDmPutBufferToList(empty, patternBuffer(100, 2, 0, 0));
  ASSERT_EQ(kzStreamSend(sender, patternBuffer(100, 2, 100, 5), returned, 5000), DM_OK);
  ASSERT_EQ(kzStreamReceive(receiver, empty, filled, 10000, nullptr), DM_OK);
  EXPECT_EQ(kzStreamClose(sender), DM_OK);
  // The sender's end shows as a lost connection once the receiver's
  // transport has seen it; then nothing more is counted as rejected.
  while (stats(receiver).peersLost < 2) std::this_thread::yield();
  s = stats(receiver);
  EXPECT_EQ(s.peersRejected, 1u);
  EXPECT_EQ(s.peersConnected, 0u);
  EXPECT_EQ(kzStreamClose(receiver), DM_OK);
}

INSTANTIATE_TEST_SUITE_P(EitherSideBinds, RawPeer, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "ReceiverBinds" : "PeerBinds");
                         });

// The sequence numbers of one or more senders, and what the receiver makes
// of them: a forged or corrupted number must not hide later real losses,
// and a jump no stream makes is not counted as lost.
struct SequenceCase {
  const char *name;
  std::vector<std::pair<uint64_t, uint64_t>> headers;  // stream id, sequence
  uint64_t lost;
  uint64_t repeated;
  uint64_t lostBeforeLast;
};

std::vector<SequenceCase> sequenceCases() {
  constexpr uint64_t kForged = uint64_t{1} << 40;
  std::vector<SequenceCase> cases = {
      {"in order", {{1, 0}, {1, 1}, {1, 2}}, 0, 0, 0},
      {"one lost", {{1, 0}, {1, 2}, {1, 3}}, 1, 0, 0},
      {"a repeat", {{1, 0}, {1, 1}, {1, 1}, {1, 2}}, 0, 1, 0},
      {"one forged jump, then a real loss",
       {{1, 0}, {1, 1}, {1, kForged}, {1, 2}, {1, 3}, {1, 5}},
       1,
       0,
       1},
      {"a forged jump to the last number",
       {{1, 0}, {1, UINT64_MAX}, {1, 1}, {1, 2}, {1, 4}},
       1,
       0,
       1},
      {"a long real gap, counted once confirmed",
       {{1, 0}, {1, 1000000}, {1, 1000001}},
       999999,
       0,
       0},
      {"a short forged jump, then a real loss", {{1, 0}, {1, 10}, {1, 1}, {1, 3}}, 10, 0, 1},
  };
  // More senders at once than a fixed table of sixteen could follow: each
  // loses one buffer in its second round.
  SequenceCase many{"forty senders in turn", {}, 40, 0, 1};
  for (uint64_t sequence : {0, 1, 3})
    for (uint64_t id = 100; id < 140; ++id) many.headers.push_back({id, sequence});
  cases.push_back(many);
  return cases;
}

TEST_F(HostilePeer, SequenceNumbersCountLossesAndRepeats) {
  for (const SequenceCase &c : sequenceCases()) {
    SCOPED_TRACE(c.name);
    const KzStreamStats before = stats(receiver_);
    KzStreamReceived info{};
    for (const auto &[id, sequence] : c.headers) {
      kzstream::WireHeader w = goodHeader(2, 100, 50);
      // Each case a stream id of its own, so that the cases do not meet.
      w.streamId = id + reinterpret_cast<uintptr_t>(&c) * 1000;
      w.sequence = sequence;
      send({header(w), std::string(100, 'q')});
      ASSERT_EQ(kzStreamReceive(receiver_, empty_, filled_, 5000, &info), DM_OK);
      kzDmPutBufferToList(empty_, filled_.take());
    }
    const KzStreamStats after = stats(receiver_);
    EXPECT_EQ(after.lost - before.lost, c.lost);
    EXPECT_EQ(after.repeated - before.repeated, c.repeated);
    EXPECT_EQ(info.lostBefore, c.lostBeforeLast);
  }
}

// A buffer the filled list refuses (it was released during the receive) is
// dropped; the sender's next buffer counts it as lost.
TEST_F(HostilePeer, BufferTheFilledListRefusesCountsAsLost) {
  auto sendNumber = [&](uint64_t sequence) {
    kzstream::WireHeader w = goodHeader(2, 100, 50);
    w.sequence = sequence;
    send({header(w), std::string(100, 'n')});
  };
  sendNumber(0);
  ASSERT_EQ(kzStreamReceive(receiver_, empty_, filled_, 5000, nullptr), DM_OK);
  kzDmPutBufferToList(empty_, filled_.take());

  ListHandle doomed = nullptr;
  ASSERT_EQ(kzDmCreateList(&doomed, 0, nullptr, nullptr), DM_OK);
  DmStatus refused = DM_OK;
  std::thread receiving(
      [&] { refused = kzStreamReceive(receiver_, empty_, doomed, 10000, nullptr); });
  // Once the receive has taken the empty buffer it has checked both lists
  // and waits for the message.
  while (empty_.count() != 0) std::this_thread::yield();
  ASSERT_EQ(kzDmFreeList(doomed), DM_OK);
  sendNumber(1);
  receiving.join();
  EXPECT_EQ(refused, static_cast<DmStatus>(DM_ERR_BAD_LIST));
  EXPECT_EQ(empty_.count(), 1u);

  sendNumber(2);
  KzStreamReceived info{};
  ASSERT_EQ(kzStreamReceive(receiver_, empty_, filled_, 5000, &info), DM_OK);
  EXPECT_EQ(info.lostBefore, 1u);
  EXPECT_EQ(stats(receiver_).lost, 1u);
}

}  // namespace
}  // namespace kzstream_test
