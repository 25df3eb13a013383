// Output forms: list rows and their previews, local times, JSON, file lists.
#include <ctime>
#include <exception>

#ifdef _WIN32
#include <windows.h>
#endif

#include "cli.h"
#include "util/text.h"

namespace cli {

namespace {

// floor(a / b) for b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division truncates toward zero, so a negative quotient with a remainder is lowered by one:
  // -1500 / 1000 gives q = -1 and remainder -500, and the result is -2.
  std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Decimal, zero-filled on the left to `width`, the sign counting toward it.
std::string zero_filled(std::int64_t value, std::size_t width) {
  bool negative = value < 0;
  // Magnitude in unsigned arithmetic: the smallest value has no positive twin.
  std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(value) + 1
                                     : static_cast<std::uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::size_t used = digits.size() + (negative ? 1 : 0);
  std::string out = negative ? "-" : "";
  // The sign takes one place of the width: value -5 at width 4 has digits "5" and uses 2, so two
  // zeros go between them and the result is "-005".
  if (used < width) out.append(width - used, '0');
  return out + digits;
}

}  // namespace

// Length is counted in UTF-8 characters, not bytes. A collapsed preview longer than 80 keeps its
// first 80 characters plus the ellipsis, so 81 at most.
std::string row_preview(std::string_view preview) {
  constexpr std::size_t MAX_CHARS = 80;
  std::string joined = util::collapse_white_space(preview);
  if (util::utf8_length(joined) <= MAX_CHARS) return joined;
  return std::string(util::utf8_prefix(joined, MAX_CHARS)) + "…";
}

std::string inert_controls(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = util::decode_utf8(text, i, cp);
    // A zero length is taken as a byte that does not decode. It is copied as it stands and the
    // loop moves on by that one byte.
    if (len == 0) {
      out += text[i++];
      continue;
    }
    if ((cp < 0x20 && cp != '\t') || cp == 0x7F) {
      // U+2400 + c for C0, U+2421 for DEL: one column each, like the
      // character they stand for.
      const unsigned picture_low = cp == 0x7F ? 0x21 : static_cast<unsigned>(cp);  // U+24xx
      // U+2400 + n is E2 90 (80 | n) in UTF-8. picture_low is at most 0x21, so it fits the six low
      // bits: a newline, 0x0A, becomes E2 90 8A.
      out += "\xE2\x90";
      out += static_cast<char>(0x80 | picture_low);
    } else if ((cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
               (cp >= 0x2066 && cp <= 0x2069)) {
      // These are the C1 controls and the bidi embedding, override and isolate marks. All are at
      // most U+FFFF, so four hex digits spell each one, for example "<U+202E>".
      out += "<U+";
      for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(cp >> shift) & 0xF];
      out += '>';
    } else {
      out.append(text.data() + i, len);
    }
    i += len;
  }
  return out;
}

std::string format_row(const db::ClipDto& clip, std::string_view time, bool terminal) {
  std::string row = "[" + std::to_string(clip.id) + "] ";
  row += clip.pinned ? "*" : " ";
  row += clip.clip_type;
  // The kind is padded to five characters by character count: "text" gets one space, "image" none,
  // and a longer kind gets none.
  std::size_t kind_chars = util::utf8_length(clip.clip_type);
  if (kind_chars < 5) row.append(5 - kind_chars, ' ');
  row += " ";
  row += time;
  row += "  ";
  // Control pictures replace controls only when the output is a terminal. Redirected output keeps
  // the preview's bytes.
  row += terminal ? inert_controls(row_preview(clip.preview)) : row_preview(clip.preview);
  row += "\n";
  return row;
}

std::int64_t total_bias(std::uint32_t query_result, std::int32_t bias, std::int32_t standard_bias,
                        std::int32_t daylight_bias) {
  // A query result of 1 adds the standard bias and 2 adds the daylight bias. Any other value
  // leaves Bias alone. Bias -480 with StandardBias 0 gives -480.
  std::int64_t total = bias;
  if (query_result == 1) total += standard_bias;
  if (query_result == 2) total += daylight_bias;
  return total;
}

std::string local_time_text(std::int64_t created_at, std::int64_t total_bias_minutes) {
  // created_at is in milliseconds and the bias in minutes west of UTC. created_at 0 with bias -480
  // gives local_seconds 28800, day 0, which the steps below turn into 1970-01-01 08:00.
  std::int64_t local_seconds = floor_div(created_at, 1000) - 60 * total_bias_minutes;
  std::int64_t day_number = floor_div(local_seconds, 86400);
  std::int64_t second_of_day = local_seconds - 86400 * day_number;

  // Civil date from a day count, in years that begin on 1 March so that the
  // leap day ends the year.
  std::int64_t z = day_number + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - 146097 * era;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);

  // floor_div keeps second_of_day in 0..86399, even before 1970, so hour and minute never go
  // negative. Seconds are dropped.
  std::int64_t hour = second_of_day / 3600;
  std::int64_t minute = (second_of_day - 3600 * hour) / 60;
  return zero_filled(year, 4) + "-" + zero_filled(month, 2) + "-" + zero_filled(day, 2) + " " +
         zero_filled(hour, 2) + ":" + zero_filled(minute, 2);
}

std::int64_t current_total_bias() {
#ifdef _WIN32
  TIME_ZONE_INFORMATION tzi{};
  DWORD result = GetTimeZoneInformation(&tzi);
  return total_bias(result, tzi.Bias, tzi.StandardBias, tzi.DaylightBias);
#else
  // The offset in effect now, from the C library's zone; TZ selects it.
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 0;
  // tm_gmtoff is seconds east of UTC. Negating it and dividing by 60 gives the same sign as the
  // Windows bias. If localtime_r fails, the offset is 0 and times print as UTC.
  return -static_cast<std::int64_t>(local.tm_gmtoff) / 60;
#endif
}

std::string format_local_time(std::int64_t created_at) {
  return local_time_text(created_at, current_total_bias());
}

util::Result<std::string> print_json(const nlohmann::ordered_json& value) {
  try {
    return db::pretty_json(value) + "\n";
  } catch (const std::exception& e) {
    // Whatever pretty_json throws as a std::exception becomes an error text with code 0.
    return util::Error{e.what(), 0};
  }
}

void append_json_string(std::string& out, std::string_view text) {
  db::append_json_string(out, text);
}

std::string list_json(const std::vector<db::ClipDto>& clips) {
  std::string out = db::to_pretty_json(clips);
  out += '\n';
  return out;
}

std::string detail_json(const db::ClipDetail& clip) {
  std::string out = db::to_pretty_json(clip);
  out += '\n';
  return out;
}

std::vector<std::string> parse_file_list(const std::optional<std::string>& file_paths) {
  if (!file_paths) return {};
  // Parsing without exceptions: a malformed list reads as no list at all.
  auto parsed = nlohmann::json::parse(*file_paths, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<std::string> paths;
  paths.reserve(parsed.size());
  for (const auto& item : parsed) {
    // One element that is not a string discards the whole list. ["a", 1] gives an empty list,
    // which run_get reports as an empty file list.
    if (!item.is_string()) return {};
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

}  // namespace cli
