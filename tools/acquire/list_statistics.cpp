/*
 * Reads the library's counters and formats them, as a summary line for people and as a JSON line
 * for the statistics file. StatsRecorder repeats the JSON line on its own thread, timed from the
 * start of the run, until it is told to stop. The mutex guards only the stop flag; the file and
 * the stored failure need no lock, because stop() touches them after joining the thread.
 */
#include "list_statistics.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>

#include "library_status.h"
#include "number_text.h"
#include "report.h"

namespace kz::acquire {

ListReport readListReport(ListHandle list) {
  ListReport report;
  report.ids = listIds(list);
  report.stats.structSize = sizeof report.stats;
  check(kzDmGetListStats(list, &report.stats, 0), "kzDmGetListStats");
  return report;
}

KzDmMemoryStats readMemoryStats() {
  KzDmMemoryStats memory{};
  memory.structSize = sizeof memory;
  check(kzDmGetMemoryStats(&memory), "kzDmGetMemoryStats");
  return memory;
}

std::string listSummaryLine(const ListReport &report, std::uint32_t pool) {
  // In the paired counters, index 0 is the application's side and index 1 the driver's.
  const KzDmListStats &s = report.stats;
  std::string line = "list:        \"" + report.ids + "\" peak " + groupedDigits(s.peakCount) +
                     " of " + groupedDigits(pool) + (pool == 1 ? " buffer, " : " buffers, ") +
                     groupedDigits(s.waits) + (s.waits == 1 ? " wait, " : " waits, ");
  // Overruns are the driver's: a list it never takes from has none to show.
  if (s.taken[1] == 0 && s.foundEmpty[1] == 0) {
    return line + "found empty by the application " + groupedDigits(s.foundEmpty[0]) +
           (s.foundEmpty[0] == 1 ? " time" : " times");
  }
  const std::uint64_t overruns = s.foundEmpty[1];
  return line + groupedDigits(overruns) + (overruns == 1 ? " overrun" : " overruns") +
         " (the driver's takes that found it empty)";
}

namespace {

// The identifiers are the program's own ("empty", "acquire"): letters only,
// but escaped all the same, so the line stays JSON whatever they hold.
std::string jsonString(const std::string &text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string pair(const std::uint64_t (&values)[2]) {
  // Two 20-digit values with brackets, comma and terminator take 44 characters at most.
  char text[48];
  std::snprintf(text, sizeof text, "[%" PRIu64 ",%" PRIu64 "]", values[0], values[1]);
  return text;
}

}  // namespace

std::string statsJsonLine(double seconds, std::span<const ListReport> lists,
                          const KzDmMemoryStats &memory, std::span<const StatsObject> others) {
  char number[64];
  std::snprintf(number, sizeof number, "%.3f", seconds);
  std::string line = "{\"time\":";
  line += number;
  line += ",\"lists\":{";
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const KzDmListStats &s = lists[i].stats;
    char counts[96];
    std::snprintf(counts, sizeof counts,
                  "\"count\":%" PRIu32 ",\"peak_count\":%" PRIu32 ",\"waiting\":%" PRIu32 ",",
                  s.count, s.peakCount, s.waiting);
    // Appended piece by piece: GCC 12 at -O3 takes a string built from a
    // literal plus a temporary for an overlapping copy (-Wrestrict).
    if (i != 0) line += ',';
    line += jsonString(lists[i].ids);
    line += ":{";
    line += counts;
    line += "\"appended\":";
    line += pair(s.appended);
    line += ",\"taken\":";
    line += pair(s.taken);
    line += ",\"found_empty\":";
    line += pair(s.foundEmpty);
    line += ",\"waits\":";
    line += std::to_string(s.waits);
    line += '}';
  }
  // The text's first brace closes "lists". With five 20-digit values it stays under 256
  // characters.
  char memoryText[256];
  std::snprintf(memoryText, sizeof memoryText,
                "},\"memory\":{\"live_buffers\":%" PRIu64 ",\"live_lists\":%" PRIu64
                ",\"sample_bytes\":%" PRIu64 ",\"record_bytes_reserved\":%" PRIu64
                ",\"record_bytes_resident\":%" PRIu64 "}",
                memory.liveBuffers, memory.liveLists, memory.sampleBytes,
                memory.recordBytesReserved, memory.recordBytesResident);
  line += memoryText;
  // Keys are escaped but the values go in verbatim, so each source must supply valid JSON without
  // line breaks to keep one object per line.
  for (const StatsObject &other : others) {
    line += ',';
    line += jsonString(other.key);
    line += ':';
    line += other.json;
  }
  line += "}\n";
  return line;
}

StatsRecorder::StatsRecorder(OutputFile &file, std::vector<ListHandle> lists,
                             Clock::time_point start, std::vector<StatsSource> sources)
    : file_(file), lists_(std::move(lists)), sources_(std::move(sources)), start_(start) {}

// Covers a recorder destroyed without stop(), as when an exception unwinds the run: destroying a
// joinable std::thread would end the program. No last line is written and a stored failure is
// dropped.
StatsRecorder::~StatsRecorder() {
  if (!thread_.joinable()) return;
  {
    // Setting the flag under the mutex keeps the change from falling between the thread's check of
    // it and its sleep, where the notification would be missed.
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StatsRecorder::start() {
  thread_ = std::thread([this] { run(); });
}

void StatsRecorder::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // Read after the join, so the thread has finished writing it. A failure skips the last line.
  if (failure_) std::rethrow_exception(failure_);
  writeLine();
}

void StatsRecorder::writeLine() {
  std::vector<ListReport> reports;
  // The lists are read one after another while buffers may be moving, so the counts in a line need
  // not add up to the pool.
  for (const ListHandle list : lists_) reports.push_back(readListReport(list));
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  std::vector<StatsObject> others;
  for (const StatsSource &source : sources_) others.push_back({source.key, source.object()});
  const std::string line = statsJsonLine(seconds, reports, readMemoryStats(), others);
  file_.write(line.data(), line.size());
}

void StatsRecorder::run() {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    // Deadlines advance from start_, so slow writes do not shift later ones. If the line due at 1
    // s finishes at 3.5 s, those due at 2 s and 3 s follow at once and the next waits for 4 s.
    for (Clock::time_point next = start_ + std::chrono::seconds(1);;
         next += std::chrono::seconds(1)) {
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
      // Released while writing so that stop() can set the flag meanwhile; the next wait then sees
      // it and returns without sleeping.
      lock.unlock();
      writeLine();
      lock.lock();
    }
  } catch (...) {
    // An exception leaving the thread would terminate the program, so it is kept for stop() to
    // rethrow, and recording ends here.
    failure_ = std::current_exception();
  }
}

}  // namespace kz::acquire
