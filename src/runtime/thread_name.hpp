#pragma once

#include <string>
#include <string_view>

namespace rt {

// Names the calling thread, so that top -H and traces tell the service's threads apart.
// The kernel keeps 15 bytes of it.
void name_this_thread(std::string_view name);

// The calling thread's name.
std::string this_thread_name();

}  // namespace rt
