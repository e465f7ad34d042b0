# Deployment settings: every host name and address the program talks to or trusts, in one place.
# The navigation guard, the page access policy and the API client all read the generated header
# build/generated/context/deployment.h, so the three can never disagree.
#
#   cmake -S . -B build                              production values (the defaults below)
#   cmake -S . -B build -DKESTRUM_DEPLOYMENT=local   every host on loopback, for tests and
#                                                    scripts/run against the bundled fake service
#
# Any single value can still be overridden with -D<NAME>=<value>.

set(KESTRUM_DEPLOYMENT "production" CACHE STRING "Deployment preset: production or local")
set_property(CACHE KESTRUM_DEPLOYMENT PROPERTY STRINGS production local)
if(NOT KESTRUM_DEPLOYMENT MATCHES "^(production|local)$")
  message(FATAL_ERROR "KESTRUM_DEPLOYMENT must be production or local, not '${KESTRUM_DEPLOYMENT}'")
endif()

# Port of the bundled fake service in the local preset (API, speech, update endpoint, web page).
set(KESTRUM_LOCAL_SERVICE_PORT "17420" CACHE STRING "Loopback port of the local fake service")
# The fake service's HTTP library cannot upgrade to WebSocket: the fake speech server listens
# beside it, on a port of its own.
set(KESTRUM_LOCAL_SPEECH_PORT "" CACHE STRING "Loopback port of the local fake speech server (empty: the service port + 1)")

if(KESTRUM_DEPLOYMENT STREQUAL "local")
  set(_port ${KESTRUM_LOCAL_SERVICE_PORT})
  # *.localhost names resolve to loopback and never collide with the development-server rule,
  # which admits http://localhost on any port.
  set(_d_web_app_url "http://localhost:${_port}/")
  set(_d_host_production "app.localhost")
  set(_d_host_dev "dev.localhost")
  set(_d_host_staging "staging.localhost")
  set(_d_host_beta "beta.localhost")
  set(_d_host_lan "lan.localhost")
  set(_d_help_host_com "help.localhost")
  set(_d_help_host_help "helpdesk.localhost")
  set(_d_tunnel_domain "tunnel.localhost")
  set(_d_api_base "http://127.0.0.1:${_port}/api")
  if(KESTRUM_LOCAL_SPEECH_PORT)
    set(_speech_port ${KESTRUM_LOCAL_SPEECH_PORT})
  else()
    math(EXPR _speech_port "${_port} + 1")
  endif()
  set(_d_speech "ws://127.0.0.1:${_speech_port}")
else()
  set(_d_web_app_url "https://app.kestrum.com/")
  set(_d_host_production "app.kestrum.com")
  set(_d_host_dev "dev.kestrum.com")
  set(_d_host_staging "staging.kestrum.com")
  set(_d_host_beta "beta.kestrum.com")
  set(_d_host_lan "kestrum.lan")
  set(_d_help_host_com "help.kestrum.com")
  set(_d_help_host_help "kestrum.help")
  set(_d_tunnel_domain "ngrok-free.app")
  set(_d_api_base "https://api.kestrum.com/api")
  set(_d_speech "wss://speech.kestrum.com")
endif()

# A cache entry keeps its first value; remember the value the preset filled in, so that switching
# KESTRUM_DEPLOYMENT or the local port on an existing build directory refreshes it (values given
# explicitly with -D stay as given).
function(kestrum_setting name default doc)
  if(DEFINED CACHE{${name}} AND NOT "${default}" STREQUAL "${KESTRUM_PRESET_VALUE_OF_${name}}"
     AND "$CACHE{${name}}" STREQUAL "${KESTRUM_PRESET_VALUE_OF_${name}}")
    set(${name} "${default}" CACHE STRING "${doc}" FORCE)
  else()
    set(${name} "${default}" CACHE STRING "${doc}")
  endif()
  set(KESTRUM_PRESET_OF_${name} "${KESTRUM_DEPLOYMENT}" CACHE INTERNAL "")
  set(KESTRUM_PRESET_VALUE_OF_${name} "${default}" CACHE INTERNAL "")
  # Values land in C++ string literals: keep them to URL characters.
  if(NOT "$CACHE{${name}}" MATCHES "^[A-Za-z0-9.:/_{}+=-]*$")
    message(FATAL_ERROR "${name} holds characters that are not allowed: '$CACHE{${name}}'")
  endif()
