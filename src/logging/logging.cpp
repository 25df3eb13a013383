#include "logging/logging.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace logging {

namespace {

// Name of the logger that carries our own, already formatted lines. Records
// of other libraries arrive through spdlog's default logger and are
// formatted by the sink under that logger's name.
constexpr const char* OWN_LOGGER = "ostrel.lines";
constexpr const char* DEFAULT_LOGGER = "ostrel";

std::atomic<std::int64_t (*)()> CLOCK{nullptr};

std::int64_t now_us() {
  if (auto clock = CLOCK.load()) return clock();
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days).
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = unsigned(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = unsigned(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::int64_t US_PER_DAY = 86'400'000'000;

std::int64_t day_of(std::int64_t unix_us) { return floor_div(unix_us, US_PER_DAY); }

std::string date_text(std::int64_t day) {
  const CivilDate c = civil_from_days(day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  return buf;
}

const char* level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Info: return " INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  return " INFO";
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return LogLevel::Error;
    case spdlog::level::warn: return LogLevel::Warn;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::debug: return LogLevel::Debug;
    default: return LogLevel::Trace;
  }
}

// The filter "ostrel=info,info": INFO and more severe, whatever the target.
bool admitted(LogLevel level) { return level <= LogLevel::Info; }

void append_escaped(std::string& out, std::string_view message) {
  static const char HEX[] = "0123456789abcdef";
  for (std::size_t i = 0; i < message.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if (c == 0x07 || c == 0x08 || c == 0x0c || c == 0x1b || c == 0x7f) {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xf]);
    } else if (c == 0xc2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
      // U+0080..U+009F, encoded as C2 80..C2 9F.
      const unsigned code = static_cast<unsigned char>(message[i + 1]);
      out += "\\u{";
      out.push_back(HEX[code >> 4]);
      out.push_back(HEX[code & 0xf]);
      out += "}";
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::FILE* open_append(const std::filesystem::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"ab");
#else
  return std::fopen(path.c_str(), "ab");
#endif
}

std::atomic<std::uint64_t> ENQUEUED{0};
std::atomic<std::uint64_t> WRITTEN{0};

// The daily file appender. It runs only on spdlog's one writer thread.
// (spdlog's own daily sink rotates at local midnight and names files
// "base_YYYY-MM-DD"; ours follows UTC and the "ostrel.log.YYYY-MM-DD" name.)
struct DailyUtcSink final : spdlog::sinks::base_sink<std::mutex> {
  std::filesystem::path dir;
  std::FILE* file = nullptr;
  std::int64_t file_day = 0;

  DailyUtcSink(std::filesystem::path folder, std::FILE* first, std::int64_t day)
      : dir(std::move(folder)), file(first), file_day(day) {}
  ~DailyUtcSink() override {
    if (file) std::fclose(file);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The record's own time picks the file, so a line stamped before
    // midnight never lands in the next day's file.
    const std::int64_t t =
        std::chrono::duration_cast<std::chrono::microseconds>(msg.time.time_since_epoch()).count();
    if (day_of(t) > file_day) {
      // Past midnight UTC: move to the new day's file; when it cannot be
      // opened keep writing to the old one.
      if (std::FILE* next = open_append(dir / log_file_name(t))) {
        std::fclose(file);
        file = next;
        file_day = day_of(t);
      }
    }
    std::string_view payload(msg.payload.data(), msg.payload.size());
    const bool own = msg.logger_name == spdlog::string_view_t(OWN_LOGGER);
    if (own) {
      std::fwrite(payload.data(), 1, payload.size(), file);
    } else {
      const std::string line =
          format_log_line(from_spdlog(msg.level),
                          std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                          payload, t);
      std::fwrite(line.data(), 1, line.size(), file);
    }
    std::fflush(file);
    // Counted only once in the file: flush_log answers that every line can
    // be read there, and a line still in the stream's buffer cannot.
    if (own) WRITTEN.fetch_add(1);
  }
  void flush_() override { std::fflush(file); }
};

struct Pipeline {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> lines;
};

std::mutex SETUP_MU;
// Installed once and never released: queued lines are simply lost at exit.
std::atomic<Pipeline*> PIPELINE{nullptr};

std::mutex OBSERVER_MU;
std::function<void(std::string_view)> OBSERVER;
std::atomic<bool> HAS_OBSERVER{false};

}  // namespace

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::int64_t unix_us) {
  const std::int64_t day = day_of(unix_us);
  const std::int64_t in_day = unix_us - day * US_PER_DAY;
  const auto secs = in_day / 1'000'000;
  const auto micros = in_day % 1'000'000;
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%sT%02d:%02d:%02d.%06dZ", date_text(day).c_str(),
                int(secs / 3600), int(secs / 60 % 60), int(secs % 60), int(micros));
  std::string out;
  out.reserve(48 + target.size() + message.size());
  out += stamp;
  out += ' ';
  out += level_text(level);
  out += ' ';
  out += target;
  out += ": ";
  append_escaped(out, message);
  out += '\n';
  return out;
}

