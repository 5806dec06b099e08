# Fails when native_sources.txt (what setup.py compiles) and the sources of
# the CMake targets differ, naming the files on one side only.
#   cmake -DLISTED=native_sources.txt -DBUILT=cmake_native_sources.txt -DTARGETS=... -P ...
cmake_minimum_required(VERSION 3.25)
file(STRINGS ${LISTED} lines)
set(listed "")
foreach(line ${lines})
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "")
    list(APPEND listed ${line})
  endif()
endforeach()
file(STRINGS ${BUILT} built)

set(only_listed ${listed})
set(only_built ${built})
if(built)
  list(REMOVE_ITEM only_listed ${built})
endif()
if(listed)
  list(REMOVE_ITEM only_built ${listed})
endif()
set(twice ${listed})
list(REMOVE_DUPLICATES twice)
list(LENGTH twice unique)
list(LENGTH listed all)
if(only_listed OR only_built OR NOT unique EQUAL all)
  list(JOIN only_listed " " a)
  list(JOIN only_built " " b)
  list(JOIN TARGETS ", " targets)
  message(FATAL_ERROR "python/native_sources.txt and the targets ${targets} differ:\n"
    "  only in native_sources.txt: ${a}\n"
    "  only in the CMake targets:  ${b}\n"
    "  native_sources.txt has ${all} entries, ${unique} of them different\n"
    "Make both name the same files (the targets are read when cmake configures).")
endif()
list(LENGTH built count)
list(JOIN TARGETS ", " targets)
message(STATUS "native_sources.txt matches the ${count} sources of ${targets}")
