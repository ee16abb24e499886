/*
 * Owns or adopts a sim-root directory and the shared state mapped from it. make_fresh creates a
 * private temporary directory that is removed when its owning SimRoot is destroyed. adopt creates
 * or takes a directory and never removes it. Every construction lays out the root through
 * made_layout before mapping its state. The setters and readers each take the state lock for a
 * single call.
 */
#include "vornsim/sim_root.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "state/root_layout.h"
#include "state/shared_state.h"
#include "state/state_file.h"

namespace vornsim {
namespace fs = std::filesystem;

namespace {

// Creates the root with owner-only permissions when it is missing. It then refuses any root for
// which root_problem returns text, and creates the parent directories of the lock and calibration
// files before mapping.
std::shared_ptr<const state::StateMapping> made_layout(const fs::path& root) {
    // A new root is its creator's alone; an existing one is checked as it is
    // mapped.
    if (!fs::exists(root)) {
        if (root.has_parent_path()) {
            fs::create_directories(root.parent_path());
        }
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all);
    }
    if (const std::string problem = root_problem(root); !problem.empty()) {
        throw std::runtime_error("refusing the sim root: " + problem);
    }
    fs::create_directories(layout::lock_file(root).parent_path());
    fs::create_directories(layout::calibration_file(root).parent_path());
    return std::make_shared<const state::StateMapping>(root);
}

}  // namespace

// made_layout reads path_ after the move, which relies on path_ being declared before state_ in
// the class.
SimRoot::SimRoot(fs::path path, bool owned)
    : path_(std::move(path)), owned_(owned), state_(made_layout(path_)) {}

// The source gives up ownership, so only one of the two destructors removes the directory; the
// state mapping is shared between them.
SimRoot::SimRoot(SimRoot&& other) noexcept
    : path_(std::move(other.path_)), owned_(other.owned_), state_(other.state_) {
    other.owned_ = false;
}

SimRoot::~SimRoot() {
    if (owned_) {
        std::error_code ignored;
        // Errors are swallowed because a destructor must not throw.
        fs::remove_all(path_, ignored);
    }
}

SimRoot SimRoot::make_fresh() {
    // mkdtemp rewrites the XXXXXX in place, so the string must be writable. On success it holds
    // the new path, created with owner-only permissions.
    std::string pattern = (fs::temp_directory_path() / "vornsim.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create a sim root");
    }
    return SimRoot(fs::path(pattern), true);
}

SimRoot SimRoot::adopt(const fs::path& path) {
    return SimRoot(fs::absolute(path), false);
}

bool SimRoot::is_sim_root(const fs::path& path) {
    return fs::exists(layout::state_file(path));
}

void SimRoot::set_device_present(Device device, bool present) const {
    // The flag is stored inverted: a zero in device_absent reads as present.
    state_->lock()->device_absent[static_cast<int>(device)] = present ? 0 : 1;
}

bool SimRoot::device_present(Device device) const {
    return state_->lock()->device_absent[static_cast<int>(device)] == 0;
}

void SimRoot::set_calibration(std::string_view text) const {
    replace_state_file(calibration_file(), text);
}

void SimRoot::remove_calibration() const {
    fs::remove(calibration_file());
}

std::vector<CalibrationRead> SimRoot::calibration_reads() const {
    std::vector<CalibrationRead> reads;
    // Holds only the opens the log still keeps; calibration_reads_dropped counts the rest.
    for (const auto& open : state_->lock()->calibration_opens.kept()) {
        reads.push_back({open.stream_reads, open.mailbox_exchanges});
    }
    return reads;
}

std::uint64_t SimRoot::calibration_reads_dropped() const {
    return state_->lock()->calibration_opens.dropped();
}

// One limit is applied to all three logs at once, under a single lock.
void SimRoot::set_log_entries(std::uint64_t entries) const {
    const state::LockedState shared = state_->lock();
    shared->stream.reads.set_limit(entries);
    shared->mailbox.exchanges.set_limit(entries);
    shared->calibration_opens.set_limit(entries);
}

fs::path SimRoot::lock_file() const {
    return layout::lock_file(path_);
}

fs::path SimRoot::calibration_file() const {
    return layout::calibration_file(path_);
}

}  // namespace vornsim
