// CURVE: a sender that admits one client's key. That client gets every
// buffer; a client with another key pair, or with none, gets nothing, and
// the sender counts the peers it refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "stream_support.h"

namespace kzstream_test {
namespace {

// Opens encrypted streams over loopback TCP with freshly made key pairs and checks who receives,
// who is refused and which key options fail at opening. The sender binds with its secret key;
// client() connects receivers that name a server's public key and use a secret key of their own.
// The first two tests move patterned buffers through lists and read the statistics, and the last
// one goes through a table of bad option sets.
struct KeyPair {
  char publicKey[KZ_STREAM_CURVE_KEY_TEXT + 1] = {};
  char secretKey[KZ_STREAM_CURVE_KEY_TEXT + 1] = {};
  KeyPair() { EXPECT_EQ(kzStreamCurveKeyPair(publicKey, secretKey), DM_OK); }
};

// With server null the client opens without any key, and own is not read, so it may be null too.
// With a server given, own must be given as well. A failed open is reported and the null stream
// returned, since ASSERT macros cannot be used in a function that returns a value.
KzStream *client(const std::string &endpoint, const KeyPair *server, const KeyPair *own) {
  KzStreamOptions o = options(KZ_STREAM_RECEIVER, KZ_STREAM_PUSH_PULL);
  if (server) {
    o.curveServerPublicKey = server->publicKey;
    o.curveClientSecretKey = own->secretKey;  // its public key is derived
  }
  KzStream *s = nullptr;
  EXPECT_EQ(kzStreamOpen(endpoint.c_str(), &o, &s), DM_OK);
  return s;
}

TEST(StreamCurve, OnlyAnAllowedClientReceives) {
  const KeyPair server, allowed, stranger;
  const char *const allowedKeys[] = {allowed.publicKey};
  KzStreamOptions so = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
  so.curveServerSecretKey = server.secretKey;
  so.curveAllowedClients = allowedKeys;
  so.curveAllowedClientCount = 1;
  KzStream *sender = nullptr;
  ASSERT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &so, &sender), DM_OK);
  // The sender bound to port *, for which ZeroMQ picks a free port, so the clients need the
  // address read back from the stream.
  const std::string endpoint = endpointOf(sender);

