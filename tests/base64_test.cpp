// The Base64 decoder of data URIs: canonical padded standard Base64, and the
// exact error texts with the offending byte and its offset.
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, DecodesCanonicalPaddedInput) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
  };
  for (const auto& c : cases) {
    auto got = util::base64_decode(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text;
    EXPECT_EQ(*got, c.out) << c.in;
    EXPECT_EQ(util::base64_encode(c.out), c.in);
  }
}

TEST(Base64, RefusesEverythingElseWithItsText) {
  const struct {
    std::string in;
    std::string error;
  } cases[] = {
      // Padding is required.
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // One symbol too many for a whole number of bytes.
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      // Symbols outside the alphabet, URL-safe ones and white space included.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\r\nYmFy", "Invalid symbol 13, offset 4."},
      {"-_==", "Invalid symbol 45, offset 0."},
      {"Zm9v YmFy", "Invalid symbol 32, offset 4."},
      {"Zm\xc3\xa9", "Invalid symbol 195, offset 2."},
      // A stray byte at the end is named before an earlier one.
      {"!m9v\n", "Invalid symbol 10, offset 4."},
      // Padding only closes the last quad, after two or three symbols.
      {"Zg==Zm8=", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zg=A", "Invalid symbol 61, offset 2."},
      // Bits past the data in the last symbol must be zero.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    auto got = util::base64_decode(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    EXPECT_EQ(got.error().text, c.error) << c.in;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string part = all.substr(0, len);
    auto back = util::base64_decode(util::base64_encode(part));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, part);
  }
}

}  // namespace
