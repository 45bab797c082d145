#pragma once

#include <cstdio>
#include <string_view>

// Every diagnostic of the service is one whole line on standard output (or, for a
// background task that fails, on standard error). Lines from different threads never
// interleave: each is written with one call under one lock.
namespace console {

void out(std::string_view line);
void err(std::string_view line);

// Redirects standard-output lines, for tests that read them back. nullptr restores stdout.
void redirect_out(std::FILE* file);

}  // namespace console
