#pragma once
// The one error path of the core: a value or the exact error text the caller shows.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace velmo {

using json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace velmo
