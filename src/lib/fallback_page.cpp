/*
 * Turns the web application's address into a complete error page and packs that page into one
 * data: address. The path runs from fallback_html, which fills the template, through
 * percent_encode to the finished address. In the page, a script loads the web application again
 * when the button is clicked or the browser reports that it is online. The functions work only on
 * their arguments and constants, so they need no order of calls.
 */
#include "lib/fallback_page.h"

#include <nlohmann/json.hpp>

namespace desktop::lib {
namespace {

// Must match the token in the template letter for letter. It stands there without quotes, because
// the JSON text that replaces it brings its own.
constexpr std::string_view kPlaceholder = "{{EXTERNAL_URL_JSON}}";

// Inline styles only: the page must work without any of the application's assets.
constexpr std::string_view kTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Kestrum</title>
<style>
  html, body {
    margin: 0;
    height: 100%;
    overflow: hidden;
  }
  body {
    background: linear-gradient(to top, #0e2a44 0%, #0b4378 93%);
    color: #ffffff;
    font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif;
    border-radius: 10px;
    overflow: hidden;
    display: flex;
    align-items: center;
    justify-content: center;
  }
  .drag {
    position: fixed;
    top: 0;
    left: 0;
    right: 0;
    height: 32px;
    -webkit-app-region: drag;
  }
  .card {
    max-width: 420px;
    padding: 32px;
    text-align: center;
  }
  h1 {
    font-size: 20px;
    font-weight: 600;
    margin: 0 0 12px 0;
  }
  p {
    font-size: 14px;
    line-height: 1.5;
    color: rgba(255, 255, 255, 0.75);
    margin: 0 0 24px 0;
  }
  button {
    -webkit-app-region: no-drag;
    background: #0577c9;
    color: #ffffff;
    border: none;
    padding: 10px 18px;
    border-radius: 8px;
    font-size: 14px;
    font-weight: 500;
    cursor: pointer;
  }
  button:hover {
    background: #0061a6;
  }
  .status {
    font-size: 12px;
    color: rgba(255, 255, 255, 0.55);
    margin-top: 12px;
  }
</style>
</head>
<body>
<div class="drag"></div>
<div class="card">
  <h1>Can't reach Kestrum</h1>
  <p>Kestrum couldn't connect. Check your internet connection — we'll try
  to reconnect automatically.</p>
  <button id="retry" type="button">Retry now</button>
  <div class="status" id="status">Checking connection…</div>
</div>
<script>
  var EXTERNAL_URL = {{EXTERNAL_URL_JSON}};
  var statusLine = document.getElementById('status');
  function setStatus(text) { statusLine.textContent = text; }
  function showNetworkState() {
    setStatus(navigator.onLine ? 'Network detected. Click Retry to reconnect.'
                               : 'Waiting for network…');
  }
  function reconnect() {
    setStatus('Reconnecting…');
    window.location.replace(EXTERNAL_URL);
  }
  document.getElementById('retry').addEventListener('click', reconnect);
  window.addEventListener('online', reconnect);
  window.addEventListener('offline', showNetworkState);
  showNetworkState();
</script>
</body>
</html>
)html";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string_view fallback_template() {
  return kTemplate;
}

std::string fallback_html(std::string_view external_url) {
  std::string html(kTemplate);
  // dump() both quotes and escapes, so a quote or backslash in the address does not end the
  // script's string literal early: a"b becomes "a\"b".
  auto json = nlohmann::json(std::string(external_url)).dump();
  // The search resumes after the inserted text. Resuming at its start would never end for an
  // address that itself contains the placeholder.
  for (auto at = html.find(kPlaceholder); at != std::string::npos;
       at = html.find(kPlaceholder, at + json.size()))
    html.replace(at, kPlaceholder.size(), json);
  return html;
}

std::string percent_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  // Unsigned, since a byte of 0x80 or more held in a negative char would index kHex out of range
  // below.
  for (unsigned char c : bytes) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: '<' is 0x3C, so the digits 3 and C give %3C.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string offline_fallback_url(std::string_view external_url) {
  // Without the encoding, the first '#' in the page, a colour in its styles, would start a
  // fragment and cut the page short there.
  return "data:text/html;charset=utf-8," + percent_encode(fallback_html(external_url));
}

}  // namespace desktop::lib
