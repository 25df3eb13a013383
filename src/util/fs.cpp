#include "util/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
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

namespace {

// 0 or the system error code.
DWORD write_all(HANDLE h, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr)) return GetLastError();
    if (wrote == 0) return ERROR_WRITE_FAULT;
    done += wrote;
  }
  return 0;
}

// 0 or the system error code: `bytes` written to a handle opened with
// FILE_FLAG_OVERLAPPED (or one that completes each write at once), giving
// up with WAIT_TIMEOUT after `wait`.
DWORD write_all_within(HANDLE h, std::string_view bytes, std::chrono::milliseconds wait) {
  HANDLE done_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done_event) return GetLastError();
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(wait.count());
  DWORD err = 0;
  std::size_t done = 0;
  while (done < bytes.size() && !err) {
    OVERLAPPED ov{};
    ov.hEvent = done_event;
    ResetEvent(done_event);
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, nullptr, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        err = GetLastError();
        break;
      }
      const ULONGLONG now = GetTickCount64();
      const DWORD left = now >= end ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(end - now, INFINITE - 1));
      if (WaitForSingleObject(done_event, left) != WAIT_OBJECT_0) {
        CancelIoEx(h, &ov);
        err = WAIT_TIMEOUT;
      }
    }
    // After a cancel, this waits for the write to end either way.
    if (!GetOverlappedResult(h, &ov, &wrote, TRUE)) {
      if (!err) err = GetLastError();
    } else if (wrote == 0) {
      err = err ? err : ERROR_WRITE_FAULT;
    } else if (err == WAIT_TIMEOUT && done + wrote >= bytes.size()) {
      err = 0;  // it finished as it was cancelled
    }
    done += wrote;
  }
  CloseHandle(done_event);
  return err;
}

