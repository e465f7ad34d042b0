#include "deep_linking/parse_deep_link.h"

namespace desktop::deep_linking {
namespace {

DeepLinkTarget sign_in(const runtime::ParsedUrl& url) {
  std::optional<std::string> code, challenge;
  for (auto& [name, value] : runtime::parse_form_urlencoded(url.query.value_or(""))) {
    if (value.empty()) continue;  // an empty value keeps an earlier one
    if (name == "code") code = std::move(value);
    if (name == "exchange_challenge") challenge = std::move(value);
  }
  if (!code) return AuthCallbackMissingCode{};
  return AuthCallback{std::move(*code), std::move(challenge)};
}

}  // namespace

DeepLinkTarget parse_deep_link(const runtime::ParsedUrl& url) {
  // A prefix test: "kestrum" followed by further scheme characters passes too.
  if (!url.scheme.starts_with("kestrum")) return Unhandled{};
  std::string link_path = url.host ? "/" + *url.host + url.path : url.path;
  if (link_path == "/auth/callback" || link_path == "/app/auth/callback") return sign_in(url);
  if (!link_path.starts_with("/app/")) return Unhandled{};
  if (url.host != "app") return AppLinkMissingHost{};
  return AppLink{url.path, url.query, url.fragment};
}

}  // namespace desktop::deep_linking
