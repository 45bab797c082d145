# The compiler of record is clang 19 with libstdc++: g++ 12 (Debian 12's default) and
# clang 16 miscompile coroutines (cmake/CheckCoroutines.cmake shows how). Included before
# project(), so it only picks the default; CXX or -DCMAKE_CXX_COMPILER still win, and
# whatever is chosen must pass those checks.
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  find_program(QV_CLANGXX NAMES clang++-19)
  if(QV_CLANGXX)
    set(CMAKE_CXX_COMPILER ${QV_CLANGXX})
  endif()
endif()
