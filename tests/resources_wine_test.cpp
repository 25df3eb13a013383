// The resources of the built executables, read back with the system's own
// resource calls (run under Wine): the version block as Explorer's
// properties show it, the icon group as the shell picks an image from it,
// and the manifest as the loader activates it.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "wine_desktop.h"

namespace {

using winedesktop::windows_path;

// An executable of the build and the subsystem its PE header must carry. Each test walks
// EXECUTABLES under a trace of the name, so a failure names its file.
struct Executable {
  const char* name;
  WORD subsystem;  // of its PE header
};

// ostrel.exe is listed once the desktop program is built.
const Executable EXECUTABLES[] = {
    {"ostrel-cli.exe", IMAGE_SUBSYSTEM_WINDOWS_CUI},
#ifdef OSTREL_APP_PATH
    {"ostrel.exe", IMAGE_SUBSYSTEM_WINDOWS_GUI},
#endif
};


// The name is compared only to tell the command-line tool apart. Any other name gets the desktop
// program's path, or an empty string when that program is not built.
std::wstring path_of(const Executable& exe) {
  if (std::strcmp(exe.name, "ostrel-cli.exe") == 0) return windows_path(OSTREL_CLI_PATH);
#ifdef OSTREL_APP_PATH
  return windows_path(OSTREL_APP_PATH);
#else
  return {};
#endif
}

// The executable mapped for its resources only; freed with the object.
struct Image {
  // Null when the load fails; each test checks this before use, and the destructor frees only a
  // loaded module.
  HMODULE module = nullptr;
  // The two flags map the file as data with its resources reachable, so none of its code runs.
  explicit Image(const std::wstring& path)
      : module(LoadLibraryExW(path.c_str(), nullptr,
                              LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Image() {
    if (module) FreeLibrary(module);
  }
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
};

// The resource types, wide (the build does not define UNICODE).
const LPCWSTR TYPE_ICON = MAKEINTRESOURCEW(3);
// 14 and 24 are the system's numbers for an icon group and a manifest; 3, above, is a single icon
// image.
const LPCWSTR TYPE_GROUP_ICON = MAKEINTRESOURCEW(14);
const LPCWSTR TYPE_MANIFEST = MAKEINTRESOURCEW(24);

// A resource's bytes; empty when it is missing.
std::string resource(HMODULE module, LPCWSTR type, LPCWSTR name) {
  // FindResourceW takes the name before the type. A failure to find, load or lock gives an empty
  // string, which the callers' checks then fail on.
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return {};
  return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

#pragma pack(push, 2)
// The icon group as stored in a resource: a 6-byte header whose count gives the number of 14-byte
// entries after it, each naming an icon resource by a 16-bit id. Packing to 2 keeps the DWORD in
// each entry unpadded, as the static_assert holds.
struct GroupHeader {
  WORD reserved, type, count;
};
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)
static_assert(sizeof(GroupHeader) == 6 && sizeof(GroupEntry) == 14, "the group directory's layout");

// PNG stores numbers big-endian. Each byte goes through uint8_t first, so a char above 127 is not
// sign-extended into the upper bits.
std::uint32_t big_endian(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

TEST(Resources, VersionBlockNamesTheProductAndVersion) {
  const struct {
    const wchar_t* key;
    const wchar_t* value;
  } strings[] = {
      {L"CompanyName", L"ostrel"},    {L"FileDescription", L"Ostrel"}, {L"FileVersion", L"0.2.0"},
      {L"ProductName", L"Ostrel"},    {L"ProductVersion", L"0.2.0"},
  };
  for (const Executable& exe : EXECUTABLES) {
    SCOPED_TRACE(exe.name);
    const std::wstring path = path_of(exe);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version block, error " << GetLastError();
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0u << 16 | 2u);  // 0.2
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);                      // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0u << 16 | 2u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));

    // The strings of the first (and only) translation, as Explorer finds them.
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &len));
    ASSERT_GE(len, 4u);
    wchar_t table[32];
    // A translation pairs a language id and a code page. The string table is named by the two as
    // eight hex digits, and each key is appended after it.
    wsprintfW(table, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
    for (const auto& s : strings) {
      SCOPED_TRACE(std::string(s.key, s.key + wcslen(s.key)));
      const std::wstring query = std::wstring(table) + s.key;
      wchar_t* value = nullptr;
      ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &len));
      EXPECT_EQ(std::wstring(value), s.value);
    }
  }
}

