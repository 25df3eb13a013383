// The head of a request as any local process sends it to a loopback
// listener, read in pieces of a size the input chooses: whatever comes, the
// reading keeps within its bounds, reads the same whole or in pieces, hands
// on no cookie but the wanted one, no line the HTTP library would refuse,
// and no line it would read otherwise than it was sent (folded, or a judged
// header's value percent-encoded or empty).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/head.h"
#include "util/text.h"

namespace head = framework::head;

namespace {

head::Reader read_all(std::string_view bytes, std::size_t piece, std::size_t& used) {
  head::Reader r = head::reader("ostrel_session_main");
  used = 0;
  while (used < bytes.size() && r.status == head::Status::More) {
    const std::string_view part = bytes.substr(used, piece);
    const std::size_t n = head::feed(r, part);
    if (n > part.size()) std::abort();
    used += n;
    if (n < part.size()) break;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t used_whole = 0, used_pieces = 0;
  const head::Reader whole = read_all(bytes, bytes.size() + 1, used_whole);
  const head::Reader pieces = read_all(bytes, piece, used_pieces);
  if (whole.status != pieces.status || whole.kept != pieces.kept || used_whole != used_pieces) std::abort();
  if (whole.kept.size() > head::MAX_KEPT || whole.wire > head::MAX_BYTES) std::abort();
  if (whole.status == head::Status::Done && !whole.kept.ends_with("\r\n")) std::abort();
  // No line handed on, a Cookie line least of all, is over the library's
  // limit (it answers 400 to one).
  for (std::size_t at = 0; at < whole.kept.size();) {
    const std::size_t end = std::min(whole.kept.find('\n', at), whole.kept.size() - 1) + 1;
    if (end - at > head::MAX_LINE) std::abort();
    at = end;
  }
  // No line is folded, and no judged header holds a percent sign or nothing.
  if (whole.status == head::Status::Done) {
    for (std::size_t at = whole.kept.find('\n') + 1; at < whole.kept.size();) {
      const std::size_t end = whole.kept.find('\n', at) + 1;
      const std::string_view line = std::string_view(whole.kept).substr(at, end - at);
      at = end;
      if (line == "\r\n") break;
      if (line.front() == ' ' || line.front() == '\t') std::abort();
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      for (std::string_view name : head::JUDGED) {
        if (!util::ascii_iequal(line.substr(0, colon), name)) continue;
        const std::string_view value = line.substr(colon + 1);
        if (value.find('%') != std::string_view::npos || value.find_first_not_of(" \t\r\n") == std::string_view::npos)
          std::abort();
      }
    }
  }
  // Every Cookie line handed on holds the wanted cookie's pairs only (a
  // line that begins with "Cookie:" is always read as one).
  for (std::size_t at = whole.kept.find("\r\nCookie: "); at != std::string::npos;
       at = whole.kept.find("\r\nCookie: ", at + 1)) {
    const std::size_t from = at + 10;
    const std::string_view line = std::string_view(whole.kept).substr(from, whole.kept.find("\r\n", from) - from);
    for (std::size_t i = 0; i < line.size();) {
      const std::size_t next = std::min(line.find("; ", i), line.size());
      const std::string_view pair = line.substr(i, next - i);
      if (!pair.starts_with("ostrel_session_main=") || pair.find('%') != std::string_view::npos) std::abort();
      i = next + 2;
    }
  }
  return 0;
}
