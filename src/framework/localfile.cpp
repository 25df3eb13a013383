/*
 * Serves a file of one folder for a request path: the path is percent-decoded once, split by
 * absolute_components into normalised components, and is_below must find it strictly under the
 * folder's components. serve then opens the file and checks again that the real path of the opened
 * handle or descriptor lies below the folder's real path before reading the body. check_lexically
 * is the text-only part and takes any Style, while serve uses NATIVE on this machine's file
 * system.
 */
#include "framework/localfile.h"

#include <cstdio>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#endif

#include "util/fs.h"
#include "util/text.h"

namespace framework::localfile {

namespace {

// Returns -1 for any non-hex character, which percent_decode treats as a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool same_component(std::string_view a, std::string_view b, Style style) {
  return style == Style::Posix ? a == b : util::ascii_iequal(a, b);
}

bool is_separator(char c, Style style) { return c == '/' || (style == Style::Windows && c == '\\'); }

// Joins with the native separator without doubling the root's own slash: {"/","a","b"} gives
// "/a/b" and {"C:","x"} gives "C:\x".
std::string path_text(const std::vector<std::string>& components, Style style) {
  const char sep = style == Style::Windows ? '\\' : '/';
  std::string out = components.empty() ? std::string() : components[0];
  for (std::size_t i = 1; i < components.size(); ++i) {
    if (out.empty() || out.back() != sep) out.push_back(sep);
    out += components[i];
  }
  // A lone drive {"C:"} becomes "C:\", the root, rather than "C:", which names the drive's current
  // folder.
  if (components.size() == 1 && style == Style::Windows) out.push_back(sep);
  return out;
}

bool ends_with_ci(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size()) return false;
  return util::ascii_iequal(s.substr(s.size() - tail.size()), tail);
}

// Both answers carry an empty body and content type.
Outcome refused() { return Outcome{403, "", ""}; }
Outcome missing() { return Outcome{404, "", ""}; }

#if defined(_WIN32)

// The real path of an open handle as the file system resolves it (links
// and junctions followed); nullopt when it is not a plain drive path.
std::optional<std::vector<std::string>> real_components(HANDLE h) {
  // If the buffer is too small, the call returns the length it needs including the terminating
  // NUL, so one retry with n + 1 units suffices; a second shortfall gives nullopt.
  std::wstring buf(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
  if (n >= buf.size()) {
    buf.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  std::string text = util::utf16_to_utf8(std::u16string(reinterpret_cast<const char16_t*>(buf.data()), n));
  // Once the "\\?\" prefix is stripped, a drive path parses as usual, and a network result
  // ("UNC\...") fails the drive test and is refused.
  if (text.rfind("\\\\?\\", 0) == 0) text = text.substr(4);  // "\\?\C:\..."
  return absolute_components(text, Style::Windows);
}

#endif

}  // namespace

std::optional<std::string> percent_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out.push_back(encoded[i]);
      continue;
    }
    // An escape needs two characters after the '%': "%4" (size 2) fails, while "%41" (size 3)
    // decodes to 'A'.
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = hex_value(encoded[i + 1]);
    const int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  // Checked after decoding, so "%00" or escapes that form ill-formed UTF-8 are refused.
  if (out.find('\0') != std::string::npos || !util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> absolute_components(std::string_view path, Style style) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (style == Style::Posix) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    out.push_back("/");
    start = 1;
  } else {
    // A drive path only: "C:\" or "C:/". UNC ("\\server"), "\\?\" and
    // "\\.\" start with a separator and so are refused here, and a ":"
    // anywhere after the drive (alternate data streams, "C:x:") as well.
    const bool drive = path.size() >= 3 &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && is_separator(path[2], style);
    if (!drive) return std::nullopt;
    if (path.find(':', 2) != std::string_view::npos) return std::nullopt;
    // The drive letter is stored upper-case, so "c:\x" and "C:\x" give the same components.
    out.push_back(std::string(1, char(path[0] & ~0x20)) + ":");
    start = 3;
  }
  std::size_t i = start;
  // Running to i == size handles the last piece; empty pieces from "//" or a trailing separator
  // are skipped, so "/a/./b/../c" gives {"/","a","c"}.
  while (i <= path.size()) {
    std::size_t j = i;
    while (j < path.size() && !is_separator(path[j], style)) ++j;
    const std::string_view piece = path.substr(i, j - i);
    if (piece.empty() || piece == ".") {
      // nothing
    } else if (piece == "..") {
      // Only the root is left, so a ".." here would climb above it.
      if (out.size() == 1) return std::nullopt;  // above the root
      out.pop_back();
    } else {
      out.emplace_back(piece);
    }
    i = j + 1;
  }
  return out;
}

