// Ordered JSON through the page bridge: records that keep their declared key order pass as
// nlohmann::ordered_json; an overload constrained to exactly that type leaves every other
// argument (nullptr, texts, plain json) to the nlohmann::json overload.
#pragma once

#include <concepts>
#include <type_traits>
#include <nlohmann/json_fwd.hpp>

namespace desktop::shell {

template <class J>
concept OrderedJson = std::same_as<std::remove_cvref_t<J>, nlohmann::ordered_json>;

}  // namespace desktop::shell
