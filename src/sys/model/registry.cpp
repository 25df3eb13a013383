// The model's registry of the current user and the module file name. Keys
// and value names compare case-insensitively, as Windows compares them; a
// key path may be written with either case and is stored lower-cased.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "sys/model/control.h"
#include "sys/model/state.h"
#include "util/text.h"

namespace sys::model {

namespace {

// Only ASCII letters are folded; every other character is kept as is.
std::u16string lower(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
  }
  return out;
}

// "A\\B\\" and "a\\b" name the same key; empty pieces are dropped.
std::u16string normal_path(std::u16string_view path) {
  std::u16string out;
  std::u16string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out.push_back(u'\\');
    out += lower(piece);
    piece.clear();
  };
  for (char16_t c : path) {
    if (c == u'\\') {
      flush();
    } else {
      piece.push_back(c);
    }
  }
  flush();
  return out;
}

// An empty side is dropped, so no leading or trailing backslash is made.
std::u16string join(const std::u16string& parent, const std::u16string& child) {
  if (parent.empty()) return child;
  if (child.empty()) return parent;
  return parent + u"\\" + child;
}

// The path of an open key (or HKCU); false for an unknown handle.
bool key_path_locked(State& s, Key key, std::u16string& path, std::uint32_t* access) {
  // HKCU needs no open handle and always has both read and write access; access may be null when
  // the caller needs only the path.
  if (key == HKCU) {
    path.clear();
    if (access) *access = KEY_READ_ACCESS | KEY_WRITE_ACCESS;
    return true;
  }
  auto it = s.registry.open.find(key);
  if (it == s.registry.open.end()) return false;
  path = it->second.path;
  if (access) *access = it->second.access;
  return true;
}

// The key behind an open handle that has `right`; null with `status` set
// for an unknown handle, a handle without that right or a key deleted under
// its handle.
RegistryKey* key_with_right_locked(State& s, Key key, std::uint32_t right, std::int32_t& status) {
  std::u16string path;
  std::uint32_t access = 0;
  if (!key_path_locked(s, key, path, &access)) {
    status = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if ((access & right) == 0) {
    status = REG_ACCESS_DENIED;
    return nullptr;
  }
  auto k = s.registry.keys.find(path);
  if (k == s.registry.keys.end()) {
    status = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  return &k->second;
}

bool wants_write(std::uint32_t access) {
  return (access & (KEY_SET_VALUE_ACCESS | 0x0004 /* KEY_CREATE_SUB_KEY */)) != 0;
}

// Registry handles have their own counter, separate from process handles, and also step by 4.
Key open_handle_locked(State& s, std::u16string path, std::uint32_t access) {
  const Key key = s.registry.next_key;
  s.registry.next_key += 4;
  s.registry.open[key] = OpenKey{std::move(path), access};
  return key;
}

}  // namespace

// Each key is listed with every one of its parents, since opening needs the exact path to exist
// and only reg_create_key makes missing parents.
RegistryModel fresh_registry() {
  RegistryModel r;
  r.keys[u""];
  r.keys[u"software"];
  r.keys[u"software\\microsoft"];
  r.keys[u"software\\microsoft\\windows"];
  r.keys[u"software\\microsoft\\windows\\currentversion"];
  r.keys[u"software\\microsoft\\windows\\currentversion\\run"];
  r.keys[u"software\\microsoft\\windows\\currentversion\\explorer"];
  r.keys[u"software\\microsoft\\windows\\currentversion\\explorer\\startupapproved"];
  r.keys[u"software\\microsoft\\windows\\currentversion\\explorer\\startupapproved\\run"];
  return r;
}

}  // namespace sys::model

namespace sys {

using model::state;

std::int32_t reg_open_key(Key parent, std::u16string_view subkey, std::uint32_t access, Key& out) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  // out is 0 on every failure. Only the parent handle's path is used, not its access.
  out = 0;
  std::u16string base;
  if (!model::key_path_locked(s, parent, base, nullptr)) return model::ERROR_INVALID_HANDLE;
  std::u16string path = model::join(base, model::normal_path(subkey));
  if (s.registry.keys.count(path) == 0) return REG_NOT_FOUND;
  // A write-denied key still opens for reading.
  if (model::wants_write(access) && s.registry.write_denied.count(path) != 0) {
    return REG_ACCESS_DENIED;
  }
  out = model::open_handle_locked(s, std::move(path), access);
  return REG_OK;
}

std::int32_t reg_create_key(Key parent, std::u16string_view subkey, std::uint32_t access,
                            Key& out) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  out = 0;
  std::u16string base;
  if (!model::key_path_locked(s, parent, base, nullptr)) return model::ERROR_INVALID_HANDLE;
  const std::u16string rel = model::normal_path(subkey);
  std::u16string path = model::join(base, rel);
  // A denied key that exists can be opened read-only; a missing one is never made. Only the final
  // path is checked against the denied set.
  if (s.registry.write_denied.count(path) != 0 &&
      (model::wants_write(access) || s.registry.keys.count(path) == 0)) {
    return REG_ACCESS_DENIED;
  }
  // Every missing parent is made on the way down.
  std::u16string walk = base;
  std::size_t start = 0;
  // E.g. base "software" and rel "a\\b" make "software\\a", then "software\\a\\b"; an empty rel
  // skips the loop.
  while (start <= rel.size() && !rel.empty()) {
    const std::size_t end = rel.find(u'\\', start);
    walk = model::join(walk, rel.substr(start, end == std::u16string::npos ? rel.npos : end - start));
    s.registry.keys[walk];
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  out = model::open_handle_locked(s, std::move(path), access);
  return REG_OK;
}

