# Compiles through ccache when it is installed, so a rebuild, a second build folder or a fresh clone of the
# repository on the same machine takes the objects compiled before. The settings travel with each call and
# leave the user's ccache.conf alone:
#   CCACHE_BASEDIR     paths below the source folder are hashed relative to the build folder, so every clone
#                      whose build folder sits at the same place inside it hashes the same command lines
#   CCACHE_NOHASHDIR   the build folder's own path is not hashed (debug info keeps the first build's folder)
# A launcher of the user's own is kept; a plain `ccache` one gets these settings.
option(VELTO_CCACHE "Compile through ccache when it is installed" ON)
if(NOT VELTO_CCACHE)
  return()
endif()
find_program(VELTO_CCACHE_PROGRAM ccache)
if(NOT VELTO_CCACHE_PROGRAM)
  return()
endif()
foreach(lang C CXX)
  if(CMAKE_${lang}_COMPILER_LAUNCHER AND NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "(^|/)ccache$")
    continue()
  endif()
  set(CMAKE_${lang}_COMPILER_LAUNCHER
      env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${VELTO_CCACHE_PROGRAM})
endforeach()
