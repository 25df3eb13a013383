// The per-window access list of the framework's own operations. Program
// commands are not on it: they reach the invoke handler unchecked. A
// framework operation is named "<group>:<operation>" ("window:hide"); the
// colon is what tells it from a program command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace framework::access {

// True for the name of a framework operation (it holds a ":").
bool is_operation(std::string_view name);

// True when one grant lists both the window `label` and `operation`, each
// compared exactly.
bool granted(const std::vector<AccessGrant>& grants, std::string_view label,
             std::string_view operation);

// The framework's refusal: names the operation and the window.
std::string refusal_text(std::string_view operation, std::string_view label);

}  // namespace framework::access
