// The capture above the Windows seam, against the model: what a clipboard
// change becomes, the filters, the sequence number, the program's own paste,
// the wake channel, and the parsers of untrusted clipboard data.
#include "capture.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "capture_fixtures.h"
#include "db.h"
#include "paste.h"
#include "sys/model/control.h"
#include "test_support.h"
#include "util/text.h"

namespace ctl = sys::model::control;
using capturefx::DibKind;
using capturefx::Px;

namespace {

// Returns every piece of the capture module's process-wide state to a blank start: no remembered
// sequence number, no pending ignore flag, no exclusion list, both skip flags off and no
// page-ownership callback. Without it, the filters or callback set by one test would still apply
// in the next.
void reset_capture() {
  // Zero, so the first copy a test makes is not taken as the change already handled by an earlier
  // test.
  capture::LAST_SEQ.store(0);
  capture::IGNORE_NEXT.store(false);
  {
    // The list is cleared under its own mutex, the same lock the window-message test takes on the
    // sender.
    std::lock_guard<std::mutex> lock(capture::EXCLUDED_APPS.mu);
    capture::EXCLUDED_APPS.names.clear();
    // Marks that no list has been applied yet; ApplyFiltersReplacesListAndFlags checks that
    // apply_filters sets it.
    capture::EXCLUDED_APPS.initialised.store(false);
  }
  capture::SKIP_IMAGES.store(false);
  capture::SKIP_FILES.store(false);
  // Removes the callback installed by the window-ownership test, so a browser process is not
  // counted as the program's own in later tests.
  capture::SHOWS_OWN_PAGES.store(nullptr);
}

// The process that shows the program's pages in the window-ownership test.
std::uint32_t PAGE_BROWSER = 0;
// Callback for capture::SHOWS_OWN_PAGES. It compares process ids only, so two processes started
// from the same executable path are still told apart.
bool shows_pages(std::uint32_t pid) { return pid == PAGE_BROWSER; }

// Fixture: each test starts with a fresh model and fresh capture state, and the window held in
// `notepad` in front. Cases that give window 0 fall back to this window.
struct CaptureTest : ::testing::Test {
  sys::Window notepad = 0;
  void SetUp() override {
    // ctl::reset and reset_capture together make each test independent of the order gtest runs
    // them in.
    ctl::reset();
    reset_capture();
    const std::uint32_t pid = ctl::add_process(u"C:\\Windows\\System32\\notepad.exe");
    notepad = ctl::add_window(pid, u"notes.txt - Notepad");
    // The payload tests expect source_app and source_title to come from this foreground window.
    ctl::set_foreground(notepad);
  }
};

// Wraps `body` in a whole document with fragment markers. The payload cases expect the captured
// HTML to be this whole document, markers included, not only the fragment between them.
std::string html_doc(const std::string& body) {
  return "<html><body><!--StartFragment-->" + body + "<!--EndFragment--></body></html>";
}

// Fully opaque colours, so every header variant gives the same RGBA bytes back, including the
// variants whose alpha is ignored.
const Px RED{255, 0, 0, 255}, GREEN{0, 255, 0, 255}, BLUE{0, 0, 255, 255}, WHITE{255, 255, 255, 255};

// One clipboard copy and the payload it should give. An empty kind means capture_once must return
// nothing and the other fields go unchecked. A width of 0 means no image data is expected.
struct PayloadCase {
  const char* name;
  ctl::Copy copy;
  std::string kind;  // "" = no clip
  std::string content;
  std::optional<std::string> html;
  std::optional<std::vector<std::string>> files;
  std::uint32_t width = 0, height = 0;
};

// Covers the order in which formats win: files over text and image, text over image, image over
// HTML without text, and PNG over the bitmap. It also checks that blank or undecodable content
// gives no clip.
TEST_F(CaptureTest, ClipboardContentsBecomeThePayload) {
  // html_format_block adds the "HTML Format" header with offsets. The capture is expected to
  // return only the markup between them.
  const std::string browser_html = ctl::html_format_block(html_doc("<b>Hello</b> world"));
  const std::string upper = ctl::html_format_block("<HTML><BODY><B>Bold</B></BODY></HTML>");
  const std::string dib2x2 = capturefx::make_dib(DibKind::V5Bitfields, 2, 2, {RED, GREEN, BLUE, WHITE});
  const std::string png3x1 = capturefx::make_png(3, 1, {RED, GREEN, BLUE});

  std::vector<PayloadCase> cases;
  cases.push_back({"plain text", {.text = u"hello"}, "text", "hello"});
  cases.push_back({"text is not trimmed", {.text = u"  padded \n"}, "text", "  padded \n"});
  // The u16string is built with an explicit length of 5 so the NUL stays inside it. The capture
  // keeps only "ab".
  cases.push_back({"text ends at the first NUL", {.text = std::u16string(u"ab\0cd", 5)}, "text", "ab"});
  // The lone high surrogate becomes U+FFFD (EF BF BD in UTF-8). The literal is split so that "b",
  // itself a hex digit, is not absorbed into the escape.
  cases.push_back({"unpaired surrogate", {.text = std::u16string(u"a") + char16_t(0xD800) + u"b"},
                   "text", "a\xEF\xBF\xBD" "b"});
  cases.push_back({"non-ASCII text", {.text = u"剪贴板 ✓"}, "text", "剪贴板 ✓"});
  cases.push_back({"text with HTML is rich",
                   {.text = u"Hello world", .html = browser_html},
                   "rich", "Hello world", html_doc("<b>Hello</b> world")});
  // With upper-case tags the whole markup is still returned unchanged, not lower-cased.
  cases.push_back({"upper-case tags: HTML from the first <",
                   {.text = u"Bold", .html = upper},
                   "rich", "Bold", std::string("<HTML><BODY><B>Bold</B></BODY></HTML>")});
  // Without text, content is the HTML with its tags stripped and its entities decoded ("a <b>"),
  // while html keeps the entities as they were.
  cases.push_back({"HTML without text: stripped text",
                   {.html = ctl::html_format_block("<html><b>a</b> &lt;b&gt;</html>")},
                   "rich", "a <b>", std::string("<html><b>a</b> &lt;b&gt;</html>")});
  // Text made only of a space and U+3000 counts as blank, so the stripped HTML ("x & y") becomes
  // the content.
  cases.push_back({"HTML with blank text: stripped text",
                   {.text = u" \u3000", .html = ctl::html_format_block("<p>x &amp; y</p>")},
                   "rich", "x & y", std::string("<p>x &amp; y</p>")});
  // &nbsp; strips to an empty string (see StripTags), so nothing is left to capture.
  cases.push_back({"HTML whose text is only &nbsp;",
                   {.html = ctl::html_format_block("<p>&nbsp;</p>")}, ""});
  // Raw bytes FF FE are not valid UTF-8. The HTML is treated as absent, and with empty text there
  // is no clip.
  cases.push_back({"HTML that is not UTF-8 counts as absent",
                   {.text = u"", .html = std::string("<p>\xff\xfe</p>")}, ""});
  // Text made only of Unicode white space is treated like an empty clipboard.
  cases.push_back({"Unicode white space only (U+3000, U+2028)", {.text = u"\u3000\u2028 \t"}, ""});
  // For files, content is the paths joined by '\n' and file_list holds each path. The text format
  // that came with them is ignored.
  cases.push_back({"files win over text",
                   {.text = u"ignored", .files = std::vector<std::u16string>{u"C:\\a.txt", u"D:\\dir\\b c.png"}},
                   "files", "C:\\a.txt\nD:\\dir\\b c.png", std::nullopt,
                   std::vector<std::string>{"C:\\a.txt", "D:\\dir\\b c.png"}});
  cases.push_back({"files win over an image",
                   {.files = std::vector<std::u16string>{u"C:\\x\\图.png"}, .dib = dib2x2},
                   "files", "C:\\x\\图.png", std::nullopt, std::vector<std::string>{"C:\\x\\图.png"}});
  // An image's content is the label "[图片 WxH]", filled from the decoded width and height.
  cases.push_back({"bitmap without text", {.dib = dib2x2}, "image", "[图片 2x2]", std::nullopt,
                   std::nullopt, 2, 2});
  // Both formats are present, and the 3x1 size proves the PNG was decoded rather than the 2x2
  // bitmap.
  cases.push_back({"PNG preferred to the bitmap", {.dib = dib2x2, .png = png3x1}, "image",
                   "[图片 3x1]", std::nullopt, std::nullopt, 3, 1});
  cases.push_back({"text wins over an image", {.text = u"caption", .dib = dib2x2}, "text", "caption"});
  cases.push_back({"image wins over HTML without text",
                   {.html = ctl::html_format_block("<img src=x>"), .dib = dib2x2},
                   "image", "[图片 2x2]", std::nullopt, std::nullopt, 2, 2});
  // Only the PNG signature and two stray bytes. With no bitmap to fall back on, the expected
  // result is no clip.
  cases.push_back({"damaged PNG and no text: nothing", {.png = std::string("\x89PNG\r\n\x1a\nxx")}, ""});
  cases.push_back({"empty clipboard", {}, ""});

  // Each ctl::copy is a new clipboard change, so each case is read afresh;
  // SequenceNumberDecidesWhatIsNew shows that an unchanged clipboard is not read again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::copy(c.copy);
    auto clip = capture::capture_once();
    if (c.kind.empty()) {
      EXPECT_FALSE(clip.has_value());
      continue;
    }
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->kind, c.kind);
    EXPECT_EQ(clip->content, c.content);
    EXPECT_EQ(clip->html, c.html);
    EXPECT_EQ(clip->file_list, c.files);
    EXPECT_EQ(clip->source_app, "notepad.exe");
    EXPECT_EQ(clip->source_title, "notes.txt - Notepad");
    if (c.width) {
      ASSERT_TRUE(clip->image_data.has_value());
      EXPECT_EQ(clip->image_data->width, c.width);
      EXPECT_EQ(clip->image_data->height, c.height);
      EXPECT_EQ(clip->image_data->rgba.size(), std::size_t(c.width) * c.height * 4);
    } else {
      EXPECT_FALSE(clip->image_data.has_value());
    }
  }
  // After all cases, the only blocks still alive should be the ones the clipboard holds for the
  // last copy's formats.
  EXPECT_EQ(ctl::live_blocks(), ctl::clipboard_formats().size()) << "a read leaked a block";
}

