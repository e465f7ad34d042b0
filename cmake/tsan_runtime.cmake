# The runtime's tests under ThreadSanitizer, a stage of scripts/test: the runtime is
# self-contained, so they link its sources alone and the stage stays small.
find_package(GTest REQUIRED)
enable_testing()

file(GLOB TSAN_RUNTIME_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/runtime/*.cpp)
add_library(desktop_runtime STATIC ${TSAN_RUNTIME_SOURCES})
target_include_directories(desktop_runtime PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_compile_options(desktop_runtime PRIVATE ${DESKTOP_WARNINGS})
target_link_libraries(desktop_runtime PUBLIC desktop_deps)
target_precompile_headers(desktop_runtime PRIVATE ${CMAKE_SOURCE_DIR}/src/runtime/pch.h)

add_library(desktop_runtime_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/fakes/test_paths.cpp
  ${CMAKE_SOURCE_DIR}/tests/fakes/log_capture.cpp)
target_include_directories(desktop_runtime_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(desktop_runtime_test_support PRIVATE ${DESKTOP_WARNINGS})
target_link_libraries(desktop_runtime_test_support PUBLIC desktop_runtime GTest::gtest GTest::gmock)
target_compile_definitions(desktop_runtime_test_support PRIVATE
  DESKTOP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" DESKTOP_BINARY_DIR="${CMAKE_BINARY_DIR}")

# The log's test kills this helper mid-run.
add_executable(log_writer ${CMAKE_SOURCE_DIR}/tests/fakes/log_writer_main.cpp)
target_compile_options(log_writer PRIVATE ${DESKTOP_WARNINGS})
target_link_libraries(log_writer PRIVATE desktop_runtime_test_support)
set(TSAN_RUNTIME_TARGETS log_writer)
file(GLOB TSAN_RUNTIME_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/runtime/*_test.cpp
  ${CMAKE_SOURCE_DIR}/tests/runtime/*_itest.cpp)
foreach(src ${TSAN_RUNTIME_TESTS})
  get_filename_component(name ${src} NAME_WE)
  set(name runtime_${name})
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${DESKTOP_WARNINGS})
  target_link_libraries(${name} PRIVATE desktop_runtime_test_support GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  list(APPEND TSAN_RUNTIME_TARGETS ${name})
endforeach()
# What the stage builds; the rest of the tree is configured but not needed.
add_custom_target(tsan_runtime_tests DEPENDS ${TSAN_RUNTIME_TARGETS})
