#include "share_statistics.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace kz::share_tools {
namespace {

// Segment and list names are printable by the library's rules; quotes and
// backslashes are escaped all the same.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string listObject(const KzDmListStats &s) {
  char text[320];
  std::snprintf(text, sizeof text,
                "{\"count\":%" PRIu32 ",\"peak_count\":%" PRIu32 ",\"waiting\":%" PRIu32
                ",\"appended\":[%" PRIu64 ",%" PRIu64 "],\"taken\":[%" PRIu64 ",%" PRIu64
                "],\"found_empty\":[%" PRIu64 ",%" PRIu64 "],\"waits\":%" PRIu64 "}",
                s.count, s.peakCount, s.waiting, s.appended[0], s.appended[1], s.taken[0],
                s.taken[1], s.foundEmpty[0], s.foundEmpty[1], s.waits);
  return text;
}

KzDmListStats listStats(KzShareSegment *segment, std::uint32_t list) {
  KzDmListStats stats{};
  stats.structSize = sizeof stats;
  checkShare(kzShareGetListStats(segment, list, &stats, 0), "kzShareGetListStats");
  return stats;
}

}  // namespace

void checkShare(DmStatus status, const char *call) {
  if (status != DM_OK) {
    throw std::runtime_error(std::string(call) + " failed: " + std::to_string(status) + ", " +
                             kzShareStatusText(status));
  }
}

std::string shareStatsJson(KzShareSegment *segment, const std::string &name) {
  KzShareInfo info{};
  info.structSize = sizeof info;
  checkShare(kzShareGetInfo(segment, &info), "kzShareGetInfo");
  std::string object = "{\"segment\":" + quoted(name) +
                       ",\"attached\":" + std::to_string(info.attached) + ",\"lists\":{";
  for (std::uint32_t list = 0; list < info.listCount; ++list) {
    char listName[KZ_SHARE_LIST_NAME_MAX + 1] = {};
    checkShare(kzShareGetListName(segment, list, listName, sizeof listName), "kzShareGetListName");
    object += quoted(listName);
    object += ':';
    object += listObject(listStats(segment, list));
    object += ',';
  }
  object += "\"free\":";
  object += listObject(listStats(segment, KZ_SHARE_FREE_LIST));
  object += "}}";
  return object;
}

acquire::StatsSource shareStatsSource(KzShareSegment *segment, std::string name) {
  return {"share", [segment, name = std::move(name)] { return shareStatsJson(segment, name); }};
}

}  // namespace kz::share_tools