// The attributes a replaced file hands on to its successor.
constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes,
                          std::optional<std::chrono::milliseconds> device_wait) {
  std::filesystem::path target = follow_links(path);
  std::optional<DWORD> kept;
  // Opening a pipe does not wait (a pipe with no free instance fails at
  // once); writing to one that is not read does, unless overlapped. A disk
  // file's handle is only queried.
  HANDLE probe = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | (device_wait ? FILE_FLAG_OVERLAPPED : 0), nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    if (GetFileType(probe) != FILE_TYPE_DISK) {
      // A console, a pipe, a device: there is no folder to put a temporary
      // file in, and replacing it would be wrong.
      DWORD err = device_wait ? write_all_within(probe, bytes, *device_wait) : write_all(probe, bytes);
      CloseHandle(probe);
      if (err) return os_error(static_cast<int>(err));
      return ok_status();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(probe, &info)) kept = info.dwFileAttributes & KEPT_ATTRIBUTES;
    // The file a link or junction names, so that the link stays a link.
    std::wstring final_path(GetFinalPathNameByHandleW(probe, nullptr, 0, FILE_NAME_NORMALIZED), L'\0');
    DWORD n = GetFinalPathNameByHandleW(probe, final_path.data(), static_cast<DWORD>(final_path.size()),
                                        FILE_NAME_NORMALIZED);
    if (n > 0 && n < final_path.size()) target = std::filesystem::path(final_path.substr(0, n));
    CloseHandle(probe);
  } else if (DWORD err = GetLastError(); err != ERROR_FILE_NOT_FOUND) {
    return os_error(static_cast<int>(err));
  }

  std::filesystem::path tmp = target;
  tmp += L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(TEMP_COUNTER++);
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return os_error(static_cast<int>(GetLastError()));
  DWORD err = write_all(h, bytes);
  if (!err && !FlushFileBuffers(h)) err = GetLastError();
  CloseHandle(h);
  if (!err && kept && *kept && !SetFileAttributesW(tmp.c_str(), *kept)) err = GetLastError();
  if (!err && !MoveFileExW(tmp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = GetLastError();
  if (err) {
    SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_NORMAL);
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

namespace {

// 0 or errno. A reader of a FIFO that has gone away makes the write fail
// with EPIPE; the SIGPIPE that comes with it is kept from ending the
// process: blocked for the write and taken back when it was this write's.
// With `wait`, `fd` is non-blocking and the writing gives up with EAGAIN
// once that time has passed.
int write_all(int fd, std::string_view bytes, std::optional<std::chrono::milliseconds> wait = std::nullopt) {
  const auto end = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  sigset_t pipe_signal, old_mask, pending;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  int err = 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        err = EAGAIN;
        break;
      }
      pollfd room{fd, POLLOUT, 0};
      (void)::poll(&room, 1, static_cast<int>(left));
      continue;
    }
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == EPIPE && !already_pending) {
    const timespec no_wait{};
    sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return err;
}

// The folder that holds `entry`, and whether it is sticky and writable by
// the users `others` names: the kernel's protected folders.
bool in_protected_folder(const std::filesystem::path& entry, mode_t others, struct stat& folder) {
  const std::filesystem::path dir = entry.parent_path().empty() ? std::filesystem::path(".") : entry.parent_path();
  return ::stat(dir.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) && (folder.st_mode & others);
}

// `path` with its links followed as the kernel follows them with
// fs.protected_symlinks and writes into an existing file with
// fs.protected_regular (2, Debian's) on, whatever this machine's setting,
// and for root too: in a sticky folder that others can write, a link is
// followed only when it is the user's or the folder owner's, and an
// existing file is written only on the same terms. Else anyone could plant
// a link in /tmp that makes an export replace a file of the user's, or a
// file of their own there that an export fills for them to read.
Result<std::filesystem::path> writable_target(const std::filesystem::path& path) {
  // As many hops as the system itself follows before it gives up (ELOOP).
  constexpr int MAX_HOPS = 40;
  const uid_t me = ::geteuid();
  std::filesystem::path p = path;
  for (int hop = 0; hop < MAX_HOPS; ++hop) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return p;  // a new file (or one the writing will fail on)
    struct stat folder;
    const bool link = S_ISLNK(st.st_mode);
    if (st.st_uid != me && in_protected_folder(p, link ? S_IWOTH : S_IWOTH | S_IWGRP, folder) &&
        st.st_uid != folder.st_uid) {
      return Error{path_to_utf8_lossy(p) + (link ? ": a link" : ": a file") + " of another user (uid " +
                       std::to_string(st.st_uid) + ") in a folder that others can write; " +
                       (link ? "not followed" : "not written"),
                   EACCES};
    }
    if (!link) return p;
    std::error_code ec;
    std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

}  // namespace

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes,
                          std::optional<std::chrono::milliseconds> device_wait) {
  auto followed = writable_target(path);
  if (!followed) return std::move(followed).error();
  const std::filesystem::path target = std::move(followed).value();
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a FIFO: there is no folder to put a temporary file in, and
    // a regular file in its place would break it. A folder refuses the
    // opening. Without O_NONBLOCK, opening a FIFO waits for a reader.
    int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (device_wait ? O_NONBLOCK : 0));
    if (fd < 0) return os_error(errno);
    int err = write_all(fd, bytes, device_wait);
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (err) return os_error(err);
    return ok_status();
  }

  std::filesystem::path tmp = target;
  tmp += ".tmp" + std::to_string(getpid()) + "-" + std::to_string(TEMP_COUNTER++);
  // A replacement is made private first and then given the old file's
  // bits, so it is never readable by more people than the file it replaces.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
  if (fd < 0) return os_error(errno);
  if (exists) (void)::fchmod(fd, st.st_mode & 07777);
  int err = write_all(fd, bytes);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return os_error(err);
  }
  return ok_status();
}

#endif

void keep_new_files_private() {
#ifndef _WIN32
  const mode_t started_with = ::umask(077);
  ::umask(started_with | 077);
#endif
}

#ifdef _WIN32

Status check_data_folder(const std::filesystem::path&) { return ok_status(); }

Status make_folder_private(const std::filesystem::path&) { return ok_status(); }

#else

namespace {

// A group that holds no user but the folder's owner (the user's own group,
// as Debian makes one for each user): its write bit lets no one else in.
bool group_of_owner_alone(const struct stat& st) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* owner = nullptr;
  struct group gr;
  struct group* group = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size() / 2, &owner) != 0 || !owner) return false;
  if (::getgrgid_r(st.st_gid, &gr, buf.data() + buf.size() / 2, buf.size() / 2, &group) != 0 || !group) return false;
  if (owner->pw_gid != group->gr_gid) return false;
  for (char** member = group->gr_mem; *member; ++member) {
    if (std::strcmp(*member, owner->pw_name) != 0) return false;
  }
  return true;
}

Error data_folder_error(const std::filesystem::path& path, const std::string& what) {
  return Error{path_to_utf8_lossy(path) + " " + what, EACCES};
}

