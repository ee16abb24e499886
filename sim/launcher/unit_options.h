// The launcher's options for the simulated unit: its configuration, its
// clock, and faults of its optical link.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornsim/sim_root.h"

namespace vornsim::launcher {

struct UnitOptions {
    std::optional<double> rate_hz;
    std::string unit_file;
    std::optional<std::uint64_t> seed;
    bool realtime = false;
    std::uint64_t buffer_records = 65536;
    std::vector<unsigned> links_down;
};

void add_unit_options(CLI::App& app, UnitOptions& options);
// Throws std::invalid_argument for a unit the model cannot run.
void apply_unit_options(const SimRoot& root, const UnitOptions& options);

}  // namespace vornsim::launcher
