// The realtime unit of a sim root, driven from outside for
// bench/sustained_rate.py: one command per line on standard input, one answer
// line each on standard output.
//
//     vorn_unit_pace ROOT
//     rate HZ     the unit starts afresh at HZ records per second; answers "ok"
//     counters    answers "PRODUCED DROPPED": records the unit has made since
//                 it last started, and records dropped unread since the root
//                 began to follow the wall clock
//
// It touches the root's state through the control API only, never a device,
// and waits up to ten seconds for the root to exist.
#include <time.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "vornsim/sim_root.h"
#include "vornsim/unit_control.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vorn_unit_pace ROOT\n";
        return 2;
    }
    try {
        for (int tries = 0; !vornsim::SimRoot::is_sim_root(argv[1]); ++tries) {
            if (tries == 1000) {
                std::cerr << "vorn_unit_pace: " << argv[1] << " is not a sim root\n";
                return 1;
            }
            const timespec pause{0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
        const vornsim::SimRoot root = vornsim::SimRoot::adopt(argv[1]);
        const vornsim::UnitControl unit(root);
        std::string command;
        while (std::cin >> command) {
            if (command == "rate") {
                double rate_hz = 0;
                std::cin >> rate_hz;
                unit.restart({"", rate_hz, 0});
                std::cout << "ok" << std::endl;
            } else if (command == "counters") {
                const std::uint64_t produced = unit.readings().records_produced;
                std::cout << produced << " " << unit.dropped_records() << std::endl;
            } else {
                std::cerr << "vorn_unit_pace: unknown command " << command << "\n";
                return 2;
            }
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "vorn_unit_pace: " << error.what() << "\n";
        return 1;
    }
}