// The folder that holds the data folder: whoever can write it can move the
// data folder away and put one of their own in its place. Refused when it
// is neither the user's nor root's, or when others can write it and it is
// not sticky.
Status check_folder_above(const std::filesystem::path& above) {
  struct stat st;
  if (::stat(above.c_str(), &st) != 0) return ok_status();  // the making or the opening tells
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return data_folder_error(above, "(the folder that holds the data folder) belongs to another user (uid " +
                                        std::to_string(st.st_uid) + "), who could put another data folder in its place");
  }
  const bool others_write = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !group_of_owner_alone(st));
  if (others_write && !(st.st_mode & S_ISVTX)) {
    return data_folder_error(above, "(the folder that holds the data folder) can be written by other users and has "
                                    "no sticky bit: they could put another data folder in its place");
  }
  return ok_status();
}

}  // namespace

Status check_data_folder(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path given = dir.empty() ? fs::path(".") : dir;
  const uid_t me = ::geteuid();
  struct stat st;
  if (::stat(given.c_str(), &st) != 0) {
    if (errno != ENOENT) return ok_status();  // the making or the opening tells
    // It will be made, with every missing folder above it, in the nearest
    // one that exists.
    for (fs::path up = given.parent_path();; up = up.parent_path()) {
      const fs::path at = up.empty() ? fs::path(".") : up;
      if (::stat(at.c_str(), &st) == 0) return check_folder_above(at);
      if (errno != ENOENT || up.empty() || up == up.parent_path()) return ok_status();
    }
  }
  std::error_code ec;
  fs::path real = fs::canonical(given, ec);
  if (ec) real = given;
  if (st.st_uid != me) {
    return data_folder_error(real, "(the data folder) belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if (!S_ISDIR(st.st_mode)) return ok_status();  // the store cannot be opened in it, and says so
  if (auto above = check_folder_above(real.has_relative_path() ? real.parent_path() : real); !above) return above;
  // The store, its -wal and -shm, the folders of images, logs and the
  // paste: a planted link or file would be read or written in its place.
  DIR* folder = ::opendir(real.c_str());
  if (folder == nullptr) return ok_status();  // the opening tells
  Status found = ok_status();
  while (const dirent* e = ::readdir(folder)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat entry;
    if (::fstatat(::dirfd(folder), e->d_name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && entry.st_uid != me) {
      found = data_folder_error(real / e->d_name, "(in the data folder) belongs to another user (uid " +
                                                      std::to_string(entry.st_uid) + ")");
      break;
    }
  }
  ::closedir(folder);
  return found;
}

Status make_folder_private(const std::filesystem::path& dir) {
  if (auto checked = check_data_folder(dir); !checked) return checked;
  const std::filesystem::path given = dir.empty() ? std::filesystem::path(".") : dir;
  struct stat st;
  if (::stat(given.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return ok_status();
  if (::chmod(given.c_str(), 0700) == 0) return ok_status();
  const int err = errno;
  // Read-only media: no one can write it, and what others may read there
  // was never this program's to keep.
  if (err == EROFS && !(st.st_mode & 022)) return ok_status();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return data_folder_error(given, std::string("(the data folder) is open to other users (mode ") + mode +
                                      ") and cannot be made private: " + os_error_text(err));
}

#endif

std::filesystem::path follow_links(const std::filesystem::path& path) {
  // As many hops as the system itself follows before it gives up (ELOOP).
  constexpr int MAX_HOPS = 40;
  std::filesystem::path p = path;
  for (int hop = 0; hop < MAX_HOPS; ++hop) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return p;
    std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return p;
}

bool same_file_target(const std::filesystem::path& a, const std::filesystem::path& b) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path x = follow_links(a);
  fs::path y = follow_links(b);
  const bool x_exists = fs::exists(x, ec);
  const bool y_exists = fs::exists(y, ec);
  if (x_exists != y_exists) return false;
  if (x_exists) {
    const bool same = fs::equivalent(x, y, ec);
    return !ec && same;
  }
#ifdef _WIN32
  // The system's own reading of the name: trailing dots and blanks dropped.
  x = fs::absolute(x, ec);
  y = fs::absolute(y, ec);
  if (!ascii_iequal(std::wstring_view(x.filename().native()),
                    std::wstring_view(y.filename().native())))
    return false;
#else
  if (x.filename() != y.filename()) return false;
#endif
  fs::path x_dir = x.parent_path().empty() ? fs::path(".") : x.parent_path();
  fs::path y_dir = y.parent_path().empty() ? fs::path(".") : y.parent_path();
  const bool same = fs::equivalent(x_dir, y_dir, ec);
  return !ec && same;
}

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

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  const auto& native = path.native();
#ifdef _WIN32
  return utf16_to_utf8(std::u16string(native.begin(), native.end()));
#else
  return utf16_to_utf8(utf8_to_utf16(native));
#endif
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace util