// Whatever the header variant or the order rows are stored in, the decoded RGBA rows must come top
// row first.
TEST_F(CaptureTest, ImageRowsComeTopToBottom) {
  // Top row red green, bottom row blue white, in every header variant and
  // row order.
  const std::vector<Px> px = {RED, GREEN, BLUE, WHITE};
  // The expected bytes are red (255,0,0,255), green, blue, then white: the top row first, then the
  // bottom row.
  const std::vector<std::uint8_t> want = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  struct Case {
    const char* name;
    std::string dib;
  } cases[] = {
      {"24-bit bottom-up", capturefx::make_dib(DibKind::Rgb24, 2, 2, px)},
      {"24-bit top-down", capturefx::make_dib(DibKind::Rgb24, 2, 2, px, true)},
      {"32-bit BI_RGB", capturefx::make_dib(DibKind::Rgb32, 2, 2, px)},
      {"BI_BITFIELDS after a 40-byte header", capturefx::make_dib(DibKind::Bitfields40, 2, 2, px)},
      {"V5 top-down", capturefx::make_dib(DibKind::V5Bitfields, 2, 2, px, true)},
      {"PNG", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty dib selects the PNG case, since a PNG has no header variant or row order to vary.
    if (c.dib.empty()) {
      ctl::copy({.png = capturefx::make_png(2, 2, px)});
    } else {
      ctl::copy({.dib = c.dib});
    }
    auto clip = capture::capture_once();
    // Both the clip and its image data must exist before the bytes are compared.
    ASSERT_TRUE(clip && clip->image_data);
    EXPECT_EQ(clip->image_data->rgba, want);
  }
}

// source_app is the last path component of the front process's image, or "unknown" when that is
// empty or cannot be read. The title is cut to 511 UTF-16 units before conversion.
TEST_F(CaptureTest, SourceProgramAndTitle) {
  struct Case {
    const char* name;
    std::optional<std::u16string> image;  // nullopt: protected process
    std::u16string title;
    std::string app, want_title;
  } cases[] = {
      {"backslash path", u"C:\\Program Files\\Tool\\Tool.EXE", u"Doc", "Tool.EXE", "Doc"},
      {"slash path", u"Z:/tmp/helper/helper.exe", u"", "helper.exe", ""},
      {"mixed separators", u"C:\\a/b\\c.exe", u"t", "c.exe", "t"},
      {"path ending in a separator", u"C:\\odd\\", u"t", "unknown", "t"},
      {"protected process", std::nullopt, u"Secure", "unknown", "Secure"},
      {"title cut at 511 units", u"C:\\x.exe", std::u16string(600, u'w'), "x.exe",
       std::string(511, 'w')},
      {"title with an unpaired surrogate", u"C:\\x.exe", std::u16string(u"a") + char16_t(0xDC00),
       "x.exe", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // add_protected_process(true) gives a process whose image cannot be read. The false used below
    // gives one that cannot be opened at all. Both are expected to report "unknown".
    const std::uint32_t pid = c.image ? ctl::add_process(*c.image) : ctl::add_protected_process(true);
    // Each case puts a new window in front; the copy that follows is credited to it.
    ctl::set_foreground(ctl::add_window(pid, c.title));
    ctl::copy({.text = u"x"});
    auto clip = capture::capture_once();
    ASSERT_TRUE(clip);
    // For "C:\\odd\\" the last component is empty, so the name falls back to "unknown" rather than
    // "".
    EXPECT_EQ(clip->source_app, c.app);
    EXPECT_EQ(clip->source_title, c.want_title);
  }
  // A process that cannot even be opened is "unknown" too.
  ctl::set_foreground(ctl::add_window(ctl::add_protected_process(false), u"t"));
  ctl::copy({.text = u"x"});
  auto clip = capture::capture_once();
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->source_app, "unknown");
}

// Matching compares whole names and folds ASCII case only. There is no path matching, trimming,
// wildcards or Unicode case folding. An empty list excludes nothing, and "unknown" can be listed
// like any other name.
TEST(CaptureFilters, ExcludedAppMatch) {
  const std::vector<std::string> defaults = {"KeePass.exe", "KeePassXC.exe", "1Password.exe",
                                             "Bitwarden.exe"};
  struct Case {
    std::vector<std::string> list;
    std::string name;
    bool excluded;
  } cases[] = {
      {defaults, "KeePass.exe", true},
      {{"keepass.exe"}, "KeePass.exe", true},
      {{"KEEPASS.EXE"}, "keepass.exe", true},
      {defaults, "KeePass.exe.bak", false},
      {{"C:\\Tools\\KeePass.exe"}, "KeePass.exe", false},
      {{"KeePass.exe "}, "KeePass.exe", false},
      {{"*.exe"}, "KeePass.exe", false},
      {{"unknown"}, "UNKNOWN", true},
      {defaults, "unknown", false},
      {{"\xC3\x89" "diteur.exe"}, "\xC3\xA9" "diteur.exe", false},  // É vs é: not ASCII
      {{"\xC3\x89" "diteur.exe"}, "\xC3\x89" "DITEUR.EXE", true},
      {{}, "KeePass.exe", false},
  };
  for (const auto& c : cases) {
    // is_excluded_app takes the list as an argument, so this runs without the fixture or any
    // shared state.
    EXPECT_EQ(capture::is_excluded_app(c.list, c.name), c.excluded) << c.name;
  }
}

// Shows which filters act before the clipboard is opened and which act after. An excluded program
// is refused with no open at all. Skip-files and skip-images need the formats read, so they open
// the clipboard and then drop the clip.
TEST_F(CaptureTest, FiltersDecideBeforeAndAfterReading) {
  const std::uint32_t keepass = ctl::add_process(u"C:\\Program Files\\KeePass\\KeePass.exe");
  const sys::Window vault = ctl::add_window(keepass, u"Database.kdbx - KeePass");
  const std::string dib = capturefx::make_dib(DibKind::Rgb24, 1, 1, {RED});
  struct Case {
    const char* name;
    std::vector<std::string> excluded;
    bool skip_images, skip_files;
    sys::Window window;  // 0 = notepad
    ctl::Copy copy;
    bool captured;
    bool opens_clipboard;
  } cases[] = {
      {"excluded program, clipboard untouched", {"keepass.exe"}, false, false, vault, {.text = u"pw"}, false, false},
      {"other program passes", {"keepass.exe"}, false, false, 0, {.text = u"pw"}, true, true},
      {"skip files: files with text", {}, false, true, 0,
       {.text = u"t", .files = std::vector<std::u16string>{u"C:\\f"}}, false, true},
      {"skip files: text alone passes", {}, false, true, 0, {.text = u"t"}, true, true},
      {"skip images: bitmap", {}, true, false, 0, {.dib = dib}, false, true},
      {"skip images: HTML without text passes", {}, true, false, 0,
       {.html = ctl::html_format_block("<p>hi</p>")}, true, true},
      {"skip images: text with bitmap passes", {}, true, false, 0, {.text = u"t", .dib = dib}, true, true},
      {"empty list excludes nothing", {}, false, false, vault, {.text = u"pw"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case calls apply_filters again, which replaces the previous case's list and both flags.
    capture::apply_filters(c.excluded, c.skip_images, c.skip_files);
    ctl::set_foreground(c.window ? c.window : notepad);
    ctl::copy(c.copy);
    // Comparing the model's count of open attempts before and after shows whether the clipboard
    // was opened at all.
    const auto opens_before = ctl::open_attempts();
    EXPECT_EQ(capture::capture_once().has_value(), c.captured);
    EXPECT_EQ(ctl::open_attempts() != opens_before, c.opens_clipboard);
  }
}

// Marker formats decide privacy. The monitor-exclusion and viewer-ignore markers count by their
// presence alone and are checked with no open. The history and cloud markers carry a DWORD that
// needs one open: 0, or a value too short to read, keeps the copy out, and 1 lets it through.
TEST_F(CaptureTest, CopiesMarkedPrivateAreSkippedBeforeTheirContentIsRead) {
  const std::string dib = capturefx::make_dib(DibKind::Rgb24, 1, 1, {RED});
  // Little-endian DWORD bytes, e.g. dword(1) = 01 00 00 00.
  auto dword = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
  };
  const std::pair<std::u16string, std::string> exclude{u"ExcludeClipboardContentFromMonitorProcessing", ""};
  const std::pair<std::u16string, std::string> no_history{u"CanIncludeInClipboardHistory", dword(0)};
  const std::pair<std::u16string, std::string> history{u"CanIncludeInClipboardHistory", dword(1)};
  // One byte, shorter than a DWORD. The test expects a marker whose value cannot be read to count
  // as private.
  const std::pair<std::u16string, std::string> cut_short{u"CanIncludeInClipboardHistory", "\x01"};
  const std::pair<std::u16string, std::string> viewer_ignore{u"Clipboard Viewer Ignore", ""};
  const std::pair<std::u16string, std::string> local_only{u"CanUploadToCloudClipboard", dword(0)};
  const std::pair<std::u16string, std::string> cloud_ok{u"CanUploadToCloudClipboard", dword(1)};
  // An empty value for the cloud marker, likewise unreadable, and therefore private.
  const std::pair<std::u16string, std::string> cloud_cut{u"CanUploadToCloudClipboard", ""};
  const struct {
    const char* kind;
    ctl::Copy copy;
  } kinds[] = {
      {"text", {.text = u"secret"}},
      {"rich", {.text = u"secret", .html = ctl::html_format_block("<b>secret</b>")}},
      {"image", {.dib = dib}},
      {"files", {.files = std::vector<std::u16string>{u"C:\\vault.kdbx"}}},
  };
  const struct {
    const char* name;
    std::pair<std::u16string, std::string> marker;
    bool captured;
    // An upper bound on opens per case. 99 leaves captured cases unrestricted, while 0 requires
    // the decision before any open.
    std::uint64_t opens;  // clipboard opens before the decision, at most
  } markers[] = {
      {"excluded from monitors (present, even empty)", exclude, false, 0},
      {"kept out of the history (DWORD 0)", no_history, false, 1},
      {"a history marker that cannot be read", cut_short, false, 1},
      {"allowed in the history (DWORD 1)", history, true, 99},
      {"ignored by clipboard viewers (present)", viewer_ignore, false, 0},
      {"not to leave the machine (DWORD 0)", local_only, false, 1},
      {"a cloud marker that cannot be read", cloud_cut, false, 1},
      {"allowed in the cloud (DWORD 1)", cloud_ok, true, 99},
  };
  // Collects the log lines written while it is alive; the check after the loops requires that none
  // were written.
  testsupport::LogLines log;
  for (const auto& k : kinds) {
    for (const auto& m : markers) {
      SCOPED_TRACE(std::string(k.kind) + ": " + m.name);
      ctl::Copy copy = k.copy;
      // The marker is added alongside the formats of the copy's kind; the content itself is
      // unchanged.
      copy.registered.push_back(m.marker);
      ctl::copy(copy);
      const auto opens_before = ctl::open_attempts();
      EXPECT_EQ(capture::capture_once().has_value(), m.captured);
      EXPECT_LE(ctl::open_attempts() - opens_before, m.opens);
      // A later plain copy is captured as usual.
      ctl::copy(k.copy);
      auto plain = capture::capture_once();
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(plain->kind, k.kind);
    }
  }
  EXPECT_TRUE(log.take().empty()) << "nothing of a private copy is logged";
}

// A copy is skipped when the front window belongs to the program's process, or to a process the
// SHOWS_OWN_PAGES callback accepts. It is also skipped when no window is in front. In each skip
// the clipboard is never opened.
TEST_F(CaptureTest, CopiesInTheProgramsOwnWindowsAreSkipped) {
  // The program's pages may be shown by a browser's process (the Windows
  // build's app windows): its windows count as the program's own, another
  // browser's do not.
  PAGE_BROWSER = ctl::add_process(u"C:\\Edge\\msedge.exe");
  // The same executable path as PAGE_BROWSER but a different id; only the id separates the two.
  const std::uint32_t other_browser = ctl::add_process(u"C:\\Edge\\msedge.exe");
  // reset_capture clears this pointer again before the next test.
  capture::SHOWS_OWN_PAGES.store(&shows_pages);
  const struct {
    const char* name;
    sys::Window window;
    bool captured;
  } cases[] = {
      {"a window of the program's own process", ctl::add_window(sys::model::OWN_PID, u"Ostrel"), false},
      {"the browser window showing its page", ctl::add_window(PAGE_BROWSER, u"Ostrel"), false},
      {"a browser window of the user's", ctl::add_window(other_browser, u"News"), true},
      {"no foreground window", 0, false},
      {"another program", notepad, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::set_foreground(c.window);
    ctl::copy({.text = u"copied"});
    const auto opens_before = ctl::open_attempts();
    EXPECT_EQ(capture::capture_once().has_value(), c.captured);
    EXPECT_EQ(ctl::open_attempts() != opens_before, c.captured) << "the clipboard is not read for a skip";
  }
}

// apply_filters marks the list as set and overwrites both skip flags on every call, so a later
// call with an empty list clears an earlier one.
TEST_F(CaptureTest, ApplyFiltersReplacesListAndFlags) {
  capture::apply_filters({"Tool.exe"}, true, false);
  EXPECT_TRUE(capture::EXCLUDED_APPS.initialised.load());
  // apply_filters again replaces the list and rewrites both flags.
  capture::apply_filters({}, false, true);
  // The list from the first call ({"Tool.exe"}) is gone, not merged with the new one.
  EXPECT_TRUE(capture::EXCLUDED_APPS.names.empty());
  EXPECT_FALSE(capture::SKIP_IMAGES.load());
  EXPECT_TRUE(capture::SKIP_FILES.load());
}

// The clipboard sequence number decides whether there is a new change. An unchanged number means
// no open; 0 means unknown and leaves LAST_SEQ alone. A change skipped because no window is in
// front still counts as handled.
TEST_F(CaptureTest, SequenceNumberDecidesWhatIsNew) {
  // Several notifications of one change give one clip.
  ctl::copy({.text = u"once"});
  // The first read of a new change gives a clip.
  EXPECT_TRUE(capture::capture_once());
  const auto opens = ctl::open_attempts();
  // The same change read a second time gives no clip.
  EXPECT_FALSE(capture::capture_once());
  EXPECT_EQ(ctl::open_attempts(), opens) << "an unchanged number reads nothing";

  // Sequence number 0 (unavailable): no clip, LAST_SEQ kept.
  const std::uint32_t last = capture::LAST_SEQ.load();
  // While the override is 0, the sequence number reads as 0, which the capture treats as
  // unavailable.
  ctl::set_sequence_override(0);
  ctl::copy({.text = u"during outage"});
  EXPECT_FALSE(capture::capture_once());
  // LAST_SEQ stays as it was, so the next real number is still compared with the last change
  // actually handled.
  EXPECT_EQ(capture::LAST_SEQ.load(), last);
  ctl::set_sequence_override(std::nullopt);

  // No foreground window: no clip, yet the change counts as handled.
  ctl::set_foreground(0);
  ctl::copy({.text = u"no window"});
  EXPECT_FALSE(capture::capture_once());
  ctl::set_foreground(notepad);
  // Because the skipped change's number was recorded, putting the editor back in front does not
  // cause it to be read.
  EXPECT_FALSE(capture::capture_once());

  // The program's own window: no clip.
  sys::register_window_class(u"OwnTestClass", capture::wnd_proc, 0);
  const sys::Window own = sys::create_message_window(u"OwnTestClass", u"own", 0);
  ASSERT_NE(own, 0u);
  ctl::set_foreground(own);
  ctl::copy({.text = u"copied in our own window"});
  EXPECT_FALSE(capture::capture_once());
  sys::destroy_window(own);
}


// The milliseconds slept from the `from`-th line of the timeline on (the
// model notes every short sleep on the paste timeline, whoever sleeps).
std::int64_t slept_ms(std::size_t from = 0) {
  // Sums the N of every "sleep N" line from index `from` onward. For lines "sleep 10", "open",
  // "sleep 20" and from = 0, the total is 30.
  const std::vector<std::string> lines = ctl::paste_timeline();
  std::int64_t total = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    // rfind with position 0 is a prefix test. substr(6) skips "sleep " before std::stoll parses
    // the number.
    if (lines[i].rfind("sleep ", 0) == 0) total += std::stoll(lines[i].substr(6));
  }
  return total;
}

// When another reader holds the clipboard, a brief hold is waited out. A 500 ms hold, longer than
// one open's retries, is read on a later attempt. A hold that never ends is given up after about a
// second with one warning and no clip. Markers are still applied to the read that eventually
// succeeds.
TEST_F(CaptureTest, ClipboardHeldByAnotherReader) {
  // Only the low byte is set. That is enough for the values 0 and 1 used here.
  auto dword = [](std::uint32_t v) { return std::string{char(v), 0, 0, 0}; };
  const ctl::Copy text{.text = u"busy"};
  const ctl::Copy image{.dib = capturefx::make_dib(DibKind::Rgb24, 1, 1, {RED})};
  ctl::Copy allowed = text;
  allowed.registered.push_back({u"CanIncludeInClipboardHistory", dword(1)});
  ctl::Copy kept_back = text;
  kept_back.registered.push_back({u"CanIncludeInClipboardHistory", dword(0)});
  const struct {
    const char* name;
    ctl::Copy copy;
    std::int64_t held_ms;  // -1: until the test lets go
    bool captured;
  } cases[] = {
      {"text, held 5 ms", text, 5, true},
      {"text, held 50 ms", text, 50, true},
      {"text, held 500 ms: read again", text, 500, true},
      {"image, held 50 ms", image, 50, true},
      {"image, held 500 ms", image, 500, true},
      {"allowed in the history, held 50 ms", allowed, 50, true},
      {"allowed in the history, held 500 ms", allowed, 500, true},
      {"text, held throughout", text, -1, false},
      {"kept out of the history, held 500 ms", kept_back, 500, false},
      {"allowed in the history, held throughout: private", allowed, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogLines log;
    ctl::copy(c.copy);
    // Recording puts every short sleep on the timeline. `mark` is taken next so slept_ms counts
    // only this case's sleeps.
    ctl::record_paste_timeline(true);
    const std::size_t mark = ctl::paste_timeline().size();
    if (c.held_ms < 0) {
      ctl::hold_clipboard(true);
    } else {
      ctl::hold_clipboard_for_ms(c.held_ms);
    }
    auto clip = capture::capture_once();
    // Both kinds of hold are released, so the open check below and the next case start with a free
    // clipboard.
    ctl::hold_clipboard(false);
    ctl::hold_clipboard_for_ms(0);
    EXPECT_EQ(clip.has_value(), c.captured);
    if (clip && c.copy.text) {
      EXPECT_EQ(clip->content, "busy");
    }
    if (clip && c.copy.dib) {
      EXPECT_EQ(clip->kind, "image");
    }
    const std::vector<std::string> lines = log.take();
    const bool given_up = c.held_ms < 0;
    // Exactly one log line when the capture gives up, and none when a retry succeeds.
    EXPECT_EQ(lines.size(), given_up ? 1u : 0u);
    if (given_up && !lines.empty()) {
      EXPECT_NE(lines[0].find(" WARN ostrel_lib::capture: "), std::string::npos) << lines[0];
      // About a second of waiting in all before the change is given up.
      EXPECT_GE(slept_ms(mark), 800);
      EXPECT_LE(slept_ms(mark), 1500);
    }
    // The clipboard is never left open.
    EXPECT_TRUE(sys::open_clipboard(0));
    EXPECT_TRUE(sys::close_clipboard());
  }
}

// A single open_clipboard_retrying call against a clipboard held throughout. At least five
// attempts, non-decreasing sleeps, and 60 to 200 ms slept in all.
TEST_F(CaptureTest, OneReadSpansAboutATenthOfASecond) {
  // The attempts of one open wait longer each time, about 100 ms in all.
  ctl::copy({.text = u"x"});
  ctl::record_paste_timeline(true);
  ctl::hold_clipboard(true);
  EXPECT_FALSE(capture::open_clipboard_retrying());
  ctl::hold_clipboard(false);
  const std::vector<std::string> sleeps = ctl::paste_timeline();
  EXPECT_GE(sleeps.size(), 5u);
  EXPECT_GE(slept_ms(), 60);
  EXPECT_LE(slept_ms(), 200);
  // Each timeline line is treated as "sleep N". Recording started just before this single call, so
  // the timeline holds only its sleeps.
  for (std::size_t i = 1; i < sleeps.size(); ++i) {
    EXPECT_GE(std::stoll(sleeps[i].substr(6)), std::stoll(sleeps[i - 1].substr(6)));
  }
}

// before_open runs the replacement copy just before the first open. The capture must then notice
// that the clipboard no longer holds the change it checked, and give nothing for it. The
// replacement is read on its own call and keeps its own markers.
TEST_F(CaptureTest, AChangeReplacedBeforeItsReadIsNotStored) {
  // Another program copies after the checks of the program in front were
  // made for the first change, right before the open: what it copied
  // belongs to its own change (its own wake-up), never to this one.
  const ctl::Copy replacement_private{.text = u"secret",
                                      .registered = {{u"ExcludeClipboardContentFromMonitorProcessing", ""}}};
  const ctl::Copy replacement_plain{.text = u"newer"};
  const ctl::Copy rich{.text = u"older", .html = ctl::html_format_block("<b>older</b>")};
  const ctl::Copy html_only{.html = ctl::html_format_block("<b>older</b>")};
  auto dword1 = std::string{1, 0, 0, 0};
  ctl::Copy marked = rich;
  marked.registered.push_back({u"CanIncludeInClipboardHistory", dword1});
  const struct {
    const char* name;
    ctl::Copy first;
    const ctl::Copy* replacement;
    std::optional<std::string> next;  // what the replacement's own read gives
  } cases[] = {
      {"a rich copy, by a plain one", rich, &replacement_plain, "newer"},
      {"an HTML-only copy, by a plain one", html_only, &replacement_plain, "newer"},
      {"a marked copy, by a private one", marked, &replacement_private, std::nullopt},
      {"a rich copy, by a private one", rich, &replacement_private, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::copy(c.first);
    const ctl::Copy replacement = *c.replacement;
    // The replacement is captured by value because the hook may run after this loop iteration's
    // references change.
    ctl::before_open(1, [replacement] { ctl::copy(replacement); });
    EXPECT_FALSE(capture::capture_once().has_value());
    // Clears the hook so that the replacement's own read is not disturbed.
    ctl::before_open(0, nullptr);
    auto next = capture::capture_once();
    // A private replacement gives no clip on its own read either, so `next` is expected to be
    // empty exactly when c.next is.
    ASSERT_EQ(next.has_value(), c.next.has_value());
    if (next) {
      EXPECT_EQ(next->content, *c.next);
    }
  }
}

// Every case, including marker checks, private copies and an empty clipboard, costs exactly one
// attempt and one successful open. The history marker is therefore read in the same open as the
// content.
TEST_F(CaptureTest, AChangeIsReadInOneOpen) {
  const std::string dib = capturefx::make_dib(DibKind::Rgb24, 1, 1, {RED});
  const std::string png = capturefx::make_png(1, 1, {RED});
  const std::pair<std::u16string, std::string> history{u"CanIncludeInClipboardHistory", std::string{1, 0, 0, 0}};
  const std::pair<std::u16string, std::string> no_history{u"CanIncludeInClipboardHistory", std::string(4, '\0')};
  const struct {
    const char* name;
    ctl::Copy copy;
    std::string kind;  // "" = no clip
  } cases[] = {
      {"text", {.text = u"t"}, "text"},
      {"text with HTML", {.text = u"t", .html = ctl::html_format_block("<b>t</b>")}, "rich"},
      {"HTML alone", {.html = ctl::html_format_block("<b>t</b>")}, "rich"},
      {"files and text", {.text = u"t", .files = std::vector<std::u16string>{u"C:\\f"}}, "files"},
      {"a bitmap", {.dib = dib}, "image"},
      {"a PNG and a bitmap", {.dib = dib, .png = png}, "image"},
      {"HTML and a bitmap", {.html = ctl::html_format_block("<img>"), .dib = dib}, "image"},
      {"allowed in the history", {.text = u"t", .registered = {history}}, "text"},
      {"kept out of the history", {.text = u"t", .registered = {no_history}}, ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::copy(c.copy);
    const auto attempts = ctl::open_attempts();
    const auto opens = ctl::successful_opens();
    auto clip = capture::capture_once();
    EXPECT_EQ(clip ? clip->kind : "", c.kind);
    // Exactly one attempt, with nothing held, means no retry and no second open for the marker.
    EXPECT_EQ(ctl::open_attempts() - attempts, 1u);
    EXPECT_EQ(ctl::successful_opens() - opens, 1u);
  }
}

// before_get_data starts another program's copy on a thread just before the named format is read.
// wait_for_waiting_copies confirms that copy is blocked. The read finishes with the first change
// whole, and the second arrives as its own change.
TEST_F(CaptureTest, ACopyDuringAReadWaitsForItsEnd) {
  // Another program copies between two steps of a read: it waits until the
  // reader closes the clipboard, so the read holds the first change whole
  // and the second comes as a change of its own.
  const std::uint32_t html = sys::register_clipboard_format(u"HTML Format");
  const std::uint32_t history = sys::register_clipboard_format(u"CanIncludeInClipboardHistory");
  const std::string dib = capturefx::make_dib(DibKind::Rgb24, 2, 1, {RED, BLUE});
  const ctl::Copy rich{.text = u"older", .html = ctl::html_format_block("<b>older</b>"),
                       .registered = {{u"CanIncludeInClipboardHistory", std::string{1, 0, 0, 0}}}};
  const ctl::Copy image{.html = ctl::html_format_block("<img>"), .dib = dib};
  const struct {
    const char* name;
    ctl::Copy first;
    std::uint32_t before;  // the format whose read the other copy comes before
    std::string content;
  } cases[] = {
      {"before the history marker", rich, history, "older"},
      {"before the text", rich, sys::CF_UNICODETEXT, "older"},
      {"before the file list", rich, sys::CF_HDROP, "older"},
      {"before the HTML", rich, html, "older"},
      {"before the bitmap", image, sys::CF_DIBV5, "[图片 2x1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::copy(c.first);
    std::thread other;
    bool waited = false;
    ctl::before_get_data(c.before, [&] {
      // The thread's copy can complete only after the capture closes the clipboard. It is joined
      // after capture_once returns.
      other = std::thread([] { ctl::copy_text(u"newer"); });
      // True once one copy is blocked waiting for the clipboard, or false when the deadline passes
      // first.
      waited = ctl::wait_for_waiting_copies(1, testsupport::deadline());
    });
    auto clip = capture::capture_once();
    ctl::before_get_data(c.before, nullptr);
    ASSERT_TRUE(other.joinable()) << "the read never came to that format";
    other.join();
    EXPECT_TRUE(waited);
    ASSERT_TRUE(clip.has_value());
    EXPECT_EQ(clip->content, c.content);
    // The image case has HTML but no text, so it is an image with no html. Every other case is
    // rich and keeps "<b>older</b>".
    EXPECT_EQ(clip->html, c.first.text ? std::optional<std::string>("<b>older</b>") : std::nullopt);
    auto next = capture::capture_once();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->content, "newer");
  }
}

// When the program's own window is in front, the clipboard owner's window takes its place for the
// source and the filters. When another program is in front, an excluded or own owner still causes
// a skip. An owner with an empty title reports an empty title.
TEST_F(CaptureTest, TheClipboardsOwnerIsCheckedLikeTheWindowInFront) {
  // A password manager copies from its tray icon while the editor is in
  // front; the program's own paste writes while the target is in front; a
  // script copies in the back while the history is shown.
  const std::uint32_t keepass = ctl::add_process(u"C:\\Program Files\\KeePass\\KeePass.exe");
  const sys::Window tray = ctl::add_window(keepass, u"KeePass");
  const std::uint32_t helper = ctl::add_process(u"C:\\Tools\\helper.exe");
  const sys::Window own = ctl::add_window(sys::model::OWN_PID, u"Ostrel");
  const sys::Window own_owner = ctl::add_window(sys::model::OWN_PID, u"");
  const sys::Window script = ctl::add_window(helper, u"helper");
  const sys::Window notepad_owner = ctl::add_window(ctl::add_process(u"C:\\Windows\\notepad.exe"), u"");
  const struct {
    const char* name;
    sys::Window front;  // 0 = notepad
    sys::Window owner;
    std::string app;  // "" = no clip
    std::string title;
  } cases[] = {
      {"an excluded program's window", 0, tray, "", ""},
      {"a window of the program's own", 0, own_owner, "", ""},
      {"another program's window", 0, script, "notepad.exe", "notes.txt - Notepad"},
      {"no owner", 0, 0, "notepad.exe", "notes.txt - Notepad"},
      {"the program in front, another program's window", own, script, "helper.exe", "helper"},
      {"the program in front, another process of the one in front", own, notepad_owner, "notepad.exe", ""},
      {"the program in front, an excluded program's window", own, tray, "", ""},
      {"the program in front, a window of its own", own, own_owner, "", ""},
      {"the program in front, no owner", own, 0, "", ""},
  };
  capture::apply_filters({"keepass.exe"}, false, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctl::set_foreground(c.front ? c.front : notepad);
    ctl::copy({.text = u"pw", .owner = c.owner});
    // Confirms the model set the owner as asked, so a failure below concerns the capture, not the
    // setup.
    ASSERT_EQ(ctl::clipboard_owner(), c.owner);
    const auto opens_before = ctl::open_attempts();
    auto clip = capture::capture_once();
    EXPECT_EQ(clip ? clip->source_app : "", c.app);
    // Every skip, whether for the owner, the exclusion or no owner, must happen before any open.
    EXPECT_EQ(ctl::open_attempts() != opens_before, clip.has_value()) << "the clipboard is not read for a skip";
    if (clip) {
      EXPECT_EQ(clip->source_title, c.title);
    }
  }
}

// An excluded program, whether in front or as the clipboard's owner, causes no open and no format
// or marker lookups, whatever markers the copy carries.
TEST_F(CaptureTest, AnExcludedProgramsCopyIsNeverOpened) {
  // Whatever it carries, nothing of it is looked at: neither the markers a
  // copy is kept back by, nor those that need the clipboard open.
  const std::uint32_t keepass = ctl::add_process(u"C:\\Program Files\\KeePass\\KeePass.exe");
  const sys::Window vault = ctl::add_window(keepass, u"Database.kdbx - KeePass");
  const sys::Window own = ctl::add_window(sys::model::OWN_PID, u"Ostrel");
  const std::string one{1, 0, 0, 0};
  const struct {
    const char* name;
    sys::Window front, owner;
  } ways[] = {
      {"in front", vault, 0},
      {"in front, owning the clipboard", vault, vault},
      {"owning the clipboard behind another program", notepad, vault},
      {"owning the clipboard behind the program's window", own, vault},
  };
  const struct {
    const char* name;
    std::vector<std::pair<std::u16string, std::string>> registered;
  } marks[] = {
      {"no marker", {}},
      {"excluded from monitors", {{u"ExcludeClipboardContentFromMonitorProcessing", ""}}},
      {"allowed in the history", {{u"CanIncludeInClipboardHistory", one}}},
      {"allowed in the cloud", {{u"CanUploadToCloudClipboard", one}}},
      {"kept out of the history", {{u"CanIncludeInClipboardHistory", std::string(4, '\0')}}},
  };
  // The list is spelled with different case from the process name; matching folds ASCII case, as
  // ExcludedAppMatch shows.
  capture::apply_filters({"KeePass.exe"}, false, false);
  for (const auto& w : ways) {
    for (const auto& m : marks) {
      SCOPED_TRACE(std::string(w.name) + ", " + m.name);
      ctl::set_foreground(w.front);
      ctl::copy({.text = u"secret", .registered = m.registered, .owner = w.owner});
      const auto attempts = ctl::open_attempts();
      const auto queries = ctl::clipboard_queries();
      EXPECT_FALSE(capture::capture_once().has_value());
      // open_attempts counts opens, while clipboard_queries counts lookups that need no open; both
      // must stay unchanged.
      EXPECT_EQ(ctl::open_attempts(), attempts) << "opened";
      EXPECT_EQ(ctl::clipboard_queries(), queries) << "looked at";
    }
  }
}

// IGNORE_NEXT is taken by another program's copy. The program's own paste, written afterwards,
// must still give no clip. Across both wake-ups the reader sends nothing.
TEST_F(CaptureTest, ThePastesChangeIsSkippedAfterTheFlagWasUsedUp) {
  // The paste sets the flag, another program's change takes it, then the
  // paste writes: its change is still the program's own.
  auto [wake_tx, wake_rx] = util::make_channel<capture::Wake>(capture::WAKE_CAPACITY);
  auto [clip_tx, clip_rx] = util::make_channel<capture::ClipPayload>();
  std::thread reader(capture::reader_loop, std::move(wake_rx), std::move(clip_tx));
  capture::IGNORE_NEXT.store(true);
  ctl::copy_text(u"another program's copy");
  wake_tx.try_send({});
  const auto deadline = std::chrono::steady_clock::now() + testsupport::deadline();
  // Polls until the reader has consumed the flag, bounded by the test deadline.
  while (capture::IGNORE_NEXT.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(capture::IGNORE_NEXT.load());
  ASSERT_TRUE(paste::write_text_clipboard("pasted clip").ok());
  wake_tx.try_send({});
  // Closing the wake channel lets the reader take both queued wake-ups and then return, so join
  // does not hang.
  wake_tx.reset();  // the reader handles both wake-ups, then ends
  reader.join();
  const std::optional<capture::ClipPayload> clip = clip_rx.recv();
  EXPECT_FALSE(clip.has_value()) << clip->content;
}

// "HTML Format" data as a browser writes it: the header with its offsets,
// then `html`, then `tail` (after EndHTML); `end_shift` moves EndHTML.
std::string html_block(const std::string& html, const std::string& tail, long end_shift = 0) {
  const std::string fmt = "Version:0.9\r\nStartHTML:%010ld\r\nEndHTML:%010ld\r\nStartFragment:%010ld\r\nEndFragment:%010ld\r\n";
  const long header = 105;
  const long end = header + long(html.size());
  char buf[160];
  // Only EndHTML is shifted; both fragment offsets stay on the real markup.
  std::snprintf(buf, sizeof buf, fmt.c_str(), header, end + end_shift, header, end);
  return std::string(buf) + html + tail;
}

// The offsets of a block written back hold what the block holds.
void expect_block_matches(const std::string& block, const std::string& html) {
  auto value = [&](const std::string& key) {
    const std::size_t at = block.find(key + ":");
    return at == std::string::npos ? -1 : std::stol(block.substr(at + key.size() + 1, 10));
  };
  const long start = value("StartHTML"), end = value("EndHTML");
  ASSERT_GE(start, 0);
  ASSERT_LE(start, end);
  // A block written back must end at EndHTML followed by exactly one NUL.
  ASSERT_EQ(std::size_t(end) + 1, block.size()) << "one NUL after EndHTML, nothing more";
  EXPECT_EQ(block.substr(std::size_t(start), std::size_t(end - start)), html);
  EXPECT_EQ(block.back(), '\0');
  EXPECT_LE(value("EndFragment"), end);
  EXPECT_GE(value("StartFragment"), start);
}

// For each block shape, with and without text, the extracted HTML must equal the expected markup.
// Written back by paste and copied again, it must still be a valid block holding the same HTML.
TEST_F(CaptureTest, HtmlEndsWhereItsBlockSaysAndRoundTripsUnchanged) {
  const std::string doc = html_doc("<b>Bold</b> move");
  const std::string nul(1, '\0');
  const struct {
    const char* name;
    std::string block;
    std::string html;
  } cases[] = {
      {"offsets valid, a NUL after EndHTML (Chromium, Wine)", html_block(doc, nul), doc},
      {"offsets valid, bytes after EndHTML", html_block(doc, "\r\n<p>stray</p>junk" + nul), doc},
      {"offsets valid, nothing after", html_block(doc, ""), doc},
      {"EndHTML past the data: cut at the NUL", html_block(doc, nul + nul, 400), doc},
      {"EndHTML before StartHTML: cut at the NUL", html_block(doc, nul, -100), doc},
      {"no offsets, trailing NULs", "Version:0.9\r\n" + doc + "\r\n" + nul + nul, doc + "\r\n"},
      {"no offsets, no NUL: to the end", "Version:0.9\r\n" + doc + "\r\n", doc + "\r\n"},
      {"a NUL before EndHTML", html_block(doc + nul + "<i>x</i>", ""), doc},
      {"upper-case tags, a NUL after EndHTML", html_block("<HTML><B>Bold</B> move</HTML>", nul),
       "<HTML><B>Bold</B> move</HTML>"},
      {"<html only after EndHTML: from the first <", html_block("<p>Bold move</p>", "<html>late</html>"),
       "<p>Bold move</p>"},
  };
  // The outer loop runs every case both as text plus HTML and as HTML alone. Both must give a rich
  // clip with content "Bold move".
  for (const bool with_text : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_text ? ", with text" : ", HTML only"));
      ctl::Copy copy{.html = c.block};
      if (with_text) copy.text = u"Bold move";
      ctl::copy(copy);
      auto clip = capture::capture_once();
      ASSERT_TRUE(clip.has_value());
      EXPECT_EQ(clip->kind, "rich");
      EXPECT_EQ(clip->html, c.html);
      EXPECT_EQ(clip->content, "Bold move");
      // Stray NULs from the block must never reach the content.
      EXPECT_EQ(clip->content.find('\0'), std::string::npos);

      // Written back, and copied again from there by another program: the
      // same HTML, however many round trips.
      db::ClipDetail detail;
      detail.clip_type = clip->kind;
      detail.text = clip->content;
      detail.html = clip->html;
      // The detail is built from the clip only, as a stored clip would be, before it is written
      // back.
      ASSERT_TRUE(paste::copy_detail_to_clipboard(detail).ok());
      const auto written = ctl::clipboard_bytes(u"HTML Format");
      ASSERT_TRUE(written.has_value());
      expect_block_matches(*written, c.html);
      // Copying the written block again as another program would checks that the round trip
      // changes nothing.
      ctl::copy({.html = *written});
      auto again = capture::capture_once();
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->html, c.html);
    }
  }
  // A clip stored before HTML was cut at its end still holds the NUL: its
  // block holds the HTML before it.
  expect_block_matches(paste::html_format_block(doc + nul), doc);
}

// IGNORE_NEXT is a single flag, not a counter. Two pastes before the reader runs skip only one
// wake-up, and the clipboard by then holds the second paste, so that is what is read.
TEST_F(CaptureTest, IgnoreNextSkipsOneWakeUp) {
  auto [wake_tx, wake_rx] = util::make_channel<capture::Wake>(capture::WAKE_CAPACITY);
  auto [clip_tx, clip_rx] = util::make_channel<capture::ClipPayload>();

  // Two pastes before the reader takes their wake-ups: one flag, so only
  // the first wake-up is skipped and the second paste's content is read.
  capture::IGNORE_NEXT.store(true);
  ctl::copy({.text = u"first paste"});
  wake_tx.try_send({});
  capture::IGNORE_NEXT.store(true);
  ctl::copy({.text = u"second paste"});
  wake_tx.try_send({});
  // The reader starts only once both wake-ups are queued, so the order in which it sees them is
  // fixed.
  std::thread reader(capture::reader_loop, std::move(wake_rx), std::move(clip_tx));
  std::optional<capture::ClipPayload> clip;
  ASSERT_EQ(clip_rx.recv_for(testsupport::deadline(), clip), util::RecvStatus::Received);
  EXPECT_EQ(clip->content, "second paste");

  // A flag still set when a genuine copy arrives skips that copy, whatever
  // set it (the paste routine clears it again when its write fails); the
  // copy after it is captured.
  capture::IGNORE_NEXT.store(true);
  ctl::copy({.text = u"genuine copy"});
  wake_tx.try_send({});
  // Waits up to about ten seconds, in 1 ms steps, for the reader to consume the flag on the
  // genuine copy.
  for (int i = 0; i < 10000 && capture::IGNORE_NEXT.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(capture::IGNORE_NEXT.load());
  ctl::copy({.text = u"next copy"});
  wake_tx.try_send({});
  ASSERT_EQ(clip_rx.recv_for(testsupport::deadline(), clip), util::RecvStatus::Received);
  EXPECT_EQ(clip->content, "next copy");

  wake_tx.reset();  // the loop ends once the wake channel is closed
  reader.join();
  // The reader has ended and both clips already sent were received, so the channel is empty and
  // closed.
  EXPECT_FALSE(clip_rx.recv().has_value()) << "the skipped changes gave no clip";
}

// Dropping the clip receiver must end the reader once it has a clip to send, even though wake-ups
// could still arrive.
TEST_F(CaptureTest, ReaderEndsWhenTheWriterIsGone) {
  auto [wake_tx, wake_rx] = util::make_channel<capture::Wake>(capture::WAKE_CAPACITY);
  auto [clip_tx, clip_rx] = util::make_channel<capture::ClipPayload>();
  std::thread reader(capture::reader_loop, std::move(wake_rx), std::move(clip_tx));
  clip_rx.reset();
  ctl::copy({.text = u"nobody takes this"});
  wake_tx.try_send({});
  reader.join();  // returns although the wake channel is still open
  SUCCEED();
}

// wnd_proc forwards clipboard updates through SIGNAL_TX with a non-blocking send. 100 updates
// leave at most WAKE_CAPACITY (64) queued, and the rest are dropped.
TEST_F(CaptureTest, WakeChannelHoldsSixtyFour) {
  auto [wake_tx, wake_rx] = util::make_channel<capture::Wake>(capture::WAKE_CAPACITY);
  {
    std::lock_guard<std::mutex> lock(capture::SIGNAL_TX.mu);
    capture::SIGNAL_TX.tx = wake_tx;
  }
  for (int i = 0; i < 100; ++i) capture::wnd_proc(1, sys::WM_CLIPBOARDUPDATE, 0, 0);
  // 64 of the 100 wake-ups are queued; the other 36 were dropped rather than blocking the message
  // handler.
  EXPECT_EQ(wake_rx.pending(), 64u);
  // Other messages wake nothing; a busy slot drops the wake-up.
  while (wake_rx.pending()) wake_rx.recv();
  // WM_DESTROY must queue nothing.
  capture::wnd_proc(1, sys::WM_DESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> lock(capture::SIGNAL_TX.mu);
    // The test holds SIGNAL_TX.mu while another thread delivers an update and is joined. wnd_proc
    // must return without waiting for the lock and without sending.
    std::thread([] { capture::wnd_proc(1, sys::WM_CLIPBOARDUPDATE, 0, 0); }).join();
    // With the sender cleared, later updates have nowhere to go.
    capture::SIGNAL_TX.tx.reset();
  }
  EXPECT_EQ(wake_rx.pending(), 0u);
  capture::wnd_proc(1, sys::WM_CLIPBOARDUPDATE, 0, 0);  // no sender held: dropped
  EXPECT_EQ(wake_rx.pending(), 0u);
}

// Tags are removed without adding a space. &lt;, &gt;, &amp;, &quot;, &#39; and &nbsp; are each
// decoded once, and other entities are kept. Runs of Unicode White_Space collapse to one space and
// are trimmed from both ends.
TEST(CaptureText, StripTags) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<b>a</b> &lt;b&gt;", "a <b>"},
      {"<p>&nbsp;</p>", ""},
      {"&amp;lt;", "&lt;"},  // each entity decoded once, in order
      {"&lt;i&gt;not a tag&lt;/i&gt;", "<i>not a tag</i>"},
      {"a > b", "a b"},  // a stray '>' is dropped
      {"x<unterminated", "x"},
      {"<style>p{}</style>text", "p{}text"},
      {"&quot;q&quot; &#39;s&#39; &copy;", "\"q\" 's' &copy;"},
      {"  lead\n\n\tinner   trail  ", "lead inner trail"},
      {"a\xE3\x80\x80" "b\xC2\xA0" "c\xE2\x80\xA8" "d", "a b c d"},  // U+3000, U+00A0, U+2028
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},  // U+200B is not White_Space
      {"中<br>文", "中文"},
  };
  // strip_tags is a pure function, so it runs without the fixture.
  for (const auto& c : cases) EXPECT_EQ(capture::strip_tags(c.html), c.text) << c.html;
}

