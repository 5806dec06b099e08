# Makes the .py and .pyi files under TO those under FROM: copies the new and
# changed ones, removes the ones no longer there. Other files (the module) stay.
#   cmake -DFROM=... -DTO=... -P sync_package.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources RELATIVE ${FROM} ${FROM}/*.py ${FROM}/*.pyi)
list(FILTER sources EXCLUDE REGEX "(^|/)__pycache__/")
foreach(file ${sources})
  file(COPY_FILE ${FROM}/${file} ${TO}/${file} ONLY_IF_DIFFERENT)
endforeach()
file(GLOB_RECURSE copies RELATIVE ${TO} ${TO}/*.py ${TO}/*.pyi)
foreach(file ${copies})
  if(NOT file IN_LIST sources)
    file(REMOVE ${TO}/${file})
  endif()
endforeach()
