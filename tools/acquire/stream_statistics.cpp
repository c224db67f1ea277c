/*
 * Turns a KzStreamStats into one flat JSON object by walking a table that pairs each name with a
 * pointer to its member. The source built here reads fresh statistics and formats them whenever it
 * is called.
 */
#include "stream_statistics.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace kz::acquire {

namespace {

struct Field {
  const char *name;
  // Applied to a structure with .*, which lets one loop read every field; it fits members of type
  // uint64_t only.
  std::uint64_t KzStreamStats::*value;
};

// In the order of the structure, so that the object reads as the header does.
constexpr Field kFields[] = {
    {"buffers_sent", &KzStreamStats::buffersSent},
    {"bytes_sent", &KzStreamStats::bytesSent},
    {"buffers_received", &KzStreamStats::buffersReceived},
    {"bytes_received", &KzStreamStats::bytesReceived},
    {"in_flight", &KzStreamStats::inFlight},
    {"in_flight_bytes", &KzStreamStats::inFlightBytes},
    {"returned", &KzStreamStats::returned},
    {"return_failed", &KzStreamStats::returnFailed},
    {"refused_malformed", &KzStreamStats::refusedMalformed},
    {"refused_version", &KzStreamStats::refusedVersion},
    {"refused_too_large", &KzStreamStats::refusedTooLarge},
    {"lost", &KzStreamStats::lost},
    {"repeated", &KzStreamStats::repeated},
    {"peers_connected", &KzStreamStats::peersConnected},
    {"peers_rejected", &KzStreamStats::peersRejected},
    {"peers_lost", &KzStreamStats::peersLost},
};

// A field added to the structure must join the table above.
static_assert(sizeof(KzStreamStats) == sizeof kFields / sizeof kFields[0] * sizeof(std::uint64_t),
              "every field of KzStreamStats is written");

}  // namespace

std::string streamStatsJson(const KzStreamStats &stats) {
  std::string object = "{";
  for (const Field &field : kFields) {
    // Room enough: the longest name has 17 characters, and with two quotes, a colon, 20 digits and
    // the final zero that makes 41.
    char text[64];
    std::snprintf(text, sizeof text, "\"%s\":%" PRIu64, field.name, stats.*field.value);
    // A size above 1 means that a field already follows the brace.
    if (object.size() > 1) object += ',';
    object += text;
  }
  object += '}';
  return object;
}

// The reader is moved into the returned source, so whatever it refers to must live as long as that
// source.
StatsSource streamStatsSource(std::function<KzStreamStats()> read) {
  return {"stream", [read = std::move(read)] { return streamStatsJson(read()); }};
}

}  // namespace kz::acquire
