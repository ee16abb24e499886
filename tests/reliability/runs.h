// The storm and the soak; each prints its figures and returns whether it
// found nothing wrong.
#pragma once

#include <chrono>

namespace vornreliability {

bool run_takeover_storm(std::chrono::milliseconds duration);
bool run_fault_soak(std::chrono::milliseconds duration);

}  // namespace vornreliability