TEST(Resources, MainIconGroupHoldsFourSquareImagesInThirtyTwoBitColour) {
  const int sizes[] = {16, 32, 128, 256};
  for (const Executable& exe : EXECUTABLES) {
    SCOPED_TRACE(exe.name);
    Image image(path_of(exe));
    ASSERT_NE(image.module, nullptr) << "error " << GetLastError();

    // The executable's main icon is its first icon group.
    WORD first_group = 0;
    // The callback skips groups named by string and stops at the first one named by number,
    // writing its id through the LONG_PTR. Its FALSE ends the walk, so the call's own result is
    // left unchecked.
    EnumResourceNamesW(
        image.module, TYPE_GROUP_ICON,
        [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
          if (!IS_INTRESOURCE(name)) return TRUE;
          *reinterpret_cast<WORD*>(out) = LOWORD(reinterpret_cast<ULONG_PTR>(name));
          return FALSE;
        },
        reinterpret_cast<LONG_PTR>(&first_group));
    ASSERT_EQ(first_group, 1);

    const std::string group = resource(image.module, TYPE_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), sizeof(GroupHeader));
    GroupHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);  // icons, not cursors
    ASSERT_EQ(header.count, 4);
    // Four 14-byte entries after the 6-byte header make 62 bytes, with nothing after them.
    ASSERT_EQ(group.size(), sizeof(GroupHeader) + 4 * sizeof(GroupEntry));

    for (int i = 0; i < 4; ++i) {
      const int px = sizes[i];
      SCOPED_TRACE(px);
      GroupEntry entry;
      std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
      EXPECT_EQ(entry.width, BYTE(px & 0xFF));  // 256 is written as 0
      EXPECT_EQ(entry.height, BYTE(px & 0xFF));
      EXPECT_EQ(entry.planes, 1);
      EXPECT_EQ(entry.bit_count, 32);

      const std::string bits = resource(image.module, TYPE_ICON, MAKEINTRESOURCEW(entry.id));
      ASSERT_EQ(bits.size(), entry.bytes) << "the directory's byte count is the image's";
      // Each image is a whole PNG file: the 8-byte signature, then the header chunk with its width
      // and height big-endian at bytes 16 and 20, and its colour type at byte 25.
      ASSERT_GE(bits.size(), 24u);
      ASSERT_EQ(bits.compare(0, 8, "\x89PNG\r\n\x1a\n", 8), 0);
      EXPECT_EQ(big_endian(bits, 16), std::uint32_t(px));
      EXPECT_EQ(big_endian(bits, 20), std::uint32_t(px));
      EXPECT_EQ(bits[25], 6) << "colour type RGBA";

      // The system picks this image for this size and turns it into an icon.
      EXPECT_EQ(LookupIconIdFromDirectoryEx(reinterpret_cast<BYTE*>(const_cast<char*>(group.data())),
                                            TRUE, px, px, LR_DEFAULTCOLOR),
                entry.id);
      // TRUE asks for an icon rather than a cursor, and 0x00030000 is the format version the call
      // takes. The icon is made at the entry's own size, so the bitmap checked below comes from
      // this image.
      HICON icon = CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(bits.data())),
                                            DWORD(bits.size()), TRUE, 0x00030000, px, px,
                                            LR_DEFAULTCOLOR);
      ASSERT_NE(icon, nullptr) << "error " << GetLastError();
      ICONINFO info{};
      // GetIconInfo hands back colour and mask bitmaps that the caller owns, hence the
      // DeleteObject calls before the icon is destroyed.
      ASSERT_TRUE(GetIconInfo(icon, &info));
      BITMAP bm{};
      GetObjectW(info.hbmColor, sizeof bm, &bm);
      EXPECT_EQ(bm.bmWidth, px);
      EXPECT_EQ(bm.bmHeight, px);
      if (info.hbmColor) DeleteObject(info.hbmColor);
      if (info.hbmMask) DeleteObject(info.hbmMask);
      DestroyIcon(icon);
    }
  }
}

