// Where a sim root keeps each file; the one place that both the preload and
// the setup API take the layout from.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "vornsim/sim_root.h"

namespace vornsim::layout {

inline constexpr const char* kRootVariable = "VORNSIM_ROOT";

// The unit's fixed paths that map onto plain files below the root, and where.
bool is_redirected_file(std::string_view path);
std::filesystem::path below_root(const std::filesystem::path& root, std::string_view fixed_path);
// The unit's fixed paths that are emulated devices.
std::optional<Device> emulated_device(std::string_view path);

std::filesystem::path control_dir(const std::filesystem::path& root);

std::filesystem::path lock_file(const std::filesystem::path& root);
std::filesystem::path calibration_file(const std::filesystem::path& root);

// The mapped state shared by every process of the root.
std::filesystem::path state_file(const std::filesystem::path& root);
// The records that the stream serves from a file, copied in.
std::filesystem::path records_file(const std::filesystem::path& root);

}  // namespace vornsim::layout