std::string log_file_name(std::int64_t unix_us) {
  return "ostrel.log." + date_text(day_of(unix_us));
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (!admitted(level)) return;
  Pipeline* p = PIPELINE.load(std::memory_order_acquire);
  if (!p && !HAS_OBSERVER.load(std::memory_order_relaxed)) return;
  try {
    const std::int64_t t = now_us();
    const std::string line = format_log_line(level, target, message, t);
    if (HAS_OBSERVER.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(OBSERVER_MU);
      if (OBSERVER) OBSERVER(line);
    }
    if (!p) return;
    // Lossy for the newest line: spdlog would drop the oldest instead.
    if (p->pool->queue_size() >= LOG_QUEUE_LINES) return;
    ENQUEUED.fetch_add(1);
    const spdlog::log_clock::time_point when{std::chrono::duration_cast<spdlog::log_clock::duration>(
        std::chrono::microseconds(t))};
    p->lines->log(when, spdlog::source_loc{}, spdlog::level::info,
                  spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // Logging never fails towards its caller; an allocation failure loses
    // the line.
  }
}

void setup_logging(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> lock(SETUP_MU);
  if (PIPELINE.load()) return;
  try {
    const std::filesystem::path dir = data_dir / "logs";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // failure shows when the file will not open
    const std::int64_t t = now_us();
    std::FILE* first = open_append(dir / log_file_name(t));
    if (!first) return;
    auto sink = std::make_shared<DailyUtcSink>(dir, first, day_of(t));
    auto pool = std::make_shared<spdlog::details::thread_pool>(LOG_QUEUE_LINES, 1);
    auto lines = std::make_shared<spdlog::async_logger>(
        OWN_LOGGER, sink, pool, spdlog::async_overflow_policy::overrun_oldest);
    lines->set_level(spdlog::level::trace);
    auto others = std::make_shared<spdlog::async_logger>(
        DEFAULT_LOGGER, sink, pool, spdlog::async_overflow_policy::overrun_oldest);
    others->set_level(spdlog::level::info);
    spdlog::set_default_logger(others);
    PIPELINE.store(new Pipeline{pool, lines}, std::memory_order_release);
  } catch (...) {
    // No pipeline: the program runs without a log file.
  }
}

bool logging_installed() { return PIPELINE.load() != nullptr; }

void set_log_observer(std::function<void(std::string_view line)> observer) {
  std::lock_guard<std::mutex> lock(OBSERVER_MU);
  OBSERVER = std::move(observer);
  HAS_OBSERVER.store(static_cast<bool>(OBSERVER));
}

void set_log_clock(std::int64_t (*clock)()) { CLOCK.store(clock); }

bool flush_log(int timeout_ms) {
  Pipeline* p = PIPELINE.load();
  if (!p) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (WRITTEN.load() + p->pool->overrun_counter() < ENQUEUED.load()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace logging
