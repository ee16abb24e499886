// The launcher's options for a ring of units that share one beam: make the
// ring and its units' roots, or join one, and run the command for one unit
// or once for every unit.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace vornsim::launcher {

struct RingOptions {
    std::string dir;
    std::string ring_file;
    std::optional<std::uint32_t> units;
    std::optional<std::uint32_t> unit_index;
    std::uint64_t buffer_records = 8192;
};

void add_ring_options(CLI::App& app, RingOptions& options);

}  // namespace vornsim::launcher
