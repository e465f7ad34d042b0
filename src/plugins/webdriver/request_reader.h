// The JSON bodies of the execute and navigate routes, and the replies to bodies that do not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace desktop::plugins::webdriver {

struct ExecuteRequest {
  std::string script;
  std::optional<std::uint64_t> timeout_ms;
};

struct NavigateRequest {
  std::string url;
};

// A body refused before any route runs: its status and its plain-text reply.
struct Refusal {
  unsigned status = 400;
  std::string text;
};

inline constexpr std::size_t kMaxBodyBytes = 2097152;

// 415 unless the Content-Type names JSON (application/json or application/*+json, parameters
// allowed); the body is then not read.
std::optional<Refusal> check_json_content_type(std::optional<std::string_view> content_type);
// A body longer than kMaxBodyBytes (413), and any other failure to read it (400).
Refusal body_too_long();
Refusal body_unreadable(std::string_view cause);

// The record from a whole body: 400 for a syntax fault, 422 for a value that does not fit.
Result<ExecuteRequest, Refusal> parse_execute_request(std::string_view body);
Result<NavigateRequest, Refusal> parse_navigate_request(std::string_view body);

// Every rule in order, for a body read whole (at most one byte past the limit).
Result<ExecuteRequest, Refusal> read_execute_request(std::optional<std::string_view> content_type,
                                                     std::string_view body);
Result<NavigateRequest, Refusal> read_navigate_request(std::optional<std::string_view> content_type,
                                                       std::string_view body);

}  // namespace desktop::plugins::webdriver
