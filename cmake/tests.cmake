# One executable per test file. The file name decides the ctest label:
#   tests/e2e/*_test.cpp    -> e2e          (the real binary under Xvfb)
#   tests/**/*_itest.cpp    -> integration  (real loopback servers, real audio server, real window)
#   tests/**/*_test.cpp     -> unit         (pure, fakes, virtual time)
find_package(GTest REQUIRED)

# Test objects (the tests, their fakes and helper programs) are compiled at -O1 in the optimised
# builds; the program's own objects keep the build type's level. -O1 cost the least of -O0..-O3
# (-O0 spends as long emitting every inline function uninlined). At -O1 g++ 12 reports the same
# false flow warnings inside libstdc++'s strings and Asio's coroutine frames as under the
# sanitizers, so those are off for test objects.
set(DESKTOP_TEST_OPTIMIZE)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(DESKTOP_TEST_OPTIMIZE -O1 -Wno-mismatched-new-delete -Wno-array-bounds -Wno-stringop-overflow)
endif()

file(GLOB_RECURSE FAKE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp)
list(FILTER FAKE_SOURCES EXCLUDE REGEX "_main\\.cpp$")
# The unit tests use no loopback server and no real window: their build leaves those fakes out.
if(DESKTOP_UNIT_ONLY)
  list(FILTER FAKE_SOURCES EXCLUDE REGEX
       "/(fake_service|fake_speech_server|raw_http_server|http_probe|gtk_toolkit)\\.cpp$")
