#pragma once

#include <string_view>

namespace desktop::context {

// Names the deployment an API address belongs to: "production", "beta", "staging", "dev" or
// "local". Plain case-sensitive substring tests, so "lan" inside any longer word counts.
std::string_view detect_environment(std::string_view api_base_url);

}  // namespace desktop::context
