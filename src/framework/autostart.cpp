#include "framework/autostart.h"

#include <optional>
#include <string>

#include "sys/sys.h"
#include "util/fs.h"

namespace framework::autostart {

namespace {

util::Error registry_error(std::int32_t status) { return util::os_error(int(status)); }

// Closes an open key when it goes out of scope.
struct KeyGuard {
  sys::Key key = 0;
  ~KeyGuard() {
    if (key != 0) sys::reg_close_key(key);
  }
};

// Query of a whole value; nullopt when it cannot be read.
std::optional<std::string> read_value(sys::Key key, std::u16string_view name, std::uint32_t& type) {
  std::uint32_t size = 0;
  if (sys::reg_query_value(key, name, &type, nullptr, &size) != sys::REG_OK) return std::nullopt;
  std::string bytes(size, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::uint32_t got = std::uint32_t(bytes.size());
    const std::int32_t r = sys::reg_query_value(key, name, &type, bytes.data(), &got);
    if (r == sys::REG_OK) {
      bytes.resize(got);
      return bytes;
    }
    if (r != sys::REG_MORE_DATA) return std::nullopt;
    bytes.assign(got, '\0');  // it grew in between
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::u16string> executable_path() {
  std::uint32_t capacity = 260;
  for (;;) {
    std::u16string out;
    const std::uint32_t n = sys::get_module_file_name(capacity, out);
    if (n == 0) return util::os_error(int(sys::get_last_error()));
    if (n < capacity) return out;
    if (capacity >= 32768) return util::os_error(122);  // ERROR_INSUFFICIENT_BUFFER
    capacity *= 2;
  }
}

util::Result<bool> is_enabled(std::u16string_view name) {
  KeyGuard run;
  const std::int32_t r = sys::reg_open_key(sys::HKCU, RUN_KEY, sys::KEY_READ_ACCESS, run.key);
  if (r != sys::REG_OK) return registry_error(r);
  std::uint32_t type = 0;
  if (!read_value(run.key, name, type)) return false;
  if (type != sys::REG_SZ_TYPE && type != sys::REG_EXPAND_SZ_TYPE) return false;
  KeyGuard approved;
  if (sys::reg_open_key(sys::HKCU, APPROVED_KEY, sys::KEY_READ_ACCESS, approved.key) != sys::REG_OK) {
    return true;
  }
  const auto flags = read_value(approved.key, name, type);
  if (!flags || flags->size() < 8) return true;
  // The system switches an entry off by writing the moment into the last 8
  // bytes; all zero there means it was never switched off.
  for (std::size_t i = flags->size() - 8; i < flags->size(); ++i) {
    if ((*flags)[i] != '\0') return false;
  }
  return true;
}

util::Status enable(std::u16string_view name) {
  auto exe = executable_path();
  if (!exe) return std::move(exe).error();
  {
    KeyGuard run;
    std::int32_t r = sys::reg_create_key(sys::HKCU, RUN_KEY, sys::KEY_WRITE_ACCESS, run.key);
    if (r != sys::REG_OK) return registry_error(r);
    // The path quoted: unquoted, a path with blanks ("C:\Program Files\...")
    // is split at its first blank by whoever runs the value, which then tries
    // "C:\Program" first. One blank follows, where the program's (no)
    // arguments go. Values written unquoted by earlier versions carry the
    // same name, so reading and disabling them needs nothing of their data.
    std::u16string data = u"\"" + *exe + u"\" ";
    data.push_back(u'\0');
    r = sys::reg_set_value(run.key, name, sys::REG_SZ_TYPE, data.data(),
                           std::uint32_t(data.size() * sizeof(char16_t)));
    if (r != sys::REG_OK) return registry_error(r);
  }
  KeyGuard approved;
  if (sys::reg_open_key(sys::HKCU, APPROVED_KEY, sys::KEY_WRITE_ACCESS, approved.key) != sys::REG_OK) {
    return util::ok_status();
  }
  const unsigned char on[12] = {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::int32_t r = sys::reg_set_value(approved.key, name, sys::REG_BINARY_TYPE, on, sizeof on);
  if (r != sys::REG_OK) return registry_error(r);
  return util::ok_status();
}

util::Status disable(std::u16string_view name) {
  KeyGuard run;
  std::int32_t r = sys::reg_open_key(sys::HKCU, RUN_KEY, sys::KEY_WRITE_ACCESS, run.key);
  if (r != sys::REG_OK) return registry_error(r);
  r = sys::reg_delete_value(run.key, name);
  if (r != sys::REG_OK) return registry_error(r);
  return util::ok_status();
}

}  // namespace framework::autostart
