// The framework's win32 backend: the single-instance guard, a second
// launch's hand-over to the running instance, and the launch's own
// arguments and working directory.
#include "framework/win32/platform.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/win32/state.h"
#include "util/fs.h"

namespace framework::backend::detail {

namespace {

std::wstring instance_name(std::string_view identifier) {
  std::wstring name = wide_string(identifier);
  std::replace(name.begin(), name.end(), L'\\', L'_');
  // Local\: one instance per user session, as the user sees it.
  return L"Local\\" + name + L".single-instance";
}

}  // namespace

void on_copy_data(State& s, const COPYDATASTRUCT& data) {
  if (data.dwData != HAND_OVER_TAG || !data.lpData) return;
  const std::string text(static_cast<const char*>(data.lpData), data.cbData);
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    std::vector<std::string> args = j.at("args").get<std::vector<std::string>>();
    std::string cwd = j.at("cwd").get<std::string>();
    post_second_instance(*s.app, std::move(args), std::move(cwd));
  } catch (const std::exception&) {
    // Not a hand-over of ours.
  }
}

}  // namespace framework::backend::detail

namespace framework::backend {

using namespace detail;

util::Result<bool> single_instance_acquire(App& app, std::string_view identifier) {
  State& s = state(app);
  HANDLE mutex = CreateMutexW(nullptr, TRUE, instance_name(identifier).c_str());
  const DWORD code = GetLastError();
  if (!mutex) return last_error("cannot create the single-instance guard");
  if (code == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return false;
  }
  s.instance_mutex = mutex;
  // Only now is this the window that later launches hand over to: a launch
  // that lost the guard at the same moment keeps an untitled one, so two
  // such launches never hand over to each other and leave the first unaware.
  SetWindowTextW(s.hidden, wide_string(identifier).c_str());
  return true;
}

util::Status single_instance_hand_over(App& app, std::string_view identifier, const std::vector<std::string>& args,
                                       const std::string& cwd) {
  State& s = state(app);
  const std::wstring title = wide_string(identifier);
  struct Find {
    const std::wstring* title;
    HWND found = nullptr;
  } find{&title};
  auto each = [](HWND hwnd, LPARAM param) -> BOOL {
    auto* f = reinterpret_cast<Find*>(param);
    wchar_t cls[64], text[256];
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == GetCurrentProcessId()) return TRUE;
    if (!GetClassNameW(hwnd, cls, 64) || wcscmp(cls, HIDDEN_CLASS) != 0) return TRUE;
    if (GetWindowTextW(hwnd, text, 256) <= 0 || *f->title != text) return TRUE;
    f->found = hwnd;
    return FALSE;
  };
  // The running instance titles its window just after it takes the guard;
  // a launch that comes at that moment waits for it.
  for (int i = 0; i < 100 && !find.found; ++i) {
    EnumWindows(each, reinterpret_cast<LPARAM>(&find));
    if (!find.found) Sleep(50);
  }
  if (!find.found) return util::Error{"the running instance of " + std::string(identifier) + " does not answer"};
  const std::string payload = compact_json(nlohmann::json{{"args", args}, {"cwd", cwd}});
  COPYDATASTRUCT data{};
  data.dwData = HAND_OVER_TAG;
  data.cbData = DWORD(payload.size());
  data.lpData = const_cast<char*>(payload.data());
  // The running instance may bring its window to the front for this launch.
  DWORD pid = 0;
  GetWindowThreadProcessId(find.found, &pid);
  AllowSetForegroundWindow(pid);
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(find.found, WM_COPYDATA, reinterpret_cast<WPARAM>(s.hidden),
                           reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000, &result)) {
    return last_error("the running instance did not take the hand-over");
  }
  return util::ok_status();
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string working_directory() {
  std::wstring buf(MAX_PATH, L'\0');
  DWORD n = GetCurrentDirectoryW(DWORD(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n);
    n = GetCurrentDirectoryW(DWORD(buf.size()), buf.data());
  }
  buf.resize(n);
  return narrow(buf);
}

}  // namespace framework::backend