// Valid offsets bound the HTML by EndHTML. The start is the first "<html" in any case, otherwise
// the first '<', otherwise the whole data, and the result is cut at the first NUL. With
// "StartHTML:0\r\nEndHTML:39\r\n" (25 bytes) plus "<html>a</html>" (14), 39 ends before "tail".
// EndHTML 32 falls inside é, so the cut backs off to "<html>".
TEST(CaptureText, ExtractHtml) {
  struct Case {
    std::string data, html;
  } cases[] = {
      {"Version:0.9\r\nStartHTML:1\r\n<html><b>x</b></html>", "<html><b>x</b></html>"},
      {"<!DOCTYPE html><html>y</html>", "<html>y</html>"},
      {"Version:0.9\r\n<HTML>up</HTML>", "<HTML>up</HTML>"},
      {"no markup at all", "no markup at all"},
      {"<p>a</p><html>late</html>", "<html>late</html>"},
      {std::string("<html>a</html>\0<html>b", 22), "<html>a</html>"},
      {"StartHTML:10\r\nEndHTML:x\r\n<html>a</html>", "<html>a</html>"},
      {"StartHTML:-1\r\nEndHTML:-1\r\n<html>a</html>", "<html>a</html>"},
      {"StartHTML:0\r\nEndHTML:39\r\n<html>a</html>tail", "<html>a</html>"},
      {"StartHTML:0\r\nEndHTML:99\r\n<html>a</html>tail", "<html>a</html>tail"},
      {"StartHTML:0\r\nEndHTML:5\r\n<html>a</html>", "<html>a</html>"},  // an end before the markup
      {"StartHTML:0\r\nEndHTML:32\r\n<html>\xC3\xA9</html>", "<html>"},  // an end inside a character
  };
  // extract_html is a pure function, so it runs without the fixture.
  for (const auto& c : cases) EXPECT_EQ(capture::extract_html(c.data), c.html);
}

