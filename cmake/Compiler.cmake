# The compiler of record is clang 16 with libstdc++: g++ 12 (Debian 12's default)
# miscompiles coroutines, and the whole service is coroutines. Included before
# project(), so it only picks the default; CXX or -DCMAKE_CXX_COMPILER still win, and
# whatever is chosen must pass the check below.
if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
  find_program(QV_CLANGXX NAMES clang++-16)
  if(QV_CLANGXX)
    set(CMAKE_CXX_COMPILER ${QV_CLANGXX})
  endif()
endif()
