/*
 * Checks the framework's own operations against the per-window grants. A name is an operation when
 * it contains a colon, and a single grant must list both the window label and the operation, so a
 * label from one grant and an operation from another does not count. The refusal text names the
 * operation and the window.
 */
#include "framework/access.h"

#include <algorithm>

namespace framework::access {

bool is_operation(std::string_view name) { return name.find(':') != std::string_view::npos; }

bool granted(const std::vector<AccessGrant>& grants, std::string_view label,
             std::string_view operation) {
  for (const AccessGrant& g : grants) {
    const bool window = std::find(g.windows.begin(), g.windows.end(), label) != g.windows.end();
    if (window && std::find(g.operations.begin(), g.operations.end(), operation) != g.operations.end()) {
      return true;
    }
  }
  return false;
}

std::string refusal_text(std::string_view operation, std::string_view label) {
  return "operation " + std::string(operation) + " is not allowed for window " + std::string(label);
}

}  // namespace framework::access
