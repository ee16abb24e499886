// info: the devices, the sampling frequency, the login level and the
// calibration file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "common/calibration_check.h"
#include "common/failure.h"
#include "common/output.h"
#include "common/unit_library.h"
#include "vorn_if.h"
#include "vorn_protocol/paths.h"
#include "vornctl/subcommands.h"

namespace vornctl {
namespace {

// A negative descriptor means not open, and 5 gives "open (fd 5)".
std::string open_state(int descriptor) {
    return descriptor >= 0 ? "open (fd " + std::to_string(descriptor) + ")" : "not open";
}

// Reads the library's globals directly. Record keeps insertion order, so the fields print in the
// order they are set here.
void show_info(Format format) {
    Record info;
    info["sample_stream_device"] = open_state(*unit_globals().fd_DMA);
    info["mailbox_device"] = open_state(*unit_globals().fd_Mbox);
    info["lock_file"] = open_state(*unit_globals().fd_Lock);
    info["sampling_frequency_hz"] = *unit_globals().SAMP_FREQ;
    info["login_level"] = level_name(getLockStatus());
    info["calibration_file"] = vorn::kCalibrationFile;

    double scale_x = 1.0;
    double scale_y = 1.0;
    double roi_x = 0, roi_y = 0, roi_i0_min = 0, roi_i0_max = 0, roc = 0;
    // Both reads must return 0. && skips the ROC and ROI read when the scaling read fails.
    const bool readable = getBPMscaling(&scale_x, &scale_y) == 0 &&
                          getROCandROI(&roi_x, &roi_y, &roi_i0_min, &roi_i0_max, &roc) == 0;
    // A missing or damaged file is what this command is asked about, not a
    // failure of it: it is told, with what the library makes of it.
    const vorn_tools::CalibrationState calibration = vorn_tools::check_calibration();
    // When either read fails, only the calibration problem and the unit-scale text are shown, with
    // no ROC or ROI values.
    if (!readable) {
        info["calibration"] = calibration.problem.empty() ? "cannot be read" : calibration.problem;
        info["scale_x"] = "1 (unit scale: positions, statistics and setpoints pass unscaled)";
        info["scale_y"] = "1 (unit scale)";
    } else {
        // Both reads can succeed while the check still reports a problem, and in that case the
        // problem replaces "read".
        info["calibration"] = calibration.usable ? "read" : calibration.problem;
        info["scale_x"] = scale_x;
        info["scale_y"] = scale_y;
        info["roi_x"] = roi_x;
        info["roi_y"] = roi_y;
        info["roi_i0_min"] = roi_i0_min;
        info["roi_i0_max"] = roi_i0_max;
        info["roc"] = roc;
    }
    print(info, format, std::cout);
}

}  // namespace

void add_info(CLI::App& app, Session& session) {
    CLI::App* info = app.add_subcommand(
        "info",
        "Show which devices opened, the sampling frequency, the login level, and the "
        "calibration file with its scale factors and ROC and ROI values");
    auto format = std::make_shared<Format>(Format::table);
    add_format_flags(*info, *format);
    info->callback([info, &session, format] {
        // This is a view-level command, so main logs in for it only when --account is given.
        session.choose(*info, Level::view, [format] { show_info(*format); });
    });
}

}  // namespace vornctl