// The block is a 20-byte DROPFILES header whose first DWORD is the offset of the list. Wide and
// ANSI paths both become UTF-8. A list cut short keeps what was read, a header alone gives an
// empty list, and an offset outside the list area gives nullopt.
TEST(CaptureParsers, FileListBlocks) {
  using V = std::vector<std::string>;
  std::string wide = ctl::hdrop_block({u"C:\\a.txt", u"D:\\文件\\b.png"});
  std::string ansi = ctl::hdrop_block({u"C:\\caf\u00e9.txt"}, false);
  // Removing 4 bytes drops the last path's terminator and the list's final one; the second path is
  // still expected.
  std::string unterminated = wide.substr(0, wide.size() - 4);  // last NUL pair cut
  std::string odd_offset = wide;
  odd_offset[0] = char(200);  // points past the end
  struct Case {
    const char* name;
    std::string block;
    std::optional<V> paths;
  } cases[] = {
      {"wide", wide, V{"C:\\a.txt", "D:\\文件\\b.png"}},
      {"ANSI", ansi, V{"C:\\caf\xC3\xA9.txt"}},
      {"no paths", ctl::hdrop_block({}), V{}},
      {"list cut short keeps what it has", unterminated, V{"C:\\a.txt", "D:\\文件\\b.png"}},
      {"header only", wide.substr(0, 20), V{}},
      {"shorter than the header", wide.substr(0, 19), std::nullopt},
      {"offset past the end", odd_offset, std::nullopt},
      {"offset inside the header", std::string("\x04\0\0\0", 4) + wide.substr(4), std::nullopt},
      {"odd byte count", wide + "x", V{"C:\\a.txt", "D:\\文件\\b.png"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the paths and the choice between an empty list and nullopt must match.
    EXPECT_EQ(capture::parse_file_list(c.block), c.paths);
  }
}

// Each case spoils one field of a valid 4x4 32-bit block through its little-endian
// BITMAPINFOHEADER offset: 0 size, 4 width, 8 height, 14 bit count, 16 compression, 32 colours
// used. parse_dib must refuse every one.
TEST(CaptureParsers, BitmapsThatDoNotFitAreRefused) {
  const std::string good = capturefx::make_dib(DibKind::Rgb32, 4, 4, capturefx::solid(16, RED));
  // Writes a 32-bit value little-endian at `at` in a copy of the good block.
  auto with32 = [&](std::size_t at, std::uint32_t v) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
    return b;
  };
  // Writes a 16-bit value at `at`, for the bit-count field.
  auto with16 = [&](std::size_t at, std::uint16_t v) {
    std::string b = good;
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
    return b;
  };
  struct Case {
    const char* name;
    std::string block;
  } cases[] = {
      {"empty", ""},
      {"truncated header", good.substr(0, 39)},
      {"header size past the block", with32(0, 4000)},
      {"header size below 40", with32(0, 12)},
      {"zero width", with32(4, 0)},
      {"negative width", with32(4, 0xFFFFFFFF)},
      {"zero height", with32(8, 0)},
      {"INT_MIN height", with32(8, 0x80000000)},
      {"absurd dimensions, small data", with32(8, 0x7FFFFFFF)},
      {"width times height overflows 32 bits", with32(4, 0x10000)},
      {"one row too many", with32(8, 5)},
      {"16 bits per pixel", with16(14, 16)},
      {"8 bits with a palette", with16(14, 8)},
      {"RLE compression", with32(16, 1)},
      {"huge colour table", with32(32, 0x40000000)},
      {"colour table past the data", with32(32, 8)},
      {"bitfields masks cut off", capturefx::make_dib(DibKind::Bitfields40, 1, 1, {RED}).substr(0, 44)},
      // Found by fuzzing: an alpha mask the short header does not hold was
      // read past the end of the block.
      {"alpha bitfields in a 54-byte header", [] {
         // A 54-byte header claiming 1x1 at 32 bits with compression 6, and no pixel data after
         // it.
         std::string b(54, '\0');
         b[0] = 54;
         b[4] = 1;
         b[8] = 1;
         b[14] = 32;
         b[16] = 6;  // BI_ALPHABITFIELDS
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(capture::parse_dib(c.block).ok());
  }
  // A block that fits exactly, and one whose last row lacks its padding.
  EXPECT_TRUE(capture::parse_dib(good).ok());
  // 3 pixels of 3 bytes give 9 bytes a row, padded to 12. Dropping 3 bytes removes only the last
  // row's padding and is accepted; dropping 4 cuts into a pixel and is refused.
  const std::string padded = capturefx::make_dib(DibKind::Rgb24, 3, 2, capturefx::solid(6, BLUE));
  EXPECT_TRUE(capture::parse_dib(padded.substr(0, padded.size() - 3)).ok());
  EXPECT_FALSE(capture::parse_dib(padded.substr(0, padded.size() - 4)).ok());
}

// 32-bit BI_RGB with every alpha byte zero is taken as opaque, while a nonzero alpha is kept. The
// V5 alpha mask is honoured. A 40-byte header with three masks and a 24-bit image are both opaque.
TEST(CaptureParsers, BitmapAlpha) {
  struct Case {
    const char* name;
    DibKind kind;
    Px in;
    std::uint8_t alpha;
  } cases[] = {
      {"32-bit with all alpha zero is opaque", DibKind::Rgb32, {10, 20, 30, 0}, 255},
      {"32-bit keeps a real alpha", DibKind::Rgb32, {10, 20, 30, 128}, 128},
      {"V5 alpha mask", DibKind::V5Bitfields, {10, 20, 30, 64}, 64},
      {"40-byte bitfields have no alpha", DibKind::Bitfields40, {10, 20, 30, 7}, 255},
      {"24-bit is opaque", DibKind::Rgb24, {10, 20, 30, 0}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = capture::parse_dib(capturefx::make_dib(c.kind, 1, 1, {c.in}));
    ASSERT_TRUE(img.ok());
    // Colour bytes come back as R, G, B whatever the header stores, with only the alpha varying.
    EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{10, 20, 30, c.alpha}));
  }
}

// Splits at the last '\\' or '/'. A trailing separator or an empty path gives "", which the
// capture then reports as "unknown".
TEST(CaptureText, LastPathComponent) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"C:\\a\\b.exe", "b.exe"}, {"/usr/bin/x", "x"}, {"plain.exe", "plain.exe"},
               {"C:\\dir\\", ""},         {"", ""},          {"a/b\\c", "c"}};
  for (const auto& c : cases) EXPECT_EQ(capture::last_path_component(c.path), c.name) << c.path;
}

}  // namespace
