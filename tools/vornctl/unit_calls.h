// The library's calls as vornctl makes them: each either gives its values or
// throws a Failure that says what failed and why.  errno is read only after a
// call that failed in a system call; a short read is a failure of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/login.h"

namespace vornctl {

struct Positions {
    std::vector<double> x, y, i0;
};
Positions read_positions(std::uint32_t samples);

using Currents = std::array<double, 4>;
std::vector<Currents> read_currents(std::uint32_t samples);

struct Spectrum {
    std::vector<double> frequency, amplitude;
};
Spectrum read_spectrum(int slot, bool remove_mean);

struct Statistic {
    double mean, deviation;
};
struct PositionStatistics {
    Statistic x, y, i0;
};
PositionStatistics read_position_statistics();

int read_status();
unsigned read_configuration();
double read_setpoint(int channel);

struct LinkReadings {
    std::int16_t temperature;
    std::int32_t supply, transmitted, received;
};
LinkReadings read_link(int transceiver);

// Makes one setting call, which the library lets through at `gate` or above;
// `what` names it in a failure ("setting the window average").
void send_setting(const std::string& what, Level gate, const std::function<int()>& call);

// Setting commands say in one line what they set (and what the unit reads
// back, where it can), unless --quiet keeps them silent.
void keep_settings_quiet(bool quiet);
bool settings_quiet();
void tell_setting(const std::string& line);
// The shortest text that reads back as `value`.
std::string number_text(double value);

}  // namespace vornctl