TEST(Resources, ManifestBringsCommonControlsSix) {
  for (const Executable& exe : EXECUTABLES) {
    SCOPED_TRACE(exe.name);
    // The manifest's bytes are read through a data mapping that this block frees again. The
    // activation context below is built from the file by its path.
    const std::wstring path = path_of(exe);
    {
      Image image(path);
      ASSERT_NE(image.module, nullptr);
      const std::string manifest = resource(image.module, TYPE_MANIFEST, MAKEINTRESOURCEW(1));
      EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
      EXPECT_NE(manifest.find(R"(version="6.0.0.0")"), std::string::npos);
      EXPECT_NE(manifest.find(R"(processorArchitecture="*")"), std::string::npos);
    }
    // Activated as the loader does for the process, the manifest makes
    // comctl32 load from the side-by-side store in version 6 (Wine's copy
    // there reports 5 from DllGetVersion, so the folder tells).
    ACTCTXW ctx{};
    ctx.cbSize = sizeof ctx;
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = path.c_str();
    ctx.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE actctx = CreateActCtxW(&ctx);
    ASSERT_NE(actctx, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    ULONG_PTR cookie = 0;
    ASSERT_TRUE(ActivateActCtx(actctx, &cookie));
    // The library is loaded while the context is active, so the load follows the manifest's
    // dependency. The path is lower-cased because the finds below are case-sensitive.
    HMODULE comctl = LoadLibraryW(L"comctl32.dll");
    ASSERT_NE(comctl, nullptr);
    wchar_t loaded[MAX_PATH] = {};
    GetModuleFileNameW(comctl, loaded, MAX_PATH);
    std::wstring folder = loaded;
    CharLowerW(folder.data());
    EXPECT_NE(folder.find(L"\\winsxs\\"), std::wstring::npos);
    EXPECT_NE(folder.find(L"microsoft.windows.common-controls_6595b64144ccf1df_6.0."), std::wstring::npos)
        << std::string(folder.begin(), folder.end());
    FreeLibrary(comctl);
    DeactivateActCtx(0, cookie);
    ReleaseActCtx(actctx);
  }
}

// The manifest's settings as the loader reads them from the activation
// context it makes of the executable's manifest.
struct ActCtx {
  // INVALID_HANDLE_VALUE is CreateActCtxW's failure value, so only a created context is released.
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit ActCtx(const std::wstring& path) {
    ACTCTXW ctx{};
    ctx.cbSize = sizeof ctx;
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = path.c_str();
    ctx.lpResourceName = MAKEINTRESOURCEW(1);
    handle = CreateActCtxW(&ctx);
  }
  ~ActCtx() {
    if (handle != INVALID_HANDLE_VALUE) ReleaseActCtx(handle);
  }
  ActCtx(const ActCtx&) = delete;
  ActCtx& operator=(const ActCtx&) = delete;

  // A windowsSettings value; empty when it is not declared.
  std::wstring setting(const wchar_t* name_space, const wchar_t* name) const {
    // std::size passes the buffer's 256 wide characters. An undeclared setting or a failed query
    // gives an empty string, which differs from every wanted value.
    wchar_t buf[256] = {};
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, handle, name_space, name, buf, std::size(buf), &written)) return {};
    return buf;
  }
};

