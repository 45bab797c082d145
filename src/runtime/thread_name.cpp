/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "runtime/thread_name.hpp"

#include <pthread.h>

namespace rt {

void name_this_thread(std::string_view name) {
    // Cut to 15 bytes, leaving room for the terminating zero.
    const std::string shortened(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

std::string this_thread_name() {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

}  // namespace rt
