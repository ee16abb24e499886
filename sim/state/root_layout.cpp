/*
 * Maps the unit's fixed absolute paths onto a sim root. Redirected files keep their own path
 * beneath the root, two device paths are recognised as emulated, and the simulator's own state and
 * stream records sit in the root's .vornsim control directory.
 */
#include "state/root_layout.h"

#include "vorn_protocol/paths.h"

namespace vornsim::layout {
bool is_redirected_file(std::string_view path) {
    return path == vorn::kLockFile || path == vorn::kCalibrationFile;
}

std::filesystem::path below_root(const std::filesystem::path& root, std::string_view fixed_path) {
    // relative_path drops the leading slash. Without it, appending an absolute path would replace
    // the root: root /r with fixed path /a/b gives /a/b, not /r/a/b.
    return root / std::filesystem::path(fixed_path).relative_path();
}

std::optional<Device> emulated_device(std::string_view path) {
    if (path == vorn::kSampleStreamDevice) {
        return Device::sample_stream;
    }
    if (path == vorn::kMailboxDevice) {
        return Device::mailbox;
    }
    // Any other path, the redirected files included, is not a device.
    return std::nullopt;
}

std::filesystem::path control_dir(const std::filesystem::path& root) {
    return root / ".vornsim";
}

std::filesystem::path lock_file(const std::filesystem::path& root) {
    return below_root(root, vorn::kLockFile);
}

std::filesystem::path calibration_file(const std::filesystem::path& root) {
    return below_root(root, vorn::kCalibrationFile);
}

std::filesystem::path state_file(const std::filesystem::path& root) {
    return control_dir(root) / "state";
}

std::filesystem::path records_file(const std::filesystem::path& root) {
    return control_dir(root) / "stream.records";
}

}  // namespace vornsim::layout
