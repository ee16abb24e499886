/*
 * Turns the device's property strings into DeviceProperties, checking each one and throwing
 * PropertyProblem with a message that quotes the name, the given value and what is accepted. A
 * blank or absent property takes the default from property_declarations, which is also the table
 * of names, defaults and descriptions. Account and password file start from the environment source
 * and are replaced only by non-blank properties.
 */
#include "device_properties.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vorn_ds {
namespace {

// Upper bound in seconds for both periods.
constexpr double kLongestPeriod = 3600;

// Only spaces and tabs are stripped: " 0.5\t" becomes "0.5", and an all-blank string returns empty
// before substr is reached with npos.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string number_text(double value) {
    char text[32];
    // %g keeps bounds short in messages: 0.001 prints as 0.001, 1e-9 as 1e-09, 3600 as 3600.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

[[noreturn]] void refuse(const std::string& name, const std::string& value, const std::string& wanted) {
    throw PropertyProblem("the property " + name + " is \"" + value + "\"; it must be " + wanted);
}

double number_in(const std::string& name, const std::string& value, double lowest, double highest,
                 const std::string& kind) {
    const std::string wanted = kind + " from " + number_text(lowest) + " to " + number_text(highest);
    const std::string text = trimmed(value);
    char* end = nullptr;
    errno = 0;
    // Empty text becomes NaN so that the single check below refuses it.
    const double number = text.empty() ? NAN : std::strtod(text.c_str(), &end);
    // The end pointer must reach the text's end, so "0.5s" is refused; "nan" and "inf", which
    // strtod accepts, fail isfinite, and overflow sets ERANGE. AcquisitionPeriod "0.0005" fails
    // the range and is reported against "a number of seconds from 0.001 to 3600".
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(number) ||
        number < lowest || number > highest) {
        refuse(name, value, wanted);
    }
    return number;
}

unsigned whole_number_in(const std::string& name, const std::string& value, unsigned lowest, unsigned highest) {
    const std::string wanted =
        "a whole number from " + std::to_string(lowest) + " to " + std::to_string(highest);
    const std::string text = trimmed(value);
    // Digits only, so signs, decimals and inner spaces are refused; at most nine digits keeps the
    // value below 10^9, so strtoul cannot overflow. Leading zeros pass: "0010" reads as 10.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
        refuse(name, value, wanted);
    }
    const unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
    // Samples "100001" is refused against kMostSamples, and "0" against the lowest, 1.
    if (number < lowest || number > highest) {
        refuse(name, value, wanted);
    }
    return static_cast<unsigned>(number);
}

}  // namespace

const std::vector<PropertyDeclaration>& property_declarations() {
    // Built once on the first call; the language runs a function-local static's initialisation
    // once even with concurrent callers.
    static const std::vector<PropertyDeclaration> declarations = {
        {"Account", "", "the unit's account that TakeControl logs in with (crew: operator, chief: expert); "
                        "the environment variable VORN_ACCOUNT where not set"},
        {"PasswordFile", "", "the file whose first line is the account's password; it must belong to the "
                             "server's user and be closed to others; VORN_PASSWORD_FILE where not set"},
        {"Samples", "1000", "samples per block of positionX, positionY, intensity and currents (1 to 100000)"},
        {"AcquisitionPeriod", "0.1", "seconds between blocks of the stream (0.001 to 3600)"},
        {"ReadingsPeriod", "0.5", "seconds between the mailbox readings and the spectrum (0.01 to 3600)"},
        {"SetpointLimitX", "2", "the X setpoint must lie within plus or minus this, in calibrated units "
                                "(mm with the usual calibration; above 0, up to 1000)"},
        {"SetpointLimitY", "2", "the Y setpoint must lie within plus or minus this, in calibrated units "
                                "(mm with the usual calibration; above 0, up to 1000)"},
        {"SetpointsInDeviceUnits", "false", "true: write setpoints even when the calibration file cannot be "
                                            "read or has a line that fails to parse, as device units; false: "
                                            "refuse them then"},
    };
    return declarations;
}

DeviceProperties parse_properties(const std::map<std::string, std::string>& values,
                                  const CredentialSource& environment) {
    const auto value_of = [&values](const std::string& name) -> std::string {
        const auto found = values.find(name);
        // A property set to blanks counts as unset and gets its default; a name missing from the
        // declarations yields an empty string.
        if (found != values.end() && !trimmed(found->second).empty()) {
            return found->second;
        }
        for (const PropertyDeclaration& declaration : property_declarations()) {
            if (name == declaration.name) {
                return declaration.default_value;
            }
        }
        return "";
    };
    DeviceProperties properties;
    properties.credentials = environment;
    // Account and PasswordFile default to empty, so when unset the environment's value stays.
    if (const std::string account = trimmed(value_of("Account")); !account.empty()) {
        properties.credentials.account = account;
    }
    if (const std::string file = trimmed(value_of("PasswordFile")); !file.empty()) {
        properties.credentials.password_file = file;
    }
    properties.acquisition.samples = whole_number_in("Samples", value_of("Samples"), 1, kMostSamples);
    properties.acquisition.block_period = std::chrono::duration<double>(
        number_in("AcquisitionPeriod", value_of("AcquisitionPeriod"), 0.001, kLongestPeriod, "a number of seconds"));
    properties.acquisition.readings_period = std::chrono::duration<double>(
        number_in("ReadingsPeriod", value_of("ReadingsPeriod"), 0.01, kLongestPeriod, "a number of seconds"));
    for (const char plane : {'X', 'Y'}) {
        const std::string name = std::string("SetpointLimit") + plane;
        // The lowest of 1e-9 expresses "above 0" while the range check stays inclusive.
        const double limit = number_in(name, value_of(name), 1e-9, 1000, "a number");
        (plane == 'X' ? properties.setpoint_limit_x : properties.setpoint_limit_y) = limit;
    }
    const std::string device_units = trimmed(value_of("SetpointsInDeviceUnits"));
    // Compared after trimming but case-sensitively, so "True" or "1" is refused; the message
    // quotes the value as given.
    if (device_units != "true" && device_units != "false") {
        refuse("SetpointsInDeviceUnits", value_of("SetpointsInDeviceUnits"), "true or false");
    }
    properties.setpoints_in_device_units = device_units == "true";
    return properties;
}

}  // namespace vorn_ds
