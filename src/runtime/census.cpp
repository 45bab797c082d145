/*
 * Returns the one process-wide Census, built on first call.
 */
#include "runtime/census.hpp"

namespace rt {

Census& census() {
    static Census counts;
    return counts;
}

}  // namespace rt
