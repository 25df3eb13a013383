// The local-file scheme: files of the data directory, for the pages'
// <img> elements. The scope check is canonical, never a prefix test of the
// text: the path is decoded once, must be absolute, is normalised, is
// compared with the data directory component by component, and after the
// file is opened its real path is checked again, so that dot segments,
// sibling folders with a longer name and links that lead out are refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::localfile {

// Path rules: POSIX ("/" only, case-sensitive) or Windows (drive paths, "\"
// and "/" both separators, components compared case-insensitively).
enum class Style { Posix, Windows };

#if defined(_WIN32)
inline constexpr Style NATIVE = Style::Windows;
#else
inline constexpr Style NATIVE = Style::Posix;
#endif

enum class Verdict { Inside, Outside, Invalid };

struct Checked {
  Verdict verdict = Verdict::Invalid;
  // The normalised components of the path (the root first: "/" or "C:").
  std::vector<std::string> components;
};

// Percent-decodes `encoded` once; nullopt for a bad escape, invalid UTF-8
// or a NUL.
std::optional<std::string> percent_decode(std::string_view encoded);

// The normalised components of an absolute path, "." and ".." resolved (".."
// at the root refused); nullopt when the path is not absolute under `style`
// (on Windows: a drive path only; UNC, "\\?\", "\\.\" and a ":" after the
// drive refused).
std::optional<std::vector<std::string>> absolute_components(std::string_view path, Style style);

// True when `inner` lies below `scope` (at least one component more), each
// component equal (case-insensitively on Windows).
bool is_below(const std::vector<std::string>& scope, const std::vector<std::string>& inner,
              Style style);

// The lexical part of the check: decode, absolute, normalise, compare with
// the scope folder (itself an absolute path).
Checked check_lexically(std::string_view encoded, std::string_view scope_dir, Style style);

// What serving a request gives.
struct Outcome {
  int status = 403;  // 200, 403 (outside or invalid) or 404 (missing inside)
  std::string body;
  std::string content_type;
};

// The whole check and the read, on this machine's file system: the lexical
// check, then the file is opened and the real path of the opened file must
// still lie below the real path of `scope_dir`.
Outcome serve(std::string_view encoded, const std::filesystem::path& scope_dir);

// The content type of a served file: png, jpeg, gif, bmp or webp by
// extension (any case); anything else application/octet-stream.
std::string_view content_type(std::string_view path);

}  // namespace framework::localfile