endfunction()

kestrum_setting(KESTRUM_WEB_APP_URL "${_d_web_app_url}" "Address the main window loads first")
kestrum_setting(KESTRUM_WEB_HOST_PRODUCTION "${_d_host_production}" "Web application host, production")
kestrum_setting(KESTRUM_WEB_HOST_DEV "${_d_host_dev}" "Web application host, dev")
kestrum_setting(KESTRUM_WEB_HOST_STAGING "${_d_host_staging}" "Web application host, staging")
kestrum_setting(KESTRUM_WEB_HOST_BETA "${_d_host_beta}" "Web application host, beta")
kestrum_setting(KESTRUM_WEB_HOST_LAN "${_d_host_lan}" "Web application host, LAN")
kestrum_setting(KESTRUM_HELP_HOST_COM "${_d_help_host_com}" "Help content host under .com")
kestrum_setting(KESTRUM_HELP_HOST_HELP "${_d_help_host_help}" "Help content host under .help")
kestrum_setting(KESTRUM_TUNNEL_SHARE_DOMAIN "${_d_tunnel_domain}"
                "Share domain of the tunnelling service (no leading dot)")
kestrum_setting(KESTRUM_API_BASE "${_d_api_base}" "REST API base address, path ending in /api")
kestrum_setting(KESTRUM_SPEECH_ENDPOINT "${_d_speech}" "Speech endpoint, ws:// or wss:// and host")
kestrum_setting(KESTRUM_UPDATE_ENDPOINT
                "${KESTRUM_API_BASE}/update/{{target}}/{{arch}}/{{current_version}}"
                "Update endpoint template")
kestrum_setting(KESTRUM_APP_IDENTIFIER "com.kestrum.desktop" "Application identifier")

# The automation server's loopback port (dev, staging and local builds only). The local preset
# derives it from the fake service's port, so that checkouts testing side by side never answer
# each other's requests.
if(KESTRUM_DEPLOYMENT STREQUAL "local")
  math(EXPR _d_webdriver_port "${KESTRUM_LOCAL_SERVICE_PORT} + 10000")
else()
  set(_d_webdriver_port 9876)
endif()
kestrum_setting(KESTRUM_WEBDRIVER_PORT "${_d_webdriver_port}" "Loopback port of the automation server")
if(NOT KESTRUM_WEBDRIVER_PORT MATCHES "^[0-9]+$" OR KESTRUM_WEBDRIVER_PORT LESS 1
   OR KESTRUM_WEBDRIVER_PORT GREATER 65535)
  message(FATAL_ERROR "KESTRUM_WEBDRIVER_PORT must be a port number, not '${KESTRUM_WEBDRIVER_PORT}'")
endif()

