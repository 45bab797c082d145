#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Every diagnostic of the service is one whole line on standard output (or, for a
// background task that fails, on standard error). Lines from different threads never
// interleave: each is written with one call under one lock.
namespace console {

void out(std::string_view line);
void err(std::string_view line);

// Text from outside (a client's metadata, say) made safe for a line: backslashes and
// bytes that are not printable ASCII become escapes (\\, \n, \xNN), so it can neither
// break the line nor forge another.
std::string escaped(std::string_view text);

// Redirects standard-output lines, for tests that read them back. nullptr restores stdout.
void redirect_out(std::FILE* file);

}  // namespace console
