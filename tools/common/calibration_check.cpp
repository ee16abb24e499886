/*
 * Reads the calibration file through INIReader, as the library does, and reports whether it is
 * readable with every line parsing, plus the two BPM1 scales. A caller can then refuse to send
 * values that would otherwise be silently scaled by the default 1.0.
 */
#include "common/calibration_check.h"

#include <INIReader.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn_protocol/paths.h"

namespace vorn_tools {

CalibrationState check_calibration() {
    CalibrationState state;
    // The file is opened once only to obtain errno text, because INIReader's ParseError of -1
    // carries no reason.
    const int file = open(vorn::kCalibrationFile, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        state.problem = std::string("cannot be read (") + std::strerror(errno) + ")";
        return state;
    }
    close(file);
    const INIReader reader(vorn::kCalibrationFile);
    if (reader.ParseError() < 0) {
        state.problem = "cannot be read";
        return state;
    }
    state.scale_x = reader.GetReal("BPM1", "Scale_X", 1.0);
    state.scale_y = reader.GetReal("BPM1", "Scale_Y", 1.0);
    // A positive ParseError is the first line that failed; the scales were still read, and keys
    // that are missing default to 1.0.
    if (reader.ParseError() > 0) {
        state.problem = "has a line that fails to parse (line " +
                        std::to_string(reader.ParseError()) + ")";
        return state;
    }
    state.usable = true;
    return state;
}

}  // namespace vorn_tools
