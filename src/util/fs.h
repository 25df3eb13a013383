// File-system helpers whose failures read like the operating system's own
// messages: "{message} (os error {code})".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// The operating system's message for `code` (errno on POSIX, a Win32 error
// code on Windows) with trailing white space removed, then " (os error N)".
std::string os_error_text(int code);

// An Error carrying os_error_text(code) and the code.
Error os_error(int code);

// Writes `bytes` to `path` so that readers see either the old file or the
// whole new one: the data goes to a temporary file in the same folder, is
// flushed, and is renamed over `path`. On failure `path` is unchanged and
// no temporary file is left behind.
Status write_file_replace(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file. Errors as os_error.
Result<std::string> read_file(const std::filesystem::path& path);

// UTF-8 text of a path, with the platform's own separators.
std::string path_to_utf8(const std::filesystem::path& path);

// Path from UTF-8 text.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace util
