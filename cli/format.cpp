// Output forms: list rows and their previews, local times, JSON, file lists.
#include <array>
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
  if (used < width) out.append(width - used, '0');
  return out + digits;
}

}  // namespace

std::string row_preview(std::string_view preview) {
  constexpr std::size_t MAX_CHARS = 80;
  std::string joined = util::collapse_white_space(preview);
  if (util::utf8_length(joined) <= MAX_CHARS) return joined;
  return std::string(util::utf8_prefix(joined, MAX_CHARS)) + "…";
}

std::string format_row(const db::ClipDto& clip, std::string_view time) {
  std::string row = "[" + std::to_string(clip.id) + "] ";
  row += clip.pinned ? "*" : " ";
  row += clip.clip_type;
  std::size_t kind_chars = util::utf8_length(clip.clip_type);
  if (kind_chars < 5) row.append(5 - kind_chars, ' ');
  row += " ";
  row += time;
  row += "  ";
  row += row_preview(clip.preview);
  row += "\n";
  return row;
}

std::int64_t total_bias(std::uint32_t query_result, std::int32_t bias, std::int32_t standard_bias,
                        std::int32_t daylight_bias) {
  std::int64_t total = bias;
  if (query_result == 1) total += standard_bias;
  if (query_result == 2) total += daylight_bias;
  return total;
}

std::string local_time_text(std::int64_t created_at, std::int64_t total_bias_minutes) {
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
    return util::Error{e.what(), 0};
  }
}

namespace {

// What the JSON string writer does with each byte: copy it, escape it, or
// check the multi-byte sequence it starts.
enum : unsigned char { COPY = 0, ESCAPE = 1, MULTI = 2 };
constexpr auto BYTE_CLASS = [] {
  std::array<unsigned char, 256> table{};
  for (int b = 0; b < 0x20; ++b) table[b] = ESCAPE;
  table['"'] = ESCAPE;
  table['\\'] = ESCAPE;
  for (int b = 0x80; b < 0x100; ++b) table[b] = MULTI;
  return table;
}();

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    unsigned char kind = BYTE_CLASS[c];
    if (kind == COPY) {
      ++i;
      continue;
    }
    if (kind == MULTI) {
      char32_t cp;
      std::size_t len = util::decode_utf8(text, i, cp);
      if (len == 0) {
        // Ill-formed text takes the shared writer's replacement characters.
        out.resize(mark);
        out += db::compact_json(nlohmann::ordered_json(std::string(text)));
        return;
      }
      i += len;
      continue;
    }
    out.append(text.data() + start, i - start);
    start = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text.data() + start, text.size() - start);
  out += '"';
}

std::string list_json(const std::vector<db::ClipDto>& clips) {
  if (clips.empty()) return "[]\n";
  std::string out;
  // One allocation for the whole text: the fixed part of a record is about
  // 120 bytes, and escapes rarely add more than a tenth.
  std::size_t size = 8;
  for (const auto& c : clips) size += 128 + c.clip_type.size() + c.source_app.size() + c.preview.size();
  out.reserve(size + size / 8);
  out += "[\n";
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const db::ClipDto& c = clips[i];
    out += i ? "  },\n  {\n    \"id\": " : "  {\n    \"id\": ";
    out += std::to_string(c.id);
    out += ",\n    \"clip_type\": ";
    append_json_string(out, c.clip_type);
    out += ",\n    \"preview\": ";
    append_json_string(out, c.preview);
    out += ",\n    \"source_app\": ";
    append_json_string(out, c.source_app);
    out += ",\n    \"created_at\": ";
    out += std::to_string(c.created_at);
    out += c.pinned ? ",\n    \"pinned\": true\n" : ",\n    \"pinned\": false\n";
  }
  out += "  }\n]\n";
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
    if (!item.is_string()) return {};
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

}  // namespace cli
