// The local-file scope check: a table of traversal cases for both path
// styles, then real files, links and folders on this machine's disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "framework/localfile.h"
#include "test_support.h"

namespace lf = framework::localfile;

namespace {

std::string encode(const std::string& path) { return testsupport::encode_uri_component(path); }

struct Case {
  const char* what;
  std::string encoded;
  lf::Verdict verdict;
};

// Runs every row against one scope and style; EXPECT rather than ASSERT keeps going after a
// failing row, and each failure names the row's label and its encoded input.
void check(const std::vector<Case>& cases, std::string_view scope, lf::Style style) {
  for (const Case& c : cases) {
    EXPECT_EQ(lf::check_lexically(c.encoded, scope, style).verdict, c.verdict) << c.what << ": " << c.encoded;
  }
}

TEST(LocalFileScope, PosixPaths) {
  const std::string d = "/home/u/AppData/com.ostrel.app";
  using V = lf::Verdict;
  // In "encoded twice stays one name", encode turns each % into %25, so one decode leaves the
  // single name "images%2F..%2F..%2Fx" rather than new separators.
  check({{"an image", encode(d + "/images/a.png"), V::Inside},
         {"separators not encoded", d + "/images/a.png", V::Inside},
         {"a dot segment", encode(d + "/images/./a.png"), V::Inside},
         {"up and back in", encode(d + "/images/../a.png"), V::Inside},
         {"up and out", encode(d + "/images/../../x.png"), V::Outside},
         {"far up and out", encode(d + "/images/../../../../../../etc/passwd"), V::Invalid},
         {"encoded dots and separators", "%2Fhome%2Fu%2FAppData%2Fcom.ostrel.app%2F%2E%2E%2Fx", V::Outside},
         {"encoded twice stays one name", encode(d + "/images%2F..%2F..%2Fx"), V::Inside},
         {"sibling with a longer name", encode("/home/u/AppData/com.ostrel.app2/a.png"), V::Outside},
         {"sibling prefix without separator", encode(d + "x/a.png"), V::Outside},
         {"the folder itself", encode(d), V::Outside},
         {"the folder with a slash", encode(d + "/"), V::Outside},
         {"another user's file", encode("/home/v/a.png"), V::Outside},
         {"a different case", encode("/home/u/AppData/COM.OSTREL.APP/a.png"), V::Outside},
         {"relative", encode("images/a.png"), V::Invalid},
         {"empty", "", V::Invalid},
         {"NUL", encode(d) + "%2Fa.png%00.txt", V::Invalid},
         {"invalid UTF-8", encode(d) + "%2F%FF.png", V::Invalid},
         {"an overlong slash", encode(d) + "%2F%C0%AF..%C0%AF..%C0%AFx", V::Invalid},
         {"a cut escape", encode(d) + "%2Fa%2", V::Invalid},
         {"not an escape", encode(d) + "%2Fa%zz", V::Invalid},
         {"a backslash is a name here", encode(d + "/..\\..\\x"), V::Inside},
         {"non-ASCII name", encode(d + "/images/剪贴板.png"), V::Inside}},
        d, lf::Style::Posix);
}

TEST(LocalFileScope, WindowsPaths) {
  const std::string d = "C:\\Users\\u\\AppData\\Roaming\\com.ostrel.app";
  using V = lf::Verdict;
  check({{"an image", encode(d + "\\images\\a.png"), V::Inside},
         {"forward slashes", encode("C:/Users/u/AppData/Roaming/com.ostrel.app/images/a.png"), V::Inside},
         {"another case", encode("c:\\users\\U\\appdata\\ROAMING\\Com.Ostrel.App\\a.png"), V::Inside},
         {"up and out", encode(d + "\\images\\..\\..\\x.png"), V::Outside},
         {"mixed separators out", encode(d + "\\images/../..\\x.png"), V::Outside},
         {"sibling with a longer name", encode("C:\\Users\\u\\AppData\\Roaming\\com.ostrel.app2\\a.png"), V::Outside},
         {"another drive", encode("D:\\Users\\u\\AppData\\Roaming\\com.ostrel.app\\a.png"), V::Outside},
         {"UNC", encode("\\\\server\\share\\com.ostrel.app\\a.png"), V::Invalid},
         {"device path", encode("\\\\?\\" + d + "\\a.png"), V::Invalid},
         {"dot device path", encode("\\\\.\\" + d + "\\a.png"), V::Invalid},
         {"an alternate data stream", encode(d + "\\a.png:secret"), V::Invalid},
         {"drive-relative", encode("C:Users\\u\\a.png"), V::Invalid},
         {"rooted without a drive", encode("\\Users\\u\\a.png"), V::Invalid},
         {"above the root", encode("C:\\..\\x"), V::Invalid},
         {"NUL", encode(d + "\\a.png") + "%00", V::Invalid}},
        d, lf::Style::Windows);
}

// The path arrives as a piece of the request target: whatever follows the
// piece in memory (the query, the next header) is not part of it, even when
// it would complete an escape cut at the piece's end.
TEST(LocalFileScope, DecodesOnlyThePieceItIsGiven) {
  // This Case shadows the file-level Case for this test only.
  struct Case {
    const char* buffer;
    std::size_t piece;  // the decoded view is buffer[0, piece)
    std::optional<std::string> decoded;
  };
  // With piece 4, "/a%4142" is seen as "/a%4", an escape with one hex digit, so decoding fails
  // even though "1" follows in memory. With piece 5, "/a%41" decodes to "/aA" and the trailing
  // "42" is ignored.
  const Case cases[] = {
      {"/a%4142", 4, std::nullopt},  // "/a%4": the "1" after it is not its
      {"/a%4142", 3, std::nullopt},  // "/a%"
      {"%4142", 2, std::nullopt},    // "%4"
      {"%4142", 1, std::nullopt},    // "%"
      {"/a%4142", 5, "/aA"},         // "/a%41", not "/aAB"
      {"/a%41%42", 5, "/aA"},
  };
  for (const Case& c : cases) {
    // A view cut from the longer literal keeps the rest of the buffer in memory right after its
    // end, so any read past the view's size would show up here.
    const std::string_view piece = std::string_view(c.buffer).substr(0, c.piece);
    EXPECT_EQ(lf::percent_decode(piece), c.decoded) << c.buffer << " cut to " << c.piece;
  }
}

TEST(LocalFileScope, ContentTypes) {
  // The extension is matched without case (a.PNG). html, svg and a name with no dot all fall back
  // to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},   {"a.PNG", "image/png"},  {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"}, {"a.gif", "image/gif"},  {"a.bmp", "image/bmp"},
      {"a.webp", "image/webp"}, {"a.html", "application/octet-stream"},
      {"a.svg", "application/octet-stream"}, {"png", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(lf::content_type(path), type) << path;
}

// ---- Real files ----

struct Disk : ::testing::Test {
  // tmp owns the temporary tree; data is the scope folder inside it.
  testsupport::TempDir tmp;
  std::filesystem::path data;
  void SetUp() override {
    data = tmp.path() / "com.ostrel.app";
    std::filesystem::create_directories(data / "images");
    // The sibling's name starts with the scope's own name, and outside.png sits beside the scope.
    // This gives one file just past a prefix match and one just past a "..".
    std::filesystem::create_directories(tmp.path() / "com.ostrel.app2");
    testsupport::write_file(data / "images" / "a.png", "PNGDATA");
    testsupport::write_file(data / "page.html", "<script>alert(1)</script>");
    testsupport::write_file(tmp.path() / "com.ostrel.app2" / "b.png", "SIBLING");
    testsupport::write_file(tmp.path() / "outside.png", "OUTSIDE");
  }
  // Serves the percent-encoded absolute form of p with data as the scope. The Outcome's status,
  // body and content_type are checked by the tests.
  lf::Outcome get(const std::filesystem::path& p) { return lf::serve(encode(p.string()), data); }
};

TEST_F(Disk, ServesInsideRefusesOutsideAndMissesWhatIsNotThere) {
  struct Case {
    const char* what;
    std::filesystem::path path;
    int status;
    std::string body;
  };
  // Refusals (403) and misses (404) are both expected to carry an empty body. A directory inside
  // the scope counts as a miss, not as content.
  const std::vector<Case> cases = {
      {"an image", data / "images" / "a.png", 200, "PNGDATA"},
      {"back in through a dot segment", data / "images" / ".." / "images" / "a.png", 200, "PNGDATA"},
      {"a page is only bytes", data / "page.html", 200, "<script>alert(1)</script>"},
      {"out through dot segments", data / "images" / ".." / ".." / "outside.png", 403, ""},
      {"the sibling folder", tmp.path() / "com.ostrel.app2" / "b.png", 403, ""},
      {"missing inside", data / "images" / "gone.png", 404, ""},
      {"a folder inside", data / "images", 404, ""},
  };
  for (const Case& c : cases) {
    auto out = get(c.path);
    EXPECT_EQ(out.status, c.status) << c.what;
    EXPECT_EQ(out.body, c.body) << c.what;
  }
  EXPECT_EQ(get(data / "images" / "a.png").content_type, "image/png");
  EXPECT_EQ(get(data / "page.html").content_type, "application/octet-stream");
}

#if !defined(_WIN32)
TEST_F(Disk, LinksAreJudgedByWhereTheyLead) {
  std::filesystem::create_symlink(tmp.path() / "outside.png", data / "images" / "out.png");
  std::filesystem::create_symlink(data / "images" / "a.png", data / "in.png");
  std::filesystem::create_directory_symlink(tmp.path() / "com.ostrel.app2", data / "images" / "sib");
  // ASSERT stops the test if the FIFO cannot be made, so the later 404 check never runs against a
  // missing file.
  ASSERT_EQ(::mkfifo((data / "fifo.png").c_str(), 0600), 0);
  // A link inside the scope that leads out is refused. So is a directory link to the sibling,
  // while a link leading to a file inside serves that file's bytes.
  EXPECT_EQ(get(data / "images" / "out.png").status, 403);
  EXPECT_EQ(get(data / "images" / "sib" / "b.png").status, 403);
  auto in = get(data / "in.png");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, "PNGDATA");
  EXPECT_EQ(get(data / "fifo.png").status, 404);  // and does not hang
  // The data directory reached through a link of its own still serves.
  std::filesystem::create_directory_symlink(data, tmp.path() / "alias");
  // Here both the requested path and the scope go through the alias, so the expected 200 needs the
  // two to be compared in the same resolved form.
  EXPECT_EQ(lf::serve(encode((tmp.path() / "alias" / "images" / "a.png").string()), tmp.path() / "alias").status, 200);
}
#endif

}  // namespace