  // The refused ones connect first, so that they would be first in turn.
  KzStream *wrongKey = client(endpoint, &server, &stranger);
  KzStream *plain = client(endpoint, nullptr, nullptr);
  const KeyPair notTheServer;
  // This client's own key is on the allowed list; only the server key it expects is wrong.
  KzStream *wrongServer = client(endpoint, &notTheServer, &allowed);
  // Waits up to 200 * 10 ms = 2 s for the first refusal, so that a bad client has normally been
  // dealt with before the good one connects. Running out of time is no failure here; the count is
  // checked further down.
  for (int i = 0; i < 200 && stats(sender).peersRejected < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  KzStream *good = client(endpoint, &server, &allowed);

  OwnedList returned, empty, filled;
  for (uint64_t i = 0; i < 5; ++i) {
    ASSERT_EQ(kzStreamSend(sender, patternBuffer(1000, 2, 1000, i), returned, 5000), DM_OK);
    kzDmPutBufferToList(empty, patternBuffer(1000, 2, 0, 0));
  }
  for (uint64_t i = 0; i < 5; ++i) {
    KzStreamReceived info{};
    ASSERT_EQ(kzStreamReceive(good, empty, filled, 5000, &info), DM_OK);
    // A push socket deals messages out among its peers, so an unbroken run from 0 to 4 here shows
    // that none went to a refused client.
    EXPECT_EQ(info.sequence, i);
    EXPECT_TRUE(samplesMatch(info.buffer, i));
  }
  // The loop above used up all five blanks. With another one on the list, the time-outs below come
  // from a missing message and not from a missing empty buffer.
  kzDmPutBufferToList(empty, patternBuffer(1000, 2, 0, 0));
  for (KzStream *refused : {wrongKey, plain, wrongServer}) {
    EXPECT_EQ(kzStreamReceive(refused, empty, filled, 300, nullptr),
              static_cast<DmStatus>(KZ_STREAM_ERR_TIMEOUT));
    EXPECT_EQ(stats(refused).buffersReceived, 0u);
  }
  // The stranger is refused by the allowed list; the plain client fails the
  // handshake. (A client that names another server fails on its own side.)
  EXPECT_GE(stats(sender).peersRejected, 2u);
  EXPECT_EQ(filled.count(), 5u);
  for (KzStream *s : {good, wrongKey, plain, wrongServer}) EXPECT_EQ(kzStreamClose(s), DM_OK);
  EXPECT_EQ(kzStreamClose(sender), DM_OK);
  EXPECT_EQ(returned.count(), 5u);
}

TEST(StreamCurve, WithoutAnAllowedListEveryKeyedClientIsAdmitted) {
  const KeyPair server, anyone;
  KzStreamOptions so = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
  // Only the server key is set and no list of clients, so a key pair the sender has never been
  // told of must do.
  so.curveServerSecretKey = server.secretKey;
  KzStream *sender = nullptr;
  ASSERT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &so, &sender), DM_OK);
  KzStream *receiver = client(endpointOf(sender), &server, &anyone);
  OwnedList returned, empty, filled;
  kzDmPutBufferToList(empty, patternBuffer(64, 8, 0, 0));
  ASSERT_EQ(kzStreamSend(sender, patternBuffer(64, 8, 64, 5), returned, 5000), DM_OK);
  KzStreamReceived info{};
  ASSERT_EQ(kzStreamReceive(receiver, empty, filled, 5000, &info), DM_OK);
  EXPECT_TRUE(samplesMatch(info.buffer, 5));
  EXPECT_EQ(stats(sender).peersRejected, 0u);
  EXPECT_EQ(kzStreamClose(receiver), DM_OK);
  EXPECT_EQ(kzStreamClose(sender), DM_OK);
}

TEST(StreamCurve, KeysAreChecked) {
  const KeyPair k;
  // The text shows whether a refused call has written to the one buffer it was given.
  char publicKey[KZ_STREAM_CURVE_KEY_TEXT + 1] = "unchanged";
  EXPECT_EQ(kzStreamCurveKeyPair(publicKey, nullptr), DM_ERR_BAD_ARGUMENT);
  EXPECT_STREQ(publicKey, "unchanged");
  struct Row {
    const char *name;
    // A plain function pointer takes only lambdas without captures, which is why the key pair is
    // passed in as an argument.
    void (*change)(KzStreamOptions &, const KeyPair &);
  };
  const Row rows[] = {
      {"server and client keys at once",
       [](KzStreamOptions &o, const KeyPair &p) {
         o.curveServerSecretKey = p.secretKey;
         o.curveServerPublicKey = p.publicKey;
         o.curveClientSecretKey = p.secretKey;
       }},
      {"allowed keys without a server key",
       [](KzStreamOptions &o, const KeyPair &) { o.curveAllowedClientCount = 1; }},
      {"an allowed key that is not Z85",
       [](KzStreamOptions &o, const KeyPair &p) {
         // Static because the options keep a pointer to this array, which is read after the lambda
         // has returned. The character ~ is not in the Z85 alphabet.
         static const char *const bad[] = {"~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~"};
         o.curveServerSecretKey = p.secretKey;
         o.curveAllowedClients = bad;
         o.curveAllowedClientCount = 1;
       }},
      {"a client without its secret key",
       [](KzStreamOptions &o, const KeyPair &p) { o.curveServerPublicKey = p.publicKey; }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from fresh options, so no key set by one row reaches the next.
    KzStreamOptions o = options(KZ_STREAM_SENDER, KZ_STREAM_PUSH_PULL, KZ_STREAM_BIND);
    row.change(o, k);
    KzStream *s = nullptr;
    EXPECT_EQ(kzStreamOpen("tcp://127.0.0.1:*", &o, &s),
              static_cast<DmStatus>(KZ_STREAM_ERR_SECURITY));
    EXPECT_EQ(s, nullptr);
  }
}

}  // namespace
}  // namespace kzstream_test