std::int32_t reg_set_value(Key key, std::u16string_view name, std::uint32_t type, const void* data,
                           std::uint32_t size) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::int32_t status = REG_OK;
  model::RegistryKey* k = model::key_with_right_locked(s, key, KEY_SET_VALUE_ACCESS, status);
  if (!k) return status;
  model::RegistryValue v;
  v.name = std::u16string(name);
  v.type = type;
  // A null pointer or zero size stores an empty value.
  if (size > 0 && data != nullptr) v.bytes.assign(static_cast<const char*>(data), size);
  // The map key is lower-cased while the name keeps its case, so "Foo" replaces "foo".
  k->values[model::lower(name)] = std::move(v);
  return REG_OK;
}

std::int32_t reg_query_value(Key key, std::u16string_view name, std::uint32_t* type, void* data,
                             std::uint32_t* size) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::int32_t status = REG_OK;
  model::RegistryKey* k = model::key_with_right_locked(s, key, KEY_QUERY_VALUE_ACCESS, status);
  if (!k) return status;
  auto v = k->values.find(model::lower(name));
  if (v == k->values.end()) return REG_NOT_FOUND;
  if (type) *type = v->second.type;
  const auto needed = static_cast<std::uint32_t>(v->second.bytes.size());
  // With no buffer only the size is reported. With a small one nothing is copied: a 10-byte value
  // and *size 4 give *size 10 and REG_MORE_DATA.
  if (data == nullptr) {
    if (size) *size = needed;
    return REG_OK;
  }
  if (size == nullptr) return model::ERROR_INVALID_PARAMETER;
  if (*size < needed) {
    *size = needed;
    return REG_MORE_DATA;
  }
  if (needed > 0) std::memcpy(data, v->second.bytes.data(), needed);
  *size = needed;
  return REG_OK;
}

std::int32_t reg_delete_value(Key key, std::u16string_view name) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::int32_t status = REG_OK;
  model::RegistryKey* k = model::key_with_right_locked(s, key, KEY_SET_VALUE_ACCESS, status);
  if (!k) return status;
  return k->values.erase(model::lower(name)) ? REG_OK : REG_NOT_FOUND;
}

std::int32_t reg_close_key(Key key) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (key == HKCU) return REG_OK;
  // HKCU always closes; closing any other handle twice gives an invalid-handle status.
  return s.registry.open.erase(key) ? REG_OK : model::ERROR_INVALID_HANDLE;
}

std::uint32_t get_module_file_name(std::uint32_t capacity, std::u16string& out) {
  std::u16string path;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // A set name wins; unset or empty, the running executable's path from /proc/self/exe is used.
    if (s.registry.module_file_name) path = *s.registry.module_file_name;
  }
  if (path.empty()) {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      model::set_last_error(model::ERROR_INVALID_HANDLE);
      out.clear();
      return 0;
    }
    path = util::utf8_to_utf16(exe.string());
  }
  if (capacity == 0) {
    out.clear();
    model::set_last_error(model::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // E.g. a 10-character path and capacity 5 give the first 4 characters and a return of 5; on
  // success the count leaves out the NUL.
  if (path.size() + 1 > capacity) {
    // Windows copies what fits, NUL-terminated, and reports the capacity.
    out = path.substr(0, capacity - 1);
    model::set_last_error(model::ERROR_INSUFFICIENT_BUFFER);
    return capacity;
  }
  out = path;
  return static_cast<std::uint32_t>(path.size());
}

}  // namespace sys

namespace sys::model::control {

// Reads the stored value directly, with no handle or access check.
std::optional<RegistryEntry> registry_value(std::u16string_view key_path, std::u16string_view name) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto k = s.registry.keys.find(normal_path(key_path));
  if (k == s.registry.keys.end()) return std::nullopt;
  auto v = k->second.values.find(lower(name));
  if (v == k->second.values.end()) return std::nullopt;
  return RegistryEntry{v->second.type, v->second.bytes};
}

void set_registry_value(std::u16string_view key_path, std::u16string_view name, std::uint32_t type,
                        std::string bytes) {
  Key key = 0;
  // Goes through the handle calls first; a denied key falls back to a direct write, which makes
  // the key but not its missing parents.
  if (reg_create_key(HKCU, key_path, KEY_WRITE_ACCESS, key) != REG_OK) {
    // A write-denied key is still written here: this is the machine's own hand.
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    RegistryValue v{std::u16string(name), type, std::move(bytes)};
    s.registry.keys[normal_path(key_path)].values[lower(name)] = std::move(v);
    return;
  }
  reg_set_value(key, name, type, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  reg_close_key(key);
}

void delete_registry_key(std::u16string_view key_path) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  const std::u16string path = normal_path(key_path);
  for (auto it = s.registry.keys.begin(); it != s.registry.keys.end();) {
    // The backslash check keeps siblings that share a prefix: deleting "software\\a" leaves
    // "software\\ab". Open handles to removed keys stay open.
    const bool below = it->first == path ||
                       (it->first.size() > path.size() && it->first.compare(0, path.size(), path) == 0 &&
                        it->first[path.size()] == u'\\');
    it = below ? s.registry.keys.erase(it) : std::next(it);
  }
}

// Paths are normalised so either case or stray backslashes name the same denied key.
void deny_registry_write(std::u16string_view key_path, bool denied) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (denied) {
    s.registry.write_denied.insert(normal_path(key_path));
  } else {
    s.registry.write_denied.erase(normal_path(key_path));
  }
}

std::size_t open_registry_keys() {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.registry.open.size();
}

void set_module_file_name(std::optional<std::u16string> path) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.registry.module_file_name = std::move(path);
}

}  // namespace sys::model::control
