// The offline page the window falls back to when the web application cannot be loaded. It is
// self-contained (a data: address) and only retries by sending the window back to the web
// application.
#pragma once

#include <string>
#include <string_view>

namespace desktop::lib {

// The page template; "{{EXTERNAL_URL_JSON}}" stands for the JSON string of the address.
std::string_view fallback_template();

// The template with every placeholder replaced by the JSON string of `external_url`.
std::string fallback_html(std::string_view external_url);

// Every byte except A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hexadecimal).
std::string percent_encode(std::string_view bytes);

// "data:text/html;charset=utf-8," followed by the encoded page.
std::string offline_fallback_url(std::string_view external_url);

}  // namespace desktop::lib
