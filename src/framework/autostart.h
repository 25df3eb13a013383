// Launch at login through the current user's registry: a string value under
// the Run key and its approval value under StartupApproved\Run, both named
// after the product. Portable code on the registry calls of sys, so the
// Windows build uses the real registry and the model build the model's.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace framework::autostart {

inline constexpr std::u16string_view RUN_KEY = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::u16string_view APPROVED_KEY =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The running executable's full path (GetModuleFileNameW, however long).
util::Result<std::u16string> executable_path();

// The value `name` under Run exists as a string (quoted or not: its name
// alone says it is ours) and the approval value does not mark it switched
// off (absent, unreadable, shorter than 8 bytes or its last 8 bytes all
// zero). An error when the Run key cannot be opened.
util::Result<bool> is_enabled(std::u16string_view name);

// Writes Run\<name> = the executable's path in double quotes and one blank
// (REG_SZ), over an earlier value of that name (also an unquoted one), then,
// only when StartupApproved\Run can be opened for writing, the approval
// value 02 followed by eleven 00 bytes. Errors: the system's text of the
// failed step (what was written before it stays).
util::Status enable(std::u16string_view name);

// Deletes Run\<name> only; an error when it is not there.
util::Status disable(std::u16string_view name);

}  // namespace framework::autostart
