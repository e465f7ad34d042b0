# Generated sources of desktop_core: the embedded local pages, compressed with Brotli at build
# time, with the content-security hash of the script bundle.

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp)
target_compile_options(embed_assets PRIVATE ${DESKTOP_WARNINGS})
target_link_libraries(embed_assets PRIVATE PkgConfig::CORE_PC)

# Stored order of the table; the bundle is the file whose hash the page policy carries.
set(KESTRUM_ASSET_BUNDLE /assets/index-nsX4yNYr.js)
set(KESTRUM_ASSETS
    /kestrum-logo-fullcolor-white-text.svg
    /favicon.ico
    ${KESTRUM_ASSET_BUNDLE}
    /index.html
    /kestrum-logo.svg)

set(_asset_args)
set(_asset_files)
foreach(path ${KESTRUM_ASSETS})
  list(APPEND _asset_args "${path}=${CMAKE_SOURCE_DIR}/assets${path}")
  list(APPEND _asset_files "${CMAKE_SOURCE_DIR}/assets${path}")
endforeach()

set(_assets_cpp ${CMAKE_BINARY_DIR}/generated/context/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${_assets_cpp}
  COMMAND embed_assets ${_assets_cpp} ${KESTRUM_ASSET_BUNDLE} ${_asset_args}
  DEPENDS embed_assets ${_asset_files}
  COMMENT "Compressing the embedded local pages"
  VERBATIM)
target_sources(desktop_core PRIVATE ${_assets_cpp})
set_source_files_properties(${_assets_cpp} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

# What the uploaded logs say about this build: its commit and when it was configured.
execute_process(COMMAND git rev-parse --short=8 HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE KESTRUM_GIT_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _git_result ERROR_QUIET)
if(NOT _git_result EQUAL 0 OR NOT KESTRUM_GIT_COMMIT MATCHES "^[0-9a-f]+$")
  set(KESTRUM_GIT_COMMIT "00000000")
endif()
string(TIMESTAMP KESTRUM_BUILD_DATE "%Y-%m-%d %H:%M:%S UTC" UTC)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/context/build_info.h @ONLY CONTENT [=[
// Generated at configure time.
#pragma once
#include <string_view>
namespace desktop::context::build_info {
inline constexpr std::string_view kGitCommit = "@KESTRUM_GIT_COMMIT@";
inline constexpr std::string_view kBuildDate = "@KESTRUM_BUILD_DATE@";
// The build tree the program was built in; a program run from there is a development build.
inline constexpr std::string_view kOutputDir = "@CMAKE_BINARY_DIR@";
}  // namespace desktop::context::build_info
]=])
