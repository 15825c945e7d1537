# velto_library(NAME DIR [NO_ASIO] [DEPS ...] [PARTS SUB ...]): one static library from every .cpp in DIR and
# in the sub-folders PARTS names (the parts of one layer, such as the hub's, not layers of their own).
#
# The folder is a layer: its files may include only headers of its own folder (and parts) and of the velto
# libraries it links (directly or through them), and a NO_ASIO layer may not include Boost.Asio at all. A check
# runs before the library compiles, so a forbidden include fails the build with the file and line.
set_property(GLOBAL PROPERTY VELTO_LAYER_CHECKS "")
set_property(GLOBAL PROPERTY VELTO_LIBRARIES "")
function(velto_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NO_ASIO" "" "PARTS")
  set(deps ${arg_UNPARSED_ARGUMENTS})
  set(dirs ${dir})
  foreach(part ${arg_PARTS})
    list(APPEND dirs ${dir}/${part})
  endforeach()
  set(srcs "")
  set(hdrs "")
  foreach(d ${dirs})
    file(GLOB d_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    file(GLOB d_hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.h)
    list(APPEND srcs ${d_srcs})
    list(APPEND hdrs ${d_hdrs})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} ${scope} ${deps})
  set(no_asio "")
  if(arg_NO_ASIO)
    set(no_asio NO_ASIO)
  endif()
  velto_layer(${name} ${dir} ${srcs} ${hdrs} ${no_asio} DIRS ${dirs} DEPS ${deps})
  if(srcs AND NOT arg_NO_ASIO)
    velto_precompile_auto(${name} asio "")
  endif()
endfunction()

# velto_layer(TARGET DIR FILES... DEPS deps... [DIRS dirs...] [NO_ASIO]): records the folders TARGET may
# include (DIR, or DIRS when given, and those of its deps) and checks FILES against them. Used by
# velto_library and by libraries that list their sources themselves.
function(velto_layer name dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NO_ASIO" "" "DEPS;DIRS")
  set(allowed ${dir} ${arg_DIRS})
  foreach(dep ${arg_DEPS})
    if(TARGET ${dep})
      get_target_property(dep_dirs ${dep} VELTO_DIRS)
      if(dep_dirs)
        list(APPEND allowed ${dep_dirs})
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(TARGET ${name} PROPERTY VELTO_DIRS ${allowed})
  # For the test programs: tests/DIR holds the tests of TARGET.
  set_property(TARGET ${name} PROPERTY VELTO_DIR ${dir})
  set_property(GLOBAL APPEND PROPERTY VELTO_LIBRARIES ${name})
  set(files ${arg_UNPARSED_ARGUMENTS})
  if(NOT files)
    return()
  endif()
  string(REPLACE "/" "_" stem ${dir})
  set(stamp ${CMAKE_BINARY_DIR}/layer-checks/${stem}.ok)
  string(REPLACE ";" "|" allowed_arg "${allowed}")
  string(REPLACE ";" "|" files_arg "${files}")
  set(no_asio OFF)
  if(arg_NO_ASIO)
    set(no_asio ON)
  endif()
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DFILES=${files_arg}" "-DALLOWED=${allowed_arg}" -DNO_ASIO=${no_asio}
            -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayer.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/CheckLayer.cmake
    COMMENT "Checking the includes of ${dir}" VERBATIM)
  add_custom_target(${name}_layer_check DEPENDS ${stamp})
  add_dependencies(${name} ${name}_layer_check)
endfunction()

# velto_test(NAME DIR [LIBS ...]): one GoogleTest program from every .cpp in tests/DIR.
function(velto_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE velto_test_support GTest::gmock_main ${ARGN})
  # `make tsan` builds only the programs with threaded tests (suites named *Threaded*).
  foreach(src ${srcs})
    file(STRINGS ${src} threaded REGEX "TEST(_F|_P)?\\( *[A-Za-z0-9_]*Threaded")
    if(threaded)
      add_dependencies(velto_threaded_tests ${name})
      break()
    endif()
  endforeach()
  velto_precompile_auto(${name} asio-tests tests BY ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# velto_bench(NAME SOURCE [LIBS ...])
function(velto_bench name src)
  add_executable(${name} ${src})
  add_dependencies(velto_benches ${name})
  target_link_libraries(${name} PRIVATE benchmark::benchmark ${ARGN})
endfunction()

# velto_fuzz(NAME SOURCE [LIBS ...])
function(velto_fuzz name src)
  add_executable(${name} ${src})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARGN})
