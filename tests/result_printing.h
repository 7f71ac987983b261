#pragma once
// Lets GoogleTest show a Result as its value or its error text instead of raw bytes. It has to live in
// namespace std, where argument-dependent lookup for std::expected looks.

#include <expected>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace std {

template <class T>
void PrintTo(const expected<T, string>& result, ostream* out) {
  if (!result) {
    *out << "error \"" << result.error() << "\"";
  } else if constexpr (is_void_v<T>) {
    *out << "ok";
  } else {
    *out << "ok " << ::testing::PrintToString(*result);
  }
}

}  // namespace std
