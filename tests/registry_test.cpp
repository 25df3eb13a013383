// The registry calls of sys and the launch-at-login rules on them, against
// the model's registry in the native lane and Wine's in the Windows lane.
// Everything is written below a key of this test's own and removed again;
// the launch-at-login cases use a value name of their own.
#include <gtest/gtest.h>

#include <string>

#include "framework/autostart.h"
#include "sys/sys.h"

#if defined(OSTREL_PLATFORM_MODEL)
#include "sys/model/control.h"
#endif

namespace {

using framework::autostart::APPROVED_KEY;
using framework::autostart::RUN_KEY;

// A name of this run's own.
std::u16string unique(std::u16string_view stem) {
  std::u16string out(stem);
  out += u'-';
  for (char c : std::to_string(sys::get_current_process_id())) out.push_back(char16_t(c));
  return out;
}

// Opens (creating) a key for the test; closed at the end of the scope.
struct Key {
  sys::Key key = 0;
  Key() = default;
  Key(const Key&) = delete;
  ~Key() {
    if (key) sys::reg_close_key(key);
  }
};

std::string binary(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::int32_t write_value(std::u16string_view path, std::u16string_view name, std::uint32_t type,
                         const std::string& bytes) {
  Key k;
  const std::int32_t r = sys::reg_create_key(sys::HKCU, path, sys::KEY_WRITE_ACCESS, k.key);
  if (r != sys::REG_OK) return r;
  return sys::reg_set_value(k.key, name, type, bytes.data(), std::uint32_t(bytes.size()));
}

std::int32_t delete_value(std::u16string_view path, std::u16string_view name) {
  Key k;
  const std::int32_t r = sys::reg_open_key(sys::HKCU, path, sys::KEY_WRITE_ACCESS, k.key);
  if (r != sys::REG_OK) return r;
  return sys::reg_delete_value(k.key, name);
}

std::optional<std::string> read_value(std::u16string_view path, std::u16string_view name, std::uint32_t* type = nullptr) {
  Key k;
  if (sys::reg_open_key(sys::HKCU, path, sys::KEY_READ_ACCESS, k.key) != sys::REG_OK) return std::nullopt;
  std::uint32_t size = 0;
  std::uint32_t t = 0;
  if (sys::reg_query_value(k.key, name, &t, nullptr, &size) != sys::REG_OK) return std::nullopt;
  std::string bytes(size, '\0');
  if (sys::reg_query_value(k.key, name, &t, bytes.data(), &size) != sys::REG_OK) return std::nullopt;
  if (type) *type = t;
  bytes.resize(size);
  return bytes;
}

TEST(Registry, KeysAndValuesLikeWindows) {
  const std::u16string base = u"SOFTWARE\\OstrelTest\\" + unique(u"calls");
  Key missing;
  EXPECT_EQ(sys::reg_open_key(sys::HKCU, base, sys::KEY_READ_ACCESS, missing.key), sys::REG_NOT_FOUND);
  EXPECT_EQ(missing.key, 0u);

  Key k;
  ASSERT_EQ(sys::reg_create_key(sys::HKCU, base + u"\\Deeper", sys::KEY_WRITE_ACCESS | sys::KEY_READ_ACCESS,
                                k.key),
            sys::REG_OK);
  const std::u16string text = u"C:\\Tools\\剪贴板.exe ";
  const std::u16string data = text + u'\0';
  ASSERT_EQ(sys::reg_set_value(k.key, u"Value", sys::REG_SZ_TYPE, data.data(),
                               std::uint32_t(data.size() * 2)),
            sys::REG_OK);

  // The size first, then too small a buffer, then the whole value; names
  // compare case-insensitively.
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  ASSERT_EQ(sys::reg_query_value(k.key, u"VALUE", &type, nullptr, &size), sys::REG_OK);
  EXPECT_EQ(type, sys::REG_SZ_TYPE);
  EXPECT_EQ(size, data.size() * 2);
  std::string small(4, '\0');
  std::uint32_t small_size = 4;
  EXPECT_EQ(sys::reg_query_value(k.key, u"value", &type, small.data(), &small_size), sys::REG_MORE_DATA);
  EXPECT_EQ(small_size, data.size() * 2);
  auto whole = read_value(base + u"\\deeper", u"Value");
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, std::string(reinterpret_cast<const char*>(data.data()), data.size() * 2));

  EXPECT_EQ(sys::reg_query_value(k.key, u"Other", &type, nullptr, &size), sys::REG_NOT_FOUND);
  EXPECT_EQ(sys::reg_delete_value(k.key, u"value"), sys::REG_OK);
  EXPECT_EQ(sys::reg_delete_value(k.key, u"value"), sys::REG_NOT_FOUND);

  // A key opened for reading cannot be written.
  Key read_only;
  ASSERT_EQ(sys::reg_open_key(sys::HKCU, base, sys::KEY_READ_ACCESS, read_only.key), sys::REG_OK);
  const char b = 1;
  EXPECT_EQ(sys::reg_set_value(read_only.key, u"x", sys::REG_BINARY_TYPE, &b, 1), sys::REG_ACCESS_DENIED);
}

TEST(Registry, ModuleFileNameIsTheRunningProgram) {
  std::u16string path;
  const std::uint32_t n = sys::get_module_file_name(4096, path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(path.size(), n);
  EXPECT_NE(path.find(u"registry_test"), std::u16string::npos);
  // Cut short, Windows reports the whole capacity used.
  std::u16string cut;
  EXPECT_EQ(sys::get_module_file_name(4, cut), 4u);
  EXPECT_EQ(cut, path.substr(0, 3));
  auto full = framework::autostart::executable_path();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, path);
}

TEST(LaunchAtLogin, RunValueAndApprovalRules) {
  const std::u16string name = unique(u"OstrelTest");
  // Wine's fresh registry may lack StartupApproved\Run: make sure it is there.
  {
    Key k;
    ASSERT_EQ(sys::reg_create_key(sys::HKCU, APPROVED_KEY, sys::KEY_WRITE_ACCESS, k.key), sys::REG_OK);
  }
  delete_value(RUN_KEY, name);
  delete_value(APPROVED_KEY, name);

  EXPECT_FALSE(*framework::autostart::is_enabled(name));
  auto off = framework::autostart::disable(name);
  ASSERT_FALSE(off.ok());  // nothing to delete
  EXPECT_NE(off.error().text.find("(os error 2)"), std::string::npos) << off.error().text;

  ASSERT_TRUE(framework::autostart::enable(name));
  ASSERT_TRUE(framework::autostart::enable(name));  // twice: still one value
  std::uint32_t type = 0;
  auto run = read_value(RUN_KEY, name, &type);
  ASSERT_TRUE(run);
  EXPECT_EQ(type, sys::REG_SZ_TYPE);
  // Quoted: a path with blanks is otherwise run from its first blank on.
  const std::u16string expected = u"\"" + *framework::autostart::executable_path() + u"\" " + u'\0';
  EXPECT_EQ(*run, std::string(reinterpret_cast<const char*>(expected.data()), expected.size() * 2));
  EXPECT_EQ(read_value(APPROVED_KEY, name, &type), binary({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(type, sys::REG_BINARY_TYPE);
  EXPECT_TRUE(*framework::autostart::is_enabled(name));

  // The approval value: switched off only by a non-zero byte among its last 8.
  struct Case {
    const char* what;
    std::optional<std::string> approved;  // nullopt: no value
    bool enabled;
  };
  const Case cases[] = {
      {"switched off in the system's list", binary({3, 0, 0, 0, 0x10, 0x8b, 0x2d, 0x7e, 0x01, 0xd9, 0x01, 0x00}), false},
      {"one non-zero byte at the end", binary({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), false},
      {"flags only changed", binary({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), true},
      {"shorter than 8 bytes", binary({3, 1, 1, 1, 1, 1, 1}), true},
      {"exactly 8 non-zero bytes", binary({1, 1, 1, 1, 1, 1, 1, 1}), false},
      {"no approval value", std::nullopt, true},
  };
  for (const Case& c : cases) {
    if (c.approved) {
      ASSERT_EQ(write_value(APPROVED_KEY, name, sys::REG_BINARY_TYPE, *c.approved), sys::REG_OK);
    } else {
      delete_value(APPROVED_KEY, name);
    }
    EXPECT_EQ(*framework::autostart::is_enabled(name), c.enabled) << c.what;
  }

  // Switched off by the system, enabling writes the approval again.
  ASSERT_EQ(write_value(APPROVED_KEY, name, sys::REG_BINARY_TYPE, binary({3, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9})),
            sys::REG_OK);
  EXPECT_FALSE(*framework::autostart::is_enabled(name));
  ASSERT_TRUE(framework::autostart::enable(name));
  EXPECT_TRUE(*framework::autostart::is_enabled(name));

  // A Run value that is not a string does not count.
  ASSERT_EQ(write_value(RUN_KEY, name, sys::REG_BINARY_TYPE, "abcd"), sys::REG_OK);
  EXPECT_FALSE(*framework::autostart::is_enabled(name));

  // Disabling deletes the Run value only.
  ASSERT_TRUE(framework::autostart::disable(name));
  EXPECT_FALSE(read_value(RUN_KEY, name));
  EXPECT_TRUE(read_value(APPROVED_KEY, name));
  EXPECT_FALSE(*framework::autostart::is_enabled(name));
  delete_value(APPROVED_KEY, name);
}

TEST(LaunchAtLogin, UnquotedValueOfAnEarlierVersionIsStillOurs) {
  const std::u16string name = unique(u"OstrelTestUnquoted");
  delete_value(APPROVED_KEY, name);
  const std::u16string old_form = u"C:\\Program Files\\Ostrel\\ostrel.exe ";
  auto as_bytes = [](std::u16string text) {
    text.push_back(u'\0');
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  };
  ASSERT_EQ(write_value(RUN_KEY, name, sys::REG_SZ_TYPE, as_bytes(old_form)), sys::REG_OK);
  EXPECT_TRUE(*framework::autostart::is_enabled(name));
  // Switched on again, it is written in the quoted form over the old one.
  ASSERT_TRUE(framework::autostart::enable(name));
  const std::u16string quoted = u"\"" + *framework::autostart::executable_path() + u"\" ";
  EXPECT_EQ(read_value(RUN_KEY, name), as_bytes(quoted));
  // Switched off, the old form goes as well.
  ASSERT_EQ(write_value(RUN_KEY, name, sys::REG_SZ_TYPE, as_bytes(old_form)), sys::REG_OK);
  ASSERT_TRUE(framework::autostart::disable(name));
  EXPECT_FALSE(read_value(RUN_KEY, name));
  EXPECT_FALSE(*framework::autostart::is_enabled(name));
  delete_value(APPROVED_KEY, name);
}

#if defined(OSTREL_PLATFORM_MODEL)
// What a real machine rarely shows: keys that are missing or locked.
TEST(LaunchAtLogin, KeysThatAreMissingOrLocked) {
  namespace ctl = sys::model::control;
  ctl::reset();
  // StartupApproved\Run cannot be opened for writing: the Run value alone.
  ctl::deny_registry_write(APPROVED_KEY, true);
  ASSERT_TRUE(framework::autostart::enable(u"Ostrel"));
  EXPECT_TRUE(ctl::registry_value(RUN_KEY, u"Ostrel"));
  EXPECT_FALSE(ctl::registry_value(APPROVED_KEY, u"Ostrel"));
  EXPECT_TRUE(*framework::autostart::is_enabled(u"Ostrel"));
  // The Run key itself locked: enabling and disabling fail with the
  // system's text; reading still works.
  ctl::deny_registry_write(RUN_KEY, true);
  auto on = framework::autostart::enable(u"Ostrel");
  ASSERT_FALSE(on.ok());
  EXPECT_NE(on.error().text.find("(os error 5)"), std::string::npos) << on.error().text;
  EXPECT_FALSE(framework::autostart::disable(u"Ostrel").ok());
  EXPECT_TRUE(*framework::autostart::is_enabled(u"Ostrel"));
  // No Run key at all: the query fails.
  ctl::delete_registry_key(RUN_KEY);
  EXPECT_FALSE(framework::autostart::is_enabled(u"Ostrel").ok());
  EXPECT_EQ(ctl::open_registry_keys(), 0u);
  ctl::reset();
}
#endif

}  // namespace
