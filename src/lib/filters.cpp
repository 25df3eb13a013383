// Loading the capture filters from the settings.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "lib/shell.h"

namespace lib {

namespace {

std::vector<std::string> builtin_list() {
  return {std::begin(BUILTIN_EXCLUDED_APPS), std::end(BUILTIN_EXCLUDED_APPS)};
}

}  // namespace

std::vector<std::string> excluded_apps_from(const std::optional<std::string>& stored) {
  if (!stored) return builtin_list();
  try {
    // No exceptions for malformed text: a discarded value comes back instead.
    const nlohmann::json value = nlohmann::json::parse(*stored, nullptr, false);
    if (!value.is_array()) return builtin_list();
    std::vector<std::string> names;
    names.reserve(value.size());
    for (const auto& element : value) {
      if (!element.is_string()) return builtin_list();
      names.push_back(element.get<std::string>());
    }
    // A stored empty array is the user's choice: nothing excluded.
    return names;
  } catch (...) {
    return builtin_list();
  }
}

void reload_filters(const db::Connection& conn) {
  std::vector<std::string> excluded = excluded_apps_from(db::get_setting_str(conn, "excluded_apps"));
  const bool skip_images = db::get_setting_str(conn, "skip_images") == "true";
  const bool skip_files = db::get_setting_str(conn, "skip_files") == "true";
  capture::apply_filters(std::move(excluded), skip_images, skip_files);
}

}  // namespace lib
