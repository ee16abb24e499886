// Generated streams: a shape computed from each record's number, so that any
// record can be made again from its number alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "state/shared_state.h"

namespace vornsim::sources {

// Records `first` on, into `bytes` bytes of `buffer`; a last record that does
// not fit whole is cut where the buffer ends.
void generate(const state::GeneratorSetting& setting, std::uint64_t first, std::byte* buffer,
              std::size_t bytes);

}  // namespace vornsim::sources
