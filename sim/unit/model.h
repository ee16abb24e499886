// What the unit's own files share: the pieces of the model that both a record
// and an exchange touch.
#pragma once

#include "unit/unit_state.h"

namespace vornsim::unit {

// Sums the window average afresh over its current length.
void resum_window_average(UnitState& unit);

// Integrators, derivative filters and oscillation histories empty, outputs at
// their bias.
void rest_controller(UnitState& unit, std::size_t plane);

}  // namespace vornsim::unit
