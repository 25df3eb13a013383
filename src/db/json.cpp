#include "db.h"

#include <array>
#include <cstddef>
#include <string>

#include "util/text.h"

namespace db {

nlohmann::ordered_json to_json(const ClipDto& c) {
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["clip_type"] = c.clip_type;
  j["preview"] = c.preview;
  j["source_app"] = c.source_app;
  j["created_at"] = c.created_at;
  j["pinned"] = c.pinned;
  return j;
}

nlohmann::ordered_json to_json(const ClipDetail& c) {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["id"] = c.id;
  j["clip_type"] = c.clip_type;
  j["text"] = c.text;
  j["html"] = opt(c.html);
  j["image_path"] = opt(c.image_path);
  j["thumb_path"] = opt(c.thumb_path);
  j["file_paths"] = opt(c.file_paths);
  j["source_app"] = c.source_app;
  j["source_title"] = c.source_title;
  j["created_at"] = c.created_at;
  j["pinned"] = c.pinned;
  return j;
}

nlohmann::ordered_json to_json(const Group& g) {
  nlohmann::ordered_json j;
  j["id"] = g.id;
  j["name"] = g.name;
  return j;
}

nlohmann::ordered_json to_json(const GroupMap& map) {
  auto j = nlohmann::ordered_json::object();
  // The keys of a std::map are unique already, so members are appended to
  // the object's own vector: inserting them by key would search every
  // member before each insert, and links outlive their clips, so the map
  // only grows.
  auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
      j.get_ref<nlohmann::ordered_json::object_t&>());
  members.reserve(map.size());
  for (const auto& [clip, groups] : map) {
    auto ids = nlohmann::ordered_json::array();
    for (auto g : groups) ids.push_back(g);
    members.emplace_back(std::to_string(clip), std::move(ids));
  }
  return j;
}

nlohmann::ordered_json to_json(const Stats& s) {
  auto apps = nlohmann::ordered_json::array();
  for (const auto& [name, count] : s.top_apps) apps.push_back(nlohmann::ordered_json::array({name, count}));
  nlohmann::ordered_json j;
  j["total"] = s.total;
  j["day"] = s.day;
  j["week"] = s.week;
  j["top_apps"] = std::move(apps);
  j["db_bytes"] = s.db_bytes;
  j["images_bytes"] = s.images_bytes;
  return j;
}

// Texts reach here validated as UTF-8; "replace" only guarantees that
// writing can never throw.
std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
        out += compact_json(nlohmann::ordered_json(std::string(text)));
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

namespace {

// The members of one record object, in the compact form or in the pretty one
// at `depth` (the object's own level of nesting).
struct ObjectWriter {
  std::string& out;
  bool pretty;
  int depth;
  bool first = true;

  void name(const char* member) {
    if (first) out += pretty ? "{\n" : "{";
    else out += pretty ? ",\n" : ",";
    first = false;
    if (pretty) out.append(2 * static_cast<std::size_t>(depth + 1), ' ');
    out += '"';
    out += member;
    out += pretty ? "\": " : "\":";
  }
  void text(const char* member, std::string_view value) {
    name(member);
    append_json_string(out, value);
  }
  void optional(const char* member, const std::optional<std::string>& value) {
    name(member);
    if (value) append_json_string(out, *value);
    else out += "null";
  }
  void integer(const char* member, std::int64_t value) {
    name(member);
    out += std::to_string(value);
  }
  void boolean(const char* member, bool value) {
    name(member);
    out += value ? "true" : "false";
  }
  void close() {
    if (pretty) {
      out += '\n';
      out.append(2 * static_cast<std::size_t>(depth), ' ');
    }
    out += '}';
  }
};

std::string write_detail(const ClipDetail& c, bool pretty) {
  std::string out;
  const std::size_t texts = c.clip_type.size() + c.text.size() + c.source_app.size() +
                            c.source_title.size() + c.html.value_or("").size() +
                            c.image_path.value_or("").size() + c.thumb_path.value_or("").size() +
                            c.file_paths.value_or("").size();
  // Room for the escapes too: growing a buffer of a long text would hold
  // the old one and the new at once, and reserved pages that are never
  // written take no memory.
  out.reserve(256 + texts + texts / 4);
  ObjectWriter w{out, pretty, 0};
  w.integer("id", c.id);
  w.text("clip_type", c.clip_type);
  w.text("text", c.text);
  w.optional("html", c.html);
  w.optional("image_path", c.image_path);
  w.optional("thumb_path", c.thumb_path);
  w.optional("file_paths", c.file_paths);
  w.text("source_app", c.source_app);
  w.text("source_title", c.source_title);
  w.integer("created_at", c.created_at);
  w.boolean("pinned", c.pinned);
  w.close();
  return out;
}

std::string write_list(const std::vector<ClipDto>& clips, bool pretty) {
  if (clips.empty()) return "[]";
  std::string out;
  std::size_t size = 8;
  for (const auto& c : clips)
    size += (pretty ? 128 : 100) + c.clip_type.size() + c.source_app.size() + c.preview.size();
  out.reserve(size + size / 8);
  out += pretty ? "[\n  " : "[";
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const ClipDto& c = clips[i];
    if (i) out += pretty ? ",\n  " : ",";
    ObjectWriter w{out, pretty, 1};
    w.integer("id", c.id);
    w.text("clip_type", c.clip_type);
    w.text("preview", c.preview);
    w.text("source_app", c.source_app);
    w.integer("created_at", c.created_at);
    w.boolean("pinned", c.pinned);
    w.close();
  }
  out += pretty ? "\n]" : "]";
  return out;
}

}  // namespace

std::string to_compact_json(const ClipDetail& clip) { return write_detail(clip, false); }
std::string to_pretty_json(const ClipDetail& clip) { return write_detail(clip, true); }
std::string to_compact_json(const std::vector<ClipDto>& clips) { return write_list(clips, false); }
std::string to_pretty_json(const std::vector<ClipDto>& clips) { return write_list(clips, true); }

}  // namespace db
