/*
 * Checks is_valid_theme_id. Accepted ids use only lower-case ASCII letters, digits and hyphens,
 * and a lone digit or hyphen also passes. Rejected ids include the empty string, upper case,
 * underscore, space, dot, slash, non-ASCII text, an embedded NUL and a trailing newline.
 */
#include <gtest/gtest.h>

#include "core/theme_id.h"

namespace velmo {
namespace {

TEST(ThemeId, OnlyLowerCaseLettersDigitsAndHyphens) {
  for (const char* id : {"a", "night-sky", "0", "-", "theme-2024-v3", "abcdefghijklmnopqrstuvwxyz0123456789"})
    EXPECT_TRUE(is_valid_theme_id(id)) << id;
  // The explicit length 3 keeps the embedded NUL, which a plain C string would cut off.
  for (const std::string_view id : {std::string_view(""), std::string_view("__velmo_native__"),
                                    std::string_view("Night"), std::string_view("a_b"), std::string_view("a b"),
                                    std::string_view("a.b"), std::string_view("a/b"), std::string_view("été"),
                                    std::string_view("a\0b", 3), std::string_view("a\n")})
    EXPECT_FALSE(is_valid_theme_id(id)) << id;
}

}  // namespace
}  // namespace velmo
