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
  target_link_libraries(${name} PRIVATE velto_test_support velto_test_main ${ARGN})
  # A test program is not position independent: a sanitized one as PIE carries millions of relative
  # relocations, and applying them took most of each test process's start.
  target_link_options(${name} PRIVATE -no-pie)
  # `make tsan` builds only the programs with threaded tests (suites named *Threaded*).
  foreach(src ${srcs})
    file(STRINGS ${src} threaded REGEX "TEST(_F|_P)?\\( *[A-Za-z0-9_]*Threaded")
    if(threaded)
      add_dependencies(velto_threaded_tests ${name})
      break()
    endif()
  endforeach()
  velto_test_suites(${name})
endfunction()

# velto_test_suites(NAME): after NAME links, one CTest test per suite of its tests (cmake/AddTestSuites.cmake).
# A suite may take VELTO_TEST_TIMEOUT seconds; tests/suite-seconds.txt says how long the slow ones take, so that
# they start first (refresh it from a test run's "Passed … sec" lines when suites move).
function(velto_test_suites name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${name}> -DOUT=${out} -DTIMEOUT=${VELTO_TEST_TIMEOUT}
            -DSECONDS=${CMAKE_SOURCE_DIR}/tests/suite-seconds.txt
            -P ${CMAKE_SOURCE_DIR}/cmake/AddTestSuites.cmake
    VERBATIM)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/AddTestSuites.cmake
                                                         ${CMAKE_SOURCE_DIR}/tests/suite-seconds.txt)
  # Until the program is built, CTest shows one test that says so.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include}
    "if(EXISTS [==[${out}]==])\n  include([==[${out}]==])\nelse()\n"
    "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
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