# Minisign public key (the whole .pub file, base64) that verifies downloaded updates. The local
# preset makes its own key pair in the build tree so that tests can sign updates; the secret
# key stays in the build directory and never enters the program.
set(_prod_update_pubkey
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTkxMjZBRDVEMzc1ODdFNApSV1RraDNYVDFXb1NXU3p3UFJxZzhVbFl3RWx1TFBJWU4xa3NuSTVPdUUyWndkQ0x0WVNVRUExbgo=")
if(KESTRUM_DEPLOYMENT STREQUAL "local")
  set(_keydir ${CMAKE_BINARY_DIR}/generated/deployment)
  if(NOT EXISTS ${_keydir}/update.pub)
    file(MAKE_DIRECTORY ${_keydir})
    find_program(MINISIGN minisign REQUIRED)
    execute_process(COMMAND ${MINISIGN} -G -W -p ${_keydir}/update.pub -s ${_keydir}/update.key
                    OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the local update key pair")
    endif()
  endif()
  file(READ ${_keydir}/update.pub _pub HEX)
  # base64 of the .pub file, done in CMake to need no other tool.
  set(_b64 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${_pub}" _hexlen)
  set(_d_update_pubkey "")
  set(_i 0)
  while(_i LESS _hexlen)
    set(_chunk "")
    set(_n 0)
    foreach(_k RANGE 0 2)
      math(EXPR _pos "${_i} + ${_k} * 2")
      if(_pos LESS _hexlen)
        string(SUBSTRING "${_pub}" ${_pos} 2 _byte)
        string(APPEND _chunk "${_byte}")
        math(EXPR _n "${_n} + 1")
      else()
        string(APPEND _chunk "00")
      endif()
    endforeach()
    math(EXPR _v "0x${_chunk}")
    foreach(_shift 18 12 6 0)
      math(EXPR _idx "(${_v} >> ${_shift}) & 63")
      string(SUBSTRING "${_b64}" ${_idx} 1 _c)
      string(APPEND _d_update_pubkey "${_c}")
    endforeach()
    if(_n EQUAL 1)
      string(REGEX REPLACE "..$" "==" _d_update_pubkey "${_d_update_pubkey}")
    elseif(_n EQUAL 2)
      string(REGEX REPLACE ".$" "=" _d_update_pubkey "${_d_update_pubkey}")
    endif()
    math(EXPR _i "${_i} + 6")
  endwhile()
else()
  set(_d_update_pubkey "${_prod_update_pubkey}")
endif()
kestrum_setting(KESTRUM_UPDATE_PUBKEY "${_d_update_pubkey}" "Minisign public key, base64")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/context/deployment.h @ONLY CONTENT [=[
// Generated by cmake/deployment.cmake from the deployment settings; do not edit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace desktop::context::deployment {

// "production" or "local".
inline constexpr std::string_view kName = "@KESTRUM_DEPLOYMENT@";

// The address the main window loads first and the offline page returns to.
inline constexpr std::string_view kWebAppUrl = "@KESTRUM_WEB_APP_URL@";

// The web application's hosts (https, default port), one per environment.
inline constexpr std::string_view kWebHostLan = "@KESTRUM_WEB_HOST_LAN@";
inline constexpr std::string_view kWebHostDev = "@KESTRUM_WEB_HOST_DEV@";
inline constexpr std::string_view kWebHostStaging = "@KESTRUM_WEB_HOST_STAGING@";
inline constexpr std::string_view kWebHostBeta = "@KESTRUM_WEB_HOST_BETA@";
inline constexpr std::string_view kWebHostProduction = "@KESTRUM_WEB_HOST_PRODUCTION@";
inline constexpr std::array<std::string_view, 5> kWebHosts = {
    kWebHostLan, kWebHostDev, kWebHostStaging, kWebHostBeta, kWebHostProduction};

// Hosts of the support widget's help content (.com first, then .help).
inline constexpr std::array<std::string_view, 2> kHelpHosts = {"@KESTRUM_HELP_HOST_COM@",
                                                               "@KESTRUM_HELP_HOST_HELP@"};

// Share domain of the tunnelling service, without the leading dot.
inline constexpr std::string_view kTunnelShareDomain = "@KESTRUM_TUNNEL_SHARE_DOMAIN@";
// The same as the suffix a share host ends with.
inline constexpr std::string_view kTunnelSuffix = ".@KESTRUM_TUNNEL_SHARE_DOMAIN@";

// REST API base (path ends in /api, no trailing slash) and the speech endpoint (ws[s]://host).
inline constexpr std::string_view kApiBase = "@KESTRUM_API_BASE@";
inline constexpr std::string_view kSpeechEndpoint = "@KESTRUM_SPEECH_ENDPOINT@";

// Updates: endpoint template with its placeholders, and the minisign key that verifies them.
inline constexpr std::string_view kUpdateEndpoint = "@KESTRUM_UPDATE_ENDPOINT@";
inline constexpr std::string_view kUpdatePubkey = "@KESTRUM_UPDATE_PUBKEY@";

inline constexpr std::string_view kAppIdentifier = "@KESTRUM_APP_IDENTIFIER@";

// The automation server's port on 127.0.0.1.
inline constexpr std::uint16_t kWebdriverPort = @KESTRUM_WEBDRIVER_PORT@;

}  // namespace desktop::context::deployment
]=])