bool is_below(const std::vector<std::string>& scope, const std::vector<std::string>& inner,
              Style style) {
  // Strictly deeper: the scope is never below itself, and an empty scope admits nothing.
  if (scope.empty() || inner.size() <= scope.size()) return false;
  for (std::size_t i = 0; i < scope.size(); ++i) {
    if (!same_component(scope[i], inner[i], style)) return false;
  }
  return true;
}

Checked check_lexically(std::string_view encoded, std::string_view scope_dir, Style style) {
  Checked out;
  const auto decoded = percent_decode(encoded);
  if (!decoded) return out;
  auto components = absolute_components(*decoded, style);
  const auto scope = absolute_components(scope_dir, style);
  if (!components || !scope) return out;
  // The verdict stays Invalid when decoding or either path fails.
  out.verdict = is_below(*scope, *components, style) ? Verdict::Inside : Verdict::Outside;
  out.components = std::move(*components);
  return out;
}

Outcome serve(std::string_view encoded, const std::filesystem::path& scope_dir) {
  const std::string scope_text = util::path_to_utf8(scope_dir);
  const Checked checked = check_lexically(encoded, scope_text, NATIVE);
  // Outside and Invalid both answer 403.
  if (checked.verdict != Verdict::Inside) return refused();
  const std::string path = path_text(checked.components, NATIVE);
  Outcome out;
#if defined(_WIN32)
  // Ill-formed text becomes U+FFFD rather than failing the conversion.
  const std::u16string units = util::utf8_to_utf16(path);
  const std::wstring wpath(reinterpret_cast<const wchar_t*>(units.data()), units.size());
  // OPEN_EXISTING makes a missing file fail here (404); the share flags let other programs keep
  // writing or deleting it while it is read.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return missing();
  BY_HANDLE_FILE_INFORMATION info{};
  const bool plain = GetFileInformationByHandle(h, &info) &&
                     (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  const auto real = plain ? real_components(h) : std::nullopt;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder; access 0 asks only for a
  // handle to query.
  HANDLE scope_handle = CreateFileW(scope_dir.c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const auto real_scope =
      scope_handle == INVALID_HANDLE_VALUE ? std::nullopt : real_components(scope_handle);
  if (scope_handle != INVALID_HANDLE_VALUE) CloseHandle(scope_handle);
  // A folder, or a file whose information cannot be read, answers 404 as if missing.
  if (!plain) {
    CloseHandle(h);
    return missing();
  }
  if (!real || !real_scope || !is_below(*real_scope, *real, Style::Windows)) {
    CloseHandle(h);
    return refused();
  }
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.body.append(buf, n);
  CloseHandle(h);
#else
  // O_NONBLOCK: a FIFO placed in the folder must not hang the request.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return missing();
  struct stat st {};
  // Only a regular file is served; folders, FIFOs and devices answer 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return missing();
  }
  // The real path of what was opened, not of the name: a link inside the
  // folder that leads out is caught here.
  std::error_code ec;
  // A failed read_symlink yields an empty path, which absolute_components refuses below.
  const auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  const auto real_scope = std::filesystem::canonical(scope_dir, ec);
  const auto real_c = absolute_components(real.string(), Style::Posix);
  const auto scope_c = ec ? std::nullopt : absolute_components(real_scope.string(), Style::Posix);
  if (!real_c || !scope_c || !is_below(*scope_c, *real_c, Style::Posix)) {
    ::close(fd);
    return refused();
  }
  ::fcntl(fd, F_SETFL, 0);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.body.append(buf, std::size_t(n));
  }
  ::close(fd);
#endif
  out.status = 200;
  // The type follows the requested name, not the real path of the file.
  out.content_type = std::string(content_type(path));
  return out;
}

std::string_view content_type(std::string_view path) {
  // The suffix test ignores case, so "A.PNG" gives image/png.
  if (ends_with_ci(path, ".png")) return "image/png";
  if (ends_with_ci(path, ".jpg") || ends_with_ci(path, ".jpeg")) return "image/jpeg";
  if (ends_with_ci(path, ".gif")) return "image/gif";
  if (ends_with_ci(path, ".bmp")) return "image/bmp";
  if (ends_with_ci(path, ".webp")) return "image/webp";
  return "application/octet-stream";
}

}  // namespace framework::localfile
