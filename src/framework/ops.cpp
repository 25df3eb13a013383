// The framework operations a page may invoke once the access list grants
// them ("window:hide", "dialog:save", ...). Each acts on the invoking
// window only; which window that is comes from the origin the request
// arrived on.
#include <cmath>
#include <limits>

#include "framework/app.h"
#include "framework/framework.h"
#include "util/fs.h"

namespace framework {

namespace {

using nlohmann::json;

json position_json(PhysicalPosition p) { return json{{"x", p.x}, {"y", p.y}}; }
json size_json(PhysicalSize s) { return json{{"width", s.width}, {"height", s.height}}; }

// Shapes a monitor for the page: its whole rectangle as position and size, the work area nested
// under "workArea", and its scale factor.
json monitor_json(const Monitor& m) {
  return json{{"name", m.name},
              {"position", position_json(m.position)},
              {"size", size_json(m.size)},
              {"workArea", json{{"position", position_json(m.work_position)},
                                {"size", size_json(m.work_size)}}},
              {"scaleFactor", m.scale_factor}};
}

// Resolves with the JSON text of the value or rejects with the error's text. `to_json` is a plain
// function pointer, so a captureless lambda converts to it. That conversion takes no part in
// deduction, which is why the callers name T explicitly, as in answer<double>.
template <typename T>
void answer(Invocation& inv, const util::Result<T>& r, json (*to_json)(const T&)) {
  if (!r) {
    reject(inv, r.error().text);
  } else {
    resolve(inv, compact_json(to_json(*r)));
  }
}

// A success carries no value, so the page receives JSON null.
void answer_status(Invocation& inv, const util::Status& st) {
  if (!st) {
    reject(inv, st.error().text);
  } else {
    resolve(inv, "null");
  }
}

// A whole number in [min, max] under `key`, or the framework's argument error.
std::optional<std::int64_t> integer_arg(Invocation& inv, const char* key, std::int64_t min,
                                        std::int64_t max) {
  // A null value counts as missing, not as invalid.
  if (!inv.args.is_object() || !inv.args.contains(key) || inv.args[key].is_null()) {
    reject(inv, missing_arg_error(inv.name, key));
    return std::nullopt;
  }
  const json& v = inv.args[key];
  // JSON may carry a whole number as a float: 3.0 is accepted, while 3.5, NaN and infinities are
  // rejected as not an integer.
  const bool whole = v.is_number_integer() || (v.is_number_float() && std::isfinite(v.get<double>()) &&
                                               std::floor(v.get<double>()) == v.get<double>());
  if (!whole) {
    reject(inv, invalid_arg_error(inv.name, key, "an integer"));
    return std::nullopt;
  }
  // Compared before the conversion: a double such as 1e300 has no int64
  // value, and converting it would be undefined.
  bool in_range = false;
  std::int64_t n = 0;
  // A float is range-checked as a double and converted only once it lies inside [min, max].
  if (v.is_number_float()) {
    in_range = v.get<double>() >= double(min) && v.get<double>() <= double(max);
    if (in_range) n = std::int64_t(v.get<double>());
  } else if (!v.is_number_unsigned() ||
             v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    // Reached for signed values, and for unsigned ones up to the int64 maximum. A larger unsigned
    // value leaves in_range false and is rejected below with the range message.
    n = v.get<std::int64_t>();
    in_range = n >= min && n <= max;
  }
  // For example, a width of 70000 against the bounds 1 and 65536 is rejected with "an integer from
  // 1 to 65536".
  if (!in_range) {
    reject(inv, invalid_arg_error(inv.name, key, "an integer from " + std::to_string(min) + " to " +
                                                    std::to_string(max)));
    return std::nullopt;
  }
  return n;
}

// Unlike integer_arg, a null here is not missing: it fails the string check and is reported as
// invalid.
std::optional<std::string> string_arg(Invocation& inv, const char* key) {
  if (!inv.args.is_object() || !inv.args.contains(key)) {
    reject(inv, missing_arg_error(inv.name, key));
    return std::nullopt;
  }
  if (!inv.args[key].is_string()) {
    reject(inv, invalid_arg_error(inv.name, key, "a string"));
    return std::nullopt;
  }
  return inv.args[key].get<std::string>();
}

// Both arguments are optional, and null means the same as absent. When args is not an object, the
// dialog opens with no default name and no filters.
void save_dialog_op(Invocation& inv, const Window& w) {
  std::string default_name;
  std::vector<FileFilter> filters;
  if (inv.args.is_object()) {
    if (inv.args.contains("defaultPath") && !inv.args["defaultPath"].is_null()) {
      if (!inv.args["defaultPath"].is_string()) {
        reject(inv, invalid_arg_error(inv.name, "defaultPath", "a string"));
        return;
      }
      default_name = inv.args["defaultPath"].get<std::string>();
    }
    if (inv.args.contains("filters") && !inv.args["filters"].is_null()) {
      const json& f = inv.args["filters"];
      // Every entry must be {name: string, extensions: array of strings}. One bad entry or
      // extension rejects the whole list, so no partial filter set reaches the dialog. For
      // example, [{"name":"Text","extensions":["txt"]}] gives one filter.
      bool ok = f.is_array();
      for (std::size_t i = 0; ok && i < f.size(); ++i) {
        const json& e = f[i];
        ok = e.is_object() && e.contains("name") && e["name"].is_string() && e.contains("extensions") &&
             e["extensions"].is_array();
        FileFilter filter;
        if (ok) filter.name = e["name"].get<std::string>();
        for (std::size_t k = 0; ok && k < e["extensions"].size(); ++k) {
          ok = e["extensions"][k].is_string();
          if (ok) filter.extensions.push_back(e["extensions"][k].get<std::string>());
        }
        if (ok) filters.push_back(std::move(filter));
      }
      if (!ok) {
        reject(inv, invalid_arg_error(inv.name, "filters", "a list of {name, extensions}"));
        return;
      }
    }
  }
  // Three outcomes: an error rejects, a cancelled dialog (an empty optional) resolves with null,
  // and a chosen path resolves as a UTF-8 JSON string.
  auto r = save_dialog(w, default_name, filters);
  if (!r) {
    reject(inv, r.error().text);
  } else if (!*r) {
    resolve(inv, "null");
  } else {
    resolve(inv, compact_json(json(util::path_to_utf8(**r))));
  }
}

}  // namespace

// Dispatches on the operation's name. Each branch resolves or rejects the invocation and then
// returns, so only a name that no branch matched reaches the rejection at the end.
void run_operation(App& app, WindowSlot& slot, Invocation& inv) {
  const Window w{handle_of(app), slot.config.label};
  const std::string& op = inv.name;
  const WindowConfig& c = slot.config;
  // Answers a yes/no question with the JSON literal true or false.
  auto flag = [&](bool value) { resolve(inv, value ? "true" : "false"); };

  if (op == "window:hide") return answer_status(inv, hide(w));
  if (op == "window:show") return answer_status(inv, show(w));
  if (op == "window:set_focus") return answer_status(inv, set_focus(w));
  if (op == "window:start_dragging") return answer_status(inv, start_dragging(w));
  if (op == "window:set_inner_size") {
    // Each dimension is bounded to 1..65536 (1 << 16). The range check keeps both values within
    // uint32 for the casts below. The height is read only after the width has passed.
    const auto width = integer_arg(inv, "width", 1, 1 << 16);
    if (!width) return;
    const auto height = integer_arg(inv, "height", 1, 1 << 16);
    if (!height) return;
    return answer_status(inv, set_inner_size(w, PhysicalSize{std::uint32_t(*width), std::uint32_t(*height)}));
  }
  if (op == "window:scale_factor") {
    return answer<double>(inv, scale_factor(w), [](const double& s) { return json(s); });
  }
  if (op == "window:inner_size") return answer<PhysicalSize>(inv, inner_size(w), [](const PhysicalSize& s) { return size_json(s); });
  if (op == "window:outer_size") return answer<PhysicalSize>(inv, outer_size(w), [](const PhysicalSize& s) { return size_json(s); });
  if (op == "window:inner_position") {
    return answer<PhysicalPosition>(inv, inner_position(w), [](const PhysicalPosition& p) { return position_json(p); });
  }
  if (op == "window:outer_position") {
    return answer<PhysicalPosition>(inv, outer_position(w), [](const PhysicalPosition& p) { return position_json(p); });
  }
  if (op == "window:is_visible") return answer<bool>(inv, is_visible(w), [](const bool& b) { return json(b); });
  if (op == "window:is_focused") return answer<bool>(inv, is_focused(w), [](const bool& b) { return json(b); });
  // These answer from the window's configuration, not from the live window.
  if (op == "window:is_decorated") return flag(c.decorations);
  if (op == "window:is_resizable") return flag(c.resizable);
  if (op == "window:is_maximizable") return flag(c.maximizable);
  if (op == "window:is_minimizable") return flag(c.minimizable);
  if (op == "window:is_closable") return flag(c.closable);
  if (op == "window:is_always_on_top") return flag(c.always_on_top);
  if (op == "window:is_fullscreen" || op == "window:is_minimized" || op == "window:is_maximized") {
    return flag(false);  // the program never makes its windows so
  }
  // Always true: nothing here reads a disabled state of the window.
  if (op == "window:is_enabled") return flag(true);
  if (op == "window:title") return resolve(inv, compact_json(json(c.title)));
  // Lists the labels of every window not yet destroyed, the invoking one included.
  if (op == "window:get_all_windows") {
    json labels = json::array();
    for (const WindowSlot& s : app.windows) {
      if (!s.destroyed) labels.push_back(s.config.label);
    }
    return resolve(inv, compact_json(labels));
  }
  // The cursor position is read from the application, not from the invoking window.
  if (op == "window:cursor_position") {
    return answer<CursorPosition>(inv, cursor_position(w.app),
                                  [](const CursorPosition& p) { return json{{"x", p.x}, {"y", p.y}}; });
  }
  if (op == "window:available_monitors") {
    return answer<std::vector<Monitor>>(inv, available_monitors(w.app), [](const std::vector<Monitor>& all) {
      json out = json::array();
      for (const Monitor& m : all) out.push_back(monitor_json(m));
      return out;
    });
  }
  // For the current monitor, the monitor is the one holding the centre of the window's outer
  // rectangle. For example, an outer position of (100, 50) and a size of 800×600 give the point
  // (500, 350). A failure to read either the position or the size rejects.
  if (op == "window:primary_monitor" || op == "window:current_monitor") {
    util::Result<std::optional<Monitor>> m = std::optional<Monitor>();
    if (op == "window:primary_monitor") {
      m = primary_monitor(w.app);
    } else {
      auto pos = outer_position(w);
      auto size = outer_size(w);
      if (!pos) return reject(inv, pos.error().text);
      if (!size) return reject(inv, size.error().text);
      m = monitor_from_point(w.app, pos->x + size->width / 2.0, pos->y + size->height / 2.0);
    }
    // When no monitor matches, the page receives null rather than an error.
    return answer<std::optional<Monitor>>(inv, m, [](const std::optional<Monitor>& o) {
      return o ? monitor_json(*o) : json(nullptr);
    });
  }
  if (op == "window:monitor_from_point") {
    // Coordinates may be negative (monitors left of or above the primary one), but they must fit
    // in int32.
    const auto x = integer_arg(inv, "x", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (!x) return;
    const auto y = integer_arg(inv, "y", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    if (!y) return;
    return answer<std::optional<Monitor>>(inv, monitor_from_point(w.app, double(*x), double(*y)),
                                          [](const std::optional<Monitor>& o) {
                                            return o ? monitor_json(*o) : json(nullptr);
                                          });
  }
  // Only the "focus" event can be listened to. The slot keeps a count per event name.
  if (op == "event:listen" || op == "event:unlisten") {
    const auto event = string_arg(inv, "event");
    if (!event) return;
    if (*event != "focus") return reject(inv, "no event " + *event + " is sent to the pages");
    // operator[] starts a new name's count at 0.
    int& n = slot.listeners[*event];
    // Unlisten never takes the count below zero: two listens followed by three unlistens leave 0.
    n = op == "event:listen" ? n + 1 : std::max(0, n - 1);
    return resolve(inv, "null");
  }
  if (op == "dialog:save") return save_dialog_op(inv, w);
  // These three read the application's configuration and return each field as a JSON string.
  if (op == "app:name") return resolve(inv, compact_json(json(app.config.product_name)));
  if (op == "app:version") return resolve(inv, compact_json(json(app.config.version)));
  if (op == "app:identifier") return resolve(inv, compact_json(json(app.config.identifier)));
  reject(inv, "operation " + op + " is not available in this program");
}

}  // namespace framework