endfunction()

# Precompiled headers: the Asio and GoogleTest headers that nearly every file of a target includes, parsed once
# per build instead of once per file. velto_library and velto_test pick the kind by what the target links (see
# velto_precompile_auto); the kinds themselves are made once, after every library (velto_pch_kind). Every file
# keeps its own includes: the layer check reads the files themselves, and the TSan build compiles with VELTO_PCH
# off, so a file that forgets an include fails there.
set(VELTO_PCH_STD <chrono> <functional> <map> <memory> <mutex> <optional> <string> <variant> <vector>)
set(VELTO_PCH_ASIO
    <boost/asio/any_completion_handler.hpp> <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp>
    <boost/asio/cancellation_signal.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
    <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(VELTO_PCH_GTEST <gtest/gtest.h>)

# velto_pch_kind(KIND HEADERS headers... FLAGS_OF libs...): one precompiled header, made in a small target of its
# own (velto_pch_KIND) that compiles like a target linking LIBS. GCC takes a precompiled header only into files
# compiled with the same code-generation flags and falls back to the headers themselves, with a warning
# (-Winvalid-pch), elsewhere.
function(velto_pch_kind kind)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS;FLAGS_OF")
  if(NOT VELTO_PCH)
    return()
  endif()
  set(holder ${CMAKE_BINARY_DIR}/pch/${kind}.cpp)
  if(NOT EXISTS ${holder})
    file(WRITE ${holder} "// Compiled only to make the precompiled header of kind ${kind}.\n")
  endif()
  add_library(velto_pch_${kind} OBJECT ${holder})
  target_link_libraries(velto_pch_${kind} PRIVATE ${arg_FLAGS_OF})
  target_precompile_headers(velto_pch_${kind} PRIVATE ${arg_HEADERS})
endfunction()

# velto_precompile(TARGET KIND): TARGET's files are compiled with the precompiled header of KIND.
function(velto_precompile target kind)
  if(VELTO_PCH AND TARGET ${target})
    target_precompile_headers(${target} REUSE_FROM velto_pch_${kind})
  endif()
endfunction()

# velto_links(OUT TARGET REGEX): whether TARGET is or links a library whose name matches REGEX, itself or through
# the project's libraries it links.
function(velto_links out target regex)
  set(${out} OFF PARENT_SCOPE)
  if(target MATCHES "${regex}")
    set(${out} ON PARENT_SCOPE)
    return()
  endif()
  if(target MATCHES "^\\$<|::" OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(own ${target} LINK_LIBRARIES)
    list(APPEND libs ${own})
  endif()
  foreach(lib ${libs})
    velto_links(found ${lib} "${regex}")
    if(found)
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# velto_precompile_auto(TARGET ASIO_KIND PLAIN_KIND [BY libs...]): ASIO_KIND when TARGET (or the libraries BY
# names) is or links the runtime, and so sees Asio; PLAIN_KIND, if not empty, otherwise. Qt's targets compile
# position-independent code, which the precompiled headers are not, so they go without.
function(velto_precompile_auto target asio_kind plain_kind)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "BY")
  set(by ${arg_BY})
  if(NOT by)
    set(by ${target})
  endif()
  set(asio OFF)
  foreach(lib ${by})
    velto_links(qt ${lib} "^Qt6::")
    if(qt)
      return()
    endif()
    velto_links(runtime ${lib} "^velto_runtime$")
    if(runtime)
      set(asio ON)
    endif()
  endforeach()
  if(asio)
    velto_precompile(${target} ${asio_kind})
  elseif(plain_kind)
    velto_precompile(${target} ${plain_kind})
  endif()
endfunction()

# The libraries' kind, made before them because a target can only reuse a precompiled header that exists.
velto_pch_kind(asio HEADERS ${VELTO_PCH_STD} ${VELTO_PCH_ASIO} FLAGS_OF velto_base Boost::headers)
