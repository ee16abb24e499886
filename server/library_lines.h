// The library writes its own lines to the process's standard output and
// error: a few at load, and several per millisecond while a login waits for
// a holder that does not let go.  The server keeps them out of its output:
// both streams pass through a filter that drops the library's lines, counts
// the signals it sends, and forwards everything else unchanged.
#pragma once

#include <cstdint>

namespace vorn_ds {

// Starts the filter on standard output and standard error; call once, early.
// Returns false, leaving both streams as they were, when it cannot.
bool filter_library_lines();

// How often the library signalled a holder ("Sending signal"), once every
// line written so far has passed the filter.
std::uint64_t library_signals_sent();

// Puts standard output and error back and forwards what is left; call once
// at the end.
void stop_filtering_library_lines();

}  // namespace vorn_ds
