// The framework's win32 backend: the save dialog, owned by a window of the
// loop's thread that stands in for the browser's window.
#include "framework/win32/platform.h"

#include <commdlg.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/win32/state.h"
#include "util/fs.h"

namespace framework::backend {

using namespace detail;

util::Result<std::optional<std::filesystem::path>> save_dialog(App& app, WindowId owner,
                                                               const std::string& default_name,
                                                               const std::vector<FileFilter>& filters) {
  State& s = state(app);
  BrowserWindow* w = browser_window(s, owner);
  // The dialog's owner is a window of this thread that stands in for the
  // browser's window: owned by that one, the dialog would attach the two
  // threads' input queues and disable it across processes. Topmost and over
  // the page, it keeps the dialog in front of the page and by it.
  const RECT over = w ? w->outer : RECT{};
  HWND owner_hwnd = CreateWindowExW(WS_EX_TOOLWINDOW | (w && w->config.always_on_top ? WS_EX_TOPMOST : 0),
                                    DIALOG_OWNER_CLASS, L"", WS_POPUP, over.left, over.top, over.right - over.left,
                                    over.bottom - over.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!owner_hwnd) return last_error("cannot open the save dialog");
  struct OwnerGuard {
    State& s;
    HWND hwnd;
    ~OwnerGuard() {
      s.dialog_owner = nullptr;
      s.dialog_for = 0;
      DestroyWindow(hwnd);
    }
  } guard{s, owner_hwnd};
  s.dialog_owner = owner_hwnd;
  s.dialog_for = w ? owner : 0;
  std::wstring filter_text;
  for (const FileFilter& f : filters) {
    std::wstring patterns;
    for (const std::string& ext : f.extensions) {
      if (!patterns.empty()) patterns += L";";
      patterns += L"*." + wide_string(ext);
    }
    if (patterns.empty()) patterns = L"*.*";
    filter_text += wide_string(f.name) + L'\0' + patterns + L'\0';
  }
  filter_text += L'\0';
  std::wstring file = wide_string(default_name);
  file.resize(std::max<std::size_t>(file.size() + 1, 32768), L'\0');
  std::wstring default_ext;
  if (!filters.empty() && !filters.front().extensions.empty()) default_ext = wide_string(filters.front().extensions.front());
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner_hwnd;
  ofn.lpstrFilter = filters.empty() ? nullptr : filter_text.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = DWORD(file.size());
  ofn.lpstrDefExt = default_ext.empty() ? nullptr : default_ext.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
  if (!GetSaveFileNameW(&ofn)) {
    const DWORD code = CommDlgExtendedError();
    if (code == 0) return std::optional<std::filesystem::path>{};
    return util::Error{"the save dialog failed (error " + std::to_string(code) + ")", int(code)};
  }
  return std::optional<std::filesystem::path>{std::filesystem::path(file.c_str())};
}

}  // namespace framework::backend
