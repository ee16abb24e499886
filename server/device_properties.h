// The device's properties: each one's name, default, range and meaning in one
// table, and strict parsing: the whole value is the number, or the property
// is refused with a message that names it, its value and its range.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "acquisition.h"
#include "credentials.h"

namespace vorn_ds {

struct DeviceProperties {
    CredentialSource credentials;
    AcquisitionSettings acquisition;
    double setpoint_limit_x;
    double setpoint_limit_y;
    // Setpoints go out even when the calibration file cannot be used, taken
    // as device units.
    bool setpoints_in_device_units;
};

struct PropertyDeclaration {
    const char* name;
    const char* default_value;  // as text; empty: none
    const char* description;
};

// Every device property, in the order Tango is asked for them.
const std::vector<PropertyDeclaration>& property_declarations();

// Thrown for a value that is not a number of the property's kind or lies out
// of its range.
class PropertyProblem : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The properties from their texts (name -> value; a name missing or empty
// takes its default; the credentials default to `environment`).  Throws
// PropertyProblem.
DeviceProperties parse_properties(const std::map<std::string, std::string>& values,
                                  const CredentialSource& environment);

}  // namespace vorn_ds