endif()
add_library(desktop_test_support ${DESKTOP_LIB_KIND} ${FAKE_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
set_target_properties(desktop_test_support PROPERTIES DEFINE_SYMBOL "")
target_include_directories(desktop_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
target_compile_options(desktop_test_support PRIVATE ${DESKTOP_WARNINGS} ${DESKTOP_TEST_OPTIMIZE})
target_link_libraries(desktop_test_support PUBLIC desktop_core GTest::gtest GTest::gmock)
# The local speech server hears any speech with pocketsphinx; only test support links it.
# Its headers (generic names such as "err.h") reach that one file only.
pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/fakes/speech_recogniser_pocketsphinx.cpp
  PROPERTIES COMPILE_OPTIONS "${POCKETSPHINX_CFLAGS}" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(desktop_test_support PRIVATE ${POCKETSPHINX_LINK_LIBRARIES})
# Every test object is compiled the same way, so they all share this one precompiled header;
# the back ends' flags (GTK's -pthread -D_REENTRANT) are everyone's, or the header is refused.
target_compile_options(desktop_test_support PUBLIC -pthread)
target_compile_definitions(desktop_test_support PUBLIC _REENTRANT)
target_precompile_headers(desktop_test_support PRIVATE ${CMAKE_SOURCE_DIR}/tests/pch.h)
# The clone's paths reach the tests through one small object, so that the other test objects
# hit the compiler cache from any clone.
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/fakes/test_paths.cpp PROPERTIES
  COMPILE_DEFINITIONS "DESKTOP_SOURCE_DIR=\"${CMAKE_SOURCE_DIR}\";DESKTOP_BINARY_DIR=\"${CMAKE_BINARY_DIR}\""
  SKIP_PRECOMPILE_HEADERS ON)

# Stand-alone helper programs of the tests (fake service, companion stand-in): tests/fakes/*_main.cpp
file(GLOB FAKE_MAINS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*_main.cpp)
if(NOT DESKTOP_UNIT_ONLY)
  foreach(src ${FAKE_MAINS})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "_main$" "" name ${name})
    add_executable(${name} ${src})
    target_compile_options(${name} PRIVATE ${DESKTOP_WARNINGS} ${DESKTOP_TEST_OPTIMIZE})
    target_precompile_headers(${name} REUSE_FROM desktop_test_support)
    target_link_libraries(${name} PRIVATE desktop_test_support desktop_linux)
  endforeach()
endif()

# The local run's player of its sample meeting writes both tracks from one thread.
if(TARGET meeting_player)
  pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  target_link_libraries(meeting_player PRIVATE PkgConfig::PULSE_SIMPLE)
endif()

# The local program runs with the companion stand-in as its overlay, where it looks for it.
if(TARGET companion)
  add_custom_command(TARGET companion POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/binaries
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:companion> ${CMAKE_BINARY_DIR}/binaries/KestrumNative)
endif()

file(GLOB_RECURSE TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*_test.cpp ${CMAKE_SOURCE_DIR}/tests/*_itest.cpp)
# Every test of the tree, also those this build leaves out: the lists below are checked against it.
set(DESKTOP_ALL_TESTS)
foreach(src ${TEST_SOURCES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
  string(REGEX REPLACE "\\.cpp$" "" name ${rel})
  string(REPLACE "/" "_" name ${name})
  list(APPEND DESKTOP_ALL_TESTS ${name})
  if(rel MATCHES "^e2e/")
    set(label e2e)
  elseif(rel MATCHES "_itest$" OR src MATCHES "_itest\\.cpp$")
    set(label integration)
  else()
    set(label unit)
  endif()
  if(DESKTOP_UNIT_ONLY AND NOT label STREQUAL "unit")
    continue()
  endif()
  if(DESKTOP_SKIP_UNIT AND label STREQUAL "unit")
    continue()
  endif()
  add_executable(${name} ${src})
  target_compile_options(${name} PRIVATE ${DESKTOP_WARNINGS} ${DESKTOP_TEST_OPTIMIZE})
  target_precompile_headers(${name} REUSE_FROM desktop_test_support)
  target_link_libraries(${name} PRIVATE desktop_test_support GTest::gtest_main)
  # The core's composition root names the Linux back ends, and an unoptimised build keeps those
  # references, so every test links them; the unit tests alone (which never start the program)
  # are built without the back ends.
  if(NOT DESKTOP_UNIT_ONLY)
    target_link_libraries(${name} PRIVATE desktop_linux)
  endif()
  # Prefer fakes/test_paths.h; a test that still names the paths' macros gets them.
  file(STRINGS ${src} uses_paths REGEX "DESKTOP_(SOURCE|BINARY)_DIR" LIMIT_COUNT 1)
  if(uses_paths)
    target_compile_definitions(${name} PRIVATE
      DESKTOP_SOURCE_DIR="${CMAKE_SOURCE_DIR}" DESKTOP_BINARY_DIR="${CMAKE_BINARY_DIR}")
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 300)
  # The real program claims the local service's port and its single-instance name.
  if(label STREQUAL "e2e")
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK local_program)
  endif()
endforeach()

# Sets OUT to the tests of the list that this build has. A name that is no test of the tree fails
# the configure, so a renamed test cannot lose its lock or label without a word.
function(desktop_tests out)
  set(found)
  foreach(t ${ARGN})
    if(NOT t IN_LIST DESKTOP_ALL_TESTS)
      message(FATAL_ERROR "cmake/tests.cmake names the test ${t}, which does not exist")
    endif()
    if(TEST ${t})
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# libsoxr is the resampler's test oracle only; the product never links it.
desktop_tests(t audio_resampler_test)
if(t)
  target_link_libraries(audio_resampler_test PRIVATE PkgConfig::SOXR)
endif()

# Tests that play into or switch the shared test audio server run one at a time.
desktop_tests(tests platform_pulse_audio_device_itest audio_capture_itest audio_server_faults_itest
              platform_pulse_microphone_use_itest audio_manager_echo_path_itest audio_worker_itest
              audio_mic_recovery_itest)
foreach(t ${tests})
  set_tests_properties(${t} PROPERTIES RESOURCE_LOCK audio_server)
endforeach()
# The capture end-to-end test runs the program and plays into the audio server.
desktop_tests(t e2e_capture_test)
if(t)
  set_tests_properties(e2e_capture_test PROPERTIES RESOURCE_LOCK "local_program;audio_server")
endif()
# The echo path test plays its two streams from one thread, through the simple client library.
desktop_tests(t audio_manager_echo_path_itest)
if(t)
  if(NOT TARGET PkgConfig::PULSE_SIMPLE)
    pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  endif()
  target_link_libraries(audio_manager_echo_path_itest PRIVATE PkgConfig::PULSE_SIMPLE)
endif()

# Tests that start a window manager or a tray host change what the program's windows see on
# the shared display and bus, so they run apart from the real program.
desktop_tests(tests platform_gtk_menu_bar_itest platform_ayatana_tray_itest)
foreach(t ${tests})
  set_tests_properties(${t} PROPERTIES RESOURCE_LOCK local_program)
endforeach()
# The local run plays its sample meeting into an audio server of its own, at real time; alone,
# for the same reason as the meeting below.
desktop_tests(t e2e_local_run_test)
if(t)
  set_tests_properties(e2e_local_run_test PROPERTIES RUN_SERIAL TRUE)
endif()
# A local run that loses its speech server waits out the program's retries (about 150 s).
desktop_tests(t e2e_local_run_outage_test)
if(t)
  set_tests_properties(e2e_local_run_outage_test PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
# The meeting end-to-end tests run the program and play into the audio server through the
# simple client library.
desktop_tests(tests e2e_meeting_test e2e_engine_faults_test e2e_transcript_crash_test)
foreach(t ${tests})
  # Each meeting runs at real time; alone, so the load of other tests cannot starve its player or
  # the program.
  set_tests_properties(${t} PROPERTIES RESOURCE_LOCK "local_program;audio_server"
                       TIMEOUT 900 RUN_SERIAL TRUE)
  if(NOT TARGET PkgConfig::PULSE_SIMPLE)
    pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  endif()
  target_link_libraries(${t} PRIVATE PkgConfig::PULSE_SIMPLE)
endforeach()

# The meeting under audio-server faults freezes and restarts the shared test audio server.
desktop_tests(t e2e_audio_server_faults_test)
if(t)
  set_tests_properties(e2e_audio_server_faults_test PROPERTIES
                       RESOURCE_LOCK "local_program;audio_server" TIMEOUT 600 RUN_SERIAL TRUE)
  if(NOT TARGET PkgConfig::PULSE_SIMPLE)
    pkg_check_modules(PULSE_SIMPLE REQUIRED IMPORTED_TARGET libpulse-simple)
  endif()
  target_link_libraries(e2e_audio_server_faults_test PRIVATE PkgConfig::PULSE_SIMPLE)
endif()

# The tests that judge audio played at real time: scripts/test runs them on their own, with the
# sanitizer builds paused. A virtual machine's host schedules its busy processors as any other
# load, whatever priority a process has inside: a CI machine kept busy by the builds was seen to
# stop the player and the audio server, at a real-time priority, for 0.25-1.6 s every few seconds.
desktop_tests(tests audio_manager_echo_path_itest audio_mic_recovery_itest e2e_meeting_test
              e2e_engine_faults_test e2e_audio_server_faults_test e2e_local_run_test
              e2e_local_run_outage_test e2e_transcript_crash_test)
foreach(t ${tests})
  set_property(TEST ${t} APPEND PROPERTY LABELS realtime)
endforeach()

# The tests whose code runs on several threads outside the runtime: broadcast, the capture
# controller and its state, the device manager, the audio worker, its processors and its
# microphone recovery, the transcription client, its stream and its WebSocket transport, the
# transcript repository, and the overlay link. scripts/test --tsan builds `tsan_tests` in a
# ThreadSanitizer build of the whole tree and runs the label.
desktop_tests(tests
  services_event_bus_broadcast_event_bus_test
  audio_capture_controller_test records_capture_state_test audio_chunk_queue_test
  services_device_manager_device_manager_test
  audio_manager_worker_test audio_manager_mic_recovery_test
  audio_manager_system_audio_callback_test
  audio_manager_multichannel_processor_test audio_manager_chat_processor_test
  services_transcription_transcription_client_test services_transcription_stream_task_test
  services_transcription_speech_roundtrip_itest platform_beast_speech_client_itest
  services_transcript_repo_cloud_repository_test services_transcript_repo_repository_itest
  services_pelda_ipc_core_test services_pelda_ipc_lifecycle_test
  services_pelda_ipc_overlay_link_itest services_pelda_ipc_commands_itest
  platform_unix_socket_pipe_itest)
foreach(t ${tests})
  set_property(TEST ${t} APPEND PROPERTY LABELS tsan)
endforeach()
if(DESKTOP_TSAN)
  # the overlay link's test starts the companion stand-in
  add_custom_target(tsan_tests DEPENDS companion ${tests})
endif()

# Every fuzz target, linked with a main that replays its checked-in seeds instead of libFuzzer:
# in the sanitizer build, so each target compiles on every test run and its corpus runs under
# ASan and UBSan (scripts/fuzz still does the fuzzing, with clang).
if(DESKTOP_SANITIZE)
  file(GLOB FUZZ_REPLAY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  # the replaying main is compiled once for all of them
  add_library(fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_compile_options(fuzz_replay_main PRIVATE ${DESKTOP_WARNINGS})
  foreach(src ${FUZZ_REPLAY_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" name ${name})
    add_executable(fuzz_${name}_replay ${src} $<TARGET_OBJECTS:fuzz_replay_main>)
    target_include_directories(fuzz_${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/fuzz)
    target_compile_options(fuzz_${name}_replay PRIVATE ${DESKTOP_WARNINGS})
    target_precompile_headers(fuzz_${name}_replay REUSE_FROM desktop_test_support)
    target_link_libraries(fuzz_${name}_replay PRIVATE desktop_test_support)
    add_test(NAME fuzz_${name}_replay
             COMMAND fuzz_${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_${name}_replay PROPERTIES LABELS unit TIMEOUT 300)
  endforeach()
endif()
