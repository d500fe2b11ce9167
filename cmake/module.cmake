set(OBV_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Warnings are errors in development builds (scripts/test.sh); packagers' Release builds with
# newer or older compilers must not fail on a compiler's false positive.
if(OBV_WERROR)
  list(APPEND OBV_WARNINGS -Werror)
  # g++ 12 at -O3 reports overflows inside libstdc++'s own string code that cannot happen (these
  # checks run after inlining, on paths the optimizer failed to prune); they stay warnings there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release")
    list(APPEND OBV_WARNINGS -Wno-error=stringop-overflow -Wno-error=array-bounds
         -Wno-error=restrict -Wno-error=stringop-overread -Wno-error=free-nonheap-object)
  endif()
endif()

# obv_module(NAME [DEPS target...] [SOURCES file...])
# One static library per module folder; sources default to the folder's *.cpp.
function(obv_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  target_compile_options(${name} PRIVATE ${OBV_WARNINGS})
  obv_register_module(${name})
endfunction()

# Module libraries register themselves so that the unit-test binary links all of them.
set_property(GLOBAL PROPERTY OBV_MODULES "")
function(obv_register_module name)
  set_property(GLOBAL APPEND PROPERTY OBV_MODULES ${name})
endfunction()

# obv_embed(TARGET FILE SYMBOL): compiles FILE into TARGET as
#   namespace obv::embedded { extern const std::string_view SYMBOL; }
function(obv_embed target file symbol)
  get_filename_component(abs ${file} ABSOLUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
  file(READ ${abs} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp)
  file(WRITE ${out}.tmp
    "#include <string_view>\nnamespace obv::embedded {\n"
    "static const unsigned char ${symbol}_data[] = {${bytes} 0};\n"
    "extern const std::string_view ${symbol};\n"
    "const std::string_view ${symbol}(reinterpret_cast<const char*>(${symbol}_data), ${size});\n}\n")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  target_sources(${target} PRIVATE ${out})
endfunction()
