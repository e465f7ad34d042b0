# The test trees of scripts/test compile the core in batches of its sources (a unity build): each
# source repeats the same instantiations of Asio, fmt and the JSON library, and a batch of eight
# costs about a third of its sources compiled one by one. The sources' private names live in
# anonymous namespaces, which a batch shares: the names many sources give their own log target
# are renamed per source, and a source whose private names clash with another's is compiled alone.
option(DESKTOP_UNITY "Compile the core in batches of sources (the test trees)" OFF)
if(NOT DESKTOP_UNITY)
  return()
endif()
set(DESKTOP_UNITY_RENAMED kTarget kLogTarget kMenuTarget kSchedulerTarget)
set(before "#define DESKTOP_UNITY_CAT2(a, b) a##_##b\n#define DESKTOP_UNITY_CAT(a, b) DESKTOP_UNITY_CAT2(a, b)\n")
set(after "")
foreach(n ${DESKTOP_UNITY_RENAMED})
  string(APPEND before "#define ${n} DESKTOP_UNITY_CAT(${n}, DESKTOP_UNITY_ID)\n")
  string(APPEND after "#undef ${n}\n")
endforeach()
set_target_properties(desktop_core PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
  UNITY_BUILD_UNIQUE_ID DESKTOP_UNITY_ID UNITY_BUILD_CODE_BEFORE_INCLUDE "${before}"
  UNITY_BUILD_CODE_AFTER_INCLUDE "${after}")
set(DESKTOP_UNITY_ALONE)
list(TRANSFORM DESKTOP_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/src/)
if(DESKTOP_UNITY_ALONE)
  set_source_files_properties(${DESKTOP_UNITY_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
# g++ takes every source of a batch but the first for a header, and warns on each coroutine frame
# that holds a type of that source's unnamed namespace; a batch is one translation unit, so
# nothing is shared. Optimised, the batches' larger functions bring out g++ 12's false flow
# warnings inside libstdc++'s strings and optionals, as the test objects and the sanitizer
# builds have them: off there too. The core compiled source by source keeps them.
target_compile_options(desktop_core PRIVATE -Wno-subobject-linkage)
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  target_compile_options(desktop_core PRIVATE -Wno-array-bounds -Wno-maybe-uninitialized
    -Wno-stringop-overflow)
endif()
