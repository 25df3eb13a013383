#include "util/fs.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "util/text.h"

namespace util {

namespace {

std::string trim_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\t'))
    s.pop_back();
  return s;
}

std::atomic<unsigned> TEMP_COUNTER{0};

}  // namespace

#ifdef _WIN32

std::string os_error_text(int code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0,
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string message;
  if (n > 0 && buf) {
    message = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  }
  if (buf) LocalFree(buf);
  if (message.empty()) message = "Unknown error " + std::to_string(code);
  return trim_right(message) + " (os error " + std::to_string(code) + ")";
}

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(TEMP_COUNTER++);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error(static_cast<int>(GetLastError()));
  std::size_t done = 0;
  DWORD err = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) {
      err = GetLastError();
      break;
    }
    done += wrote;
  }
  if (!err && !FlushFileBuffers(h)) err = GetLastError();
  CloseHandle(h);
  if (!err && !MoveFileExW(tmp.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = GetLastError();
  if (err) {
    DeleteFileW(tmp.c_str());
    return os_error(static_cast<int>(err));
  }
  return ok_status();
}

#else

std::string os_error_text(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);  // GNU variant
  return trim_right(msg ? msg : "Unknown error") + " (os error " + std::to_string(code) + ")";
}

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp" + std::to_string(getpid()) + "-" + std::to_string(TEMP_COUNTER++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return os_error(errno);
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  return ok_status();
}

#endif

Error os_error(int code) { return Error{os_error_text(code), code}; }

Result<std::string> read_file(const std::filesystem::path& path) {
#ifdef _WIN32
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
                         FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error(static_cast<int>(GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return os_error(static_cast<int>(err));
    }
    if (got == 0) break;
    out.append(buf, got);
  }
  CloseHandle(h);
  return out;
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
  auto s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace util
