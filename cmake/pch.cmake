# Precompiled outside headers. Most translation units include the same heavy outside headers
# (nlohmann/json, fmt, absl's hash map, the standard library; the tests GoogleTest and
# cpp-httplib too). Each tree precompiles them once, in two sets, and every target reuses one:
#   obv_pch        libraries, programs, benchmarks and fuzz targets
#   obv_test_pch   what links GoogleTest: the above and the test headers
# A precompiled header fits only translation units compiled with its flags and definitions, so
# every target compiles with the definitions of every outside library (set before any target).
# Off unless asked for (-DOBV_PCH=ON), for two measured reasons. A fresh clone cannot reuse
# the compiler cache for anything compiled against a precompiled header (the header records the
# paths and times of its inputs, so each configure makes a new one and every object misses):
# CI and every fresh clone would compile all again. And g++ 12 loses track of which code a
# precompiled header took from system headers, so its warnings after inlining blame
# libstdc++'s own code (false errors under -Werror). A long-lived clang checkout gains from it.
option(OBV_PCH "precompile the heavy outside headers" OFF)

if(OBV_PCH)
  foreach(lib fmt::fmt spdlog::spdlog simdjson::simdjson PkgConfig::HTTPLIB)
    get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(defs)
      add_compile_definitions(${defs})
    endif()
    # pkg-config hands its definitions over as options (-DNAME).
    get_target_property(opts ${lib} INTERFACE_COMPILE_OPTIONS)
    foreach(opt IN LISTS opts)
      if(opt MATCHES "^-D(.+)$")
        add_compile_definitions(${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
endif()

set(OBV_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <absl/container/flat_hash_map.h> <fmt/format.h> <nlohmann/json.hpp>)

# obv_use_precompiled_headers(): every C++ target defined so far reuses one of the two sets.
function(obv_use_precompiled_headers)
  if(NOT OBV_PCH)
    return()
  endif()
  set(anchor ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
  add_library(obv_pch OBJECT ${anchor})
  target_link_libraries(obv_pch PRIVATE absl::flat_hash_map fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(obv_pch PRIVATE ${OBV_PCH_HEADERS})
  set(kinds obv_pch)
  if(OBV_BUILD_TESTS)
    add_library(obv_test_pch OBJECT ${anchor})
    target_link_libraries(obv_test_pch PRIVATE absl::flat_hash_map fmt::fmt
                          nlohmann_json::nlohmann_json obv_httplib GTest::gmock)
    target_precompile_headers(obv_test_pch PRIVATE ${OBV_PCH_HEADERS} <httplib.h>
                              <gtest/gtest.h> <gmock/gmock.h>)
  endif()

  obv_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(OBV_BUILD_TESTS AND "${libs}" MATCHES "GTest::")
      target_precompile_headers(${target} REUSE_FROM obv_test_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM obv_pch)
    endif()
  endforeach()
endfunction()

# obv_targets_below(DIR OUT): the targets defined in DIR and its subdirectories.
function(obv_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    obv_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