TEST(Resources, ManifestDeclaresDpiLongPathsRightsAndSystems) {
  constexpr wchar_t SMI_2005[] = L"http://schemas.microsoft.com/SMI/2005/WindowsSettings";
  constexpr wchar_t SMI_2016[] = L"http://schemas.microsoft.com/SMI/2016/WindowsSettings";
  // Windows 10 and 11 share this supportedOS id.
  constexpr GUID WINDOWS_10 = {0x8e0f7a12, 0xbfb3, 0x4fe8, {0xb9, 0xa5, 0x48, 0xfd, 0x50, 0xa1, 0x5a, 0x9a}};
  for (const Executable& exe : EXECUTABLES) {
    SCOPED_TRACE(exe.name);
    ActCtx ctx(path_of(exe));
    ASSERT_NE(ctx.handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    const struct {
      const wchar_t* name_space;
      const wchar_t* name;
      const wchar_t* want;
    } settings[] = {
        {SMI_2016, L"dpiAwareness", L"PerMonitorV2, PerMonitor"},
        {SMI_2005, L"dpiAware", L"true/pm"},
        {SMI_2016, L"longPathAware", L"true"},
    };
    for (const auto& each : settings) {
      const std::wstring got = ctx.setting(each.name_space, each.name);
      EXPECT_EQ(got, each.want) << std::string(got.begin(), got.end());
    }

    // asInvoker with uiAccess off: the program runs with the rights of whoever starts it.
    ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION run_level{};
    SIZE_T size = 0;
    ASSERT_TRUE(QueryActCtxW(0, ctx.handle, nullptr, RunlevelInformationInActivationContext, &run_level,
                             sizeof run_level, &size))
        << "error " << GetLastError();
    EXPECT_EQ(run_level.RunLevel, ACTCTX_RUN_LEVEL_AS_INVOKER);
    EXPECT_EQ(run_level.UiAccess, 0u);

    // The buffer is aligned for the structure, so ElementCount can be read through a cast while
    // the rest is searched as raw bytes.
    alignas(ACTIVATION_CONTEXT_COMPATIBILITY_INFORMATION) unsigned char buf[512] = {};
    ASSERT_TRUE(QueryActCtxW(0, ctx.handle, nullptr, CompatibilityInformationInActivationContext, buf, sizeof buf,
                             &size))
        << "error " << GetLastError();
    // Newer systems add a field to each element (its maximum version
    // tested), so the elements are not read by the header's layout: the
    // id is looked for among what was returned.
    const auto* compat = reinterpret_cast<const ACTIVATION_CONTEXT_COMPATIBILITY_INFORMATION*>(buf);
    EXPECT_GE(compat->ElementCount, 1u);
    // Only the bytes the query reported are searched, capped at the buffer's size. The GUID's 16
    // bytes in memory order must appear among them.
    const std::string returned(reinterpret_cast<const char*>(buf), std::min<std::size_t>(size, sizeof buf));
    const std::string id(reinterpret_cast<const char*>(&WINDOWS_10), sizeof WINDOWS_10);
    EXPECT_NE(returned.find(id), std::string::npos) << "Windows 10 and 11 among the supported systems";
  }
}

TEST(Resources, SubsystemOfEachExecutable) {
  for (const Executable& exe : EXECUTABLES) {
    SCOPED_TRACE(exe.name);
    Image image(path_of(exe));
    ASSERT_NE(image.module, nullptr);
    // A data-file mapping's handle has flag bits in its low bits.
    const auto* base =
        reinterpret_cast<const BYTE*>(reinterpret_cast<ULONG_PTR>(image.module) & ~ULONG_PTR(3));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    // e_lfanew gives the file offset of the NT headers. Subsystem lies at the same offset in the
    // 32- and 64-bit optional headers.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, exe.subsystem);
  }
}

}  // namespace
