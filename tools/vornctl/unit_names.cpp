/*
 * Gives hex_byte, which prints a byte's low eight bits as "0x" and two hex digits.
 */
#include "vornctl/unit_names.h"

#include <cstdio>

namespace vornctl {

std::string hex_byte(unsigned byte) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", byte & 0xFFU);
    return text;
}

}  // namespace vornctl
