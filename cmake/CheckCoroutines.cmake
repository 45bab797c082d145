# Compiles and runs a known miscompilation of co_await with the compiler in use, at -O1
# and -O2, and refuses to go on when it fails.
foreach(level 1 2)
  try_run(QV_CORO_RUN QV_CORO_COMPILED
    ${CMAKE_BINARY_DIR}/coroutine_check_O${level}
    ${CMAKE_CURRENT_LIST_DIR}/coroutine_check.cpp
    CMAKE_FLAGS -DCMAKE_CXX_FLAGS=-O${level}
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    COMPILE_OUTPUT_VARIABLE QV_CORO_COMPILE_OUTPUT
    RUN_OUTPUT_VARIABLE QV_CORO_OUTPUT)
  if(NOT QV_CORO_COMPILED OR NOT QV_CORO_RUN EQUAL 0 OR QV_CORO_OUTPUT MATCHES "BUG")
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) miscompiles C++20 "
      "coroutines (cmake/coroutine_check.cpp at -O${level}: ${QV_CORO_OUTPUT}${QV_CORO_COMPILE_OUTPUT}). "
      "Build with clang 16 (Debian package clang-16): scripts/build does, or pass "
      "-DCMAKE_CXX_COMPILER=clang++-16.")
  endif()
endforeach()
