# Every library comes from a Debian package that scripts/setup installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS url)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(CORE_PC REQUIRED IMPORTED_TARGET
  libcurl openssl libsodium libbrotlienc libbrotlidec icu-uc icu-i18n kissfft-float cpp-httplib libzip)
pkg_check_modules(PLATFORM_PC REQUIRED IMPORTED_TARGET
  gtk+-3.0 webkit2gtk-4.1 libpulse ayatana-appindicator3-0.1 libnotify xscrnsaver x11)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

add_library(desktop_deps INTERFACE)
# Asio's non-template part is compiled once, in src/runtime/asio_impl.cpp. Each thread keeps 8
# freed blocks of each kind (coroutine frames, handlers, cancellation slots, parallel groups)
# rather than 2: a select inside a task has more than two of each alive, and with 2 every wait
# went back to malloc. All of the program must see the same figure.
target_compile_definitions(desktop_deps INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_SEPARATE_COMPILATION BOOST_URL_NO_LIB SPDLOG_FMT_EXTERNAL
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_link_libraries(desktop_deps INTERFACE
  Boost::headers Boost::url nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
  PkgConfig::CORE_PC Threads::Threads)

add_library(desktop_platform_deps INTERFACE)
target_link_libraries(desktop_platform_deps INTERFACE PkgConfig::PLATFORM_PC)
