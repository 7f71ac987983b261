#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/random_key.h"

namespace velmo {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 §10.
const Vector kRfcVectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};

TEST(Base64, RfcVectorsBothWays) {
  for (const auto& [bytes, text] : kRfcVectors) {
    EXPECT_EQ(base64_encode(bytes), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (size_t len = 0; len <= all.size(); len += 37) {
    const std::string bytes = all.substr(0, len);
    const std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(base64_decode(text).value_or("<error>"), bytes);
  }
}

TEST(Base64, DecodeAcceptsSurroundingWhiteSpaceAndLeftoverBits) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {" Zm9v", "foo"},
      {"Zm9v\n", "foo"},
      {"\xE3\x80\x80Zm9v\xC2\xA0", "foo"},      // U+3000 before, U+00A0 after
      {"\xE2\x80\xA8Zg==\xC2\x85", "f"},        // U+2028, U+0085
      {"QQ==", "A"},
      {"QR==", "A"},                            // low bits after the last output byte are not tested
      {"Zm9=", "fo"},
  };
  for (const auto& [text, bytes] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded) << "'" << text << "': " << decoded.error();
    EXPECT_EQ(*decoded, bytes) << text;
  }
}

TEST(Base64, DecodeErrorsAndTheirPrecedence) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "Invalid base64 length"},
      {"===", "Invalid base64 length"},
      {"Zm 9v", "Invalid base64 length"},          // inner space breaks the length first
      {"Zm9v Zg=", "Invalid base64 character"},    // inner space with a valid length
      {"Zm\xC3\xA9", "Invalid base64 character"},  // a non-ASCII character
      {"Zm9v-_==", "Invalid base64 character"},    // the URL-safe alphabet is not this one
      {"=m9v", "Invalid base64 padding"},
      {"Z=9v", "Invalid base64 padding"},
      {"Zm=v", "Invalid base64 padding"},
      {"Zg==Zm9v", "Invalid base64 padding"},      // a padded group that is not the last
      {"Zm9=Zm9v", "Invalid base64 padding"},
      {"Zm=!", "Invalid base64 character"},        // characters are judged before padding in a group
      {"Zg==!!!!", "Invalid base64 padding"},      // the earlier group decides
      {"!!!!Zg=a", "Invalid base64 character"},
  };
  for (const auto& [text, error] : cases) {
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded) << "'" << text << "' decoded";
    EXPECT_EQ(decoded.error(), error) << "'" << text << "'";
  }
}

TEST(RandomKey, SixteenFreshBytesSeededByClockAndProcess) {
  EXPECT_EQ(pseudo_random_16().size(), 16u);
  // Before the epoch the clock counts as 0: the block then depends on the process id alone.
  EXPECT_EQ(random_block_from(0, 42), random_block_from(0, 42));
  EXPECT_NE(random_block_from(0, 42), random_block_from(0, 43));
  EXPECT_NE(random_block_from(1'700'000'000'000'000'000ull, 42), random_block_from(1'700'000'000'000'000'001ull, 42));
  RandomBlock zero{};
  EXPECT_NE(random_block_from(0, 0), zero);
}

}  // namespace
}  // namespace velmo
