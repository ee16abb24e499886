// What the calibration file holds for a tool that sends calibrated values.
// The library takes an unreadable file, or a line that fails to parse, as
// unit scale without a word; a tool that sends a setpoint in calibrated
// units must know, or 0.25 mm goes out as 0.25 device units.
#pragma once

#include <string>

namespace vorn_tools {

struct CalibrationState {
    bool usable = false;      // readable, and every line parses
    std::string problem;      // why not: "cannot be read (No such file or directory)"
    double scale_x = 1.0;     // as the library reads them
    double scale_y = 1.0;
};

CalibrationState check_calibration();

}  // namespace vorn_tools
