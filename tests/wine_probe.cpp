// A Windows program for checking scripts/wine-run from the outside: it exits
// with the code given as its first argument, provided its second argument
// arrived as the expected UTF-16 text; otherwise it exits with 99.
#include <cwchar>
#include <cwctype>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 99;
  if (std::wcscmp(argv[2], L"\u526A\u8D34\u677F \u00E9") != 0) return 99;
  int code = 0;
  for (const wchar_t* p = argv[1]; *p; ++p) {
    if (!std::iswdigit(*p)) return 99;
    code = code * 10 + (*p - L'0');
  }
  return code;
}
