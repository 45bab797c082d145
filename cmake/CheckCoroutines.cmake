# Compiles and runs known coroutine miscompilations with the compiler in use and refuses
# to go on when one of them shows:
#   coroutine_check.cpp               the unselected arm of a conditional in a co_await
#                                     operand is evaluated (g++ 12), at -O1 and -O2;
#   coroutine_frame_check.cpp         the frame is used after await_suspend handed the
#                                     coroutine on (clang before 19), at -O0 under ASan;
#   coroutine_thread_local_check.cpp  a thread_local's address is kept across a
#                                     suspension (clang before 19), at -O2.
function(qv_check_coroutines source)
  set(flags ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  string(MAKE_C_IDENTIFIER "${name}${flags}" key)
  # The flags go on the compile line after the project's own, so that they win.
  try_run(QV_RUN_${key} QV_COMPILED_${key}
    ${CMAKE_BINARY_DIR}/coroutine_checks/${key}
    ${CMAKE_CURRENT_LIST_DIR}/${source}
    COMPILE_DEFINITIONS ${flags}
    LINK_OPTIONS ${flags}
    LINK_LIBRARIES Threads::Threads
    CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON
    COMPILE_OUTPUT_VARIABLE compile_output
    RUN_OUTPUT_VARIABLE run_output)
  if(NOT QV_COMPILED_${key} OR NOT QV_RUN_${key} EQUAL 0 OR run_output MATCHES "BUG|ERROR")
    if(QV_COMPILED_${key})
      string(REGEX MATCH "BUG[^\n]*|ERROR: AddressSanitizer: [a-z-]+" why "${run_output}")
    else()
      set(why "it does not compile: ${compile_output}")
    endif()
    string(REPLACE ";" " " shown "${flags}")
    message(FATAL_ERROR
      "${CMAKE_CXX_COMPILER} (${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}) miscompiles C++20 "
      "coroutines (cmake/${source} with ${shown}: ${why}). "
      "Build with clang 19 (Debian package clang-19): scripts/build does, or pass "
      "-DCMAKE_CXX_COMPILER=clang++-19.")
  endif()
endfunction()

find_package(Threads REQUIRED)
qv_check_coroutines(coroutine_check.cpp -O1)
qv_check_coroutines(coroutine_check.cpp -O2)
qv_check_coroutines(coroutine_frame_check.cpp -O0 -fsanitize=address)
qv_check_coroutines(coroutine_thread_local_check.cpp -O2)
