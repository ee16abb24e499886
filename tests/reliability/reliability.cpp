// vorn-reliability: the takeover storm and the fault soak, each for a given
// time, under the driver stand-in.  Exits 1 when either finds a crash, a hang,
// a leak or a wrong value.
#include <CLI/CLI.hpp>
#include <iostream>

#include "runs.h"
#include "stand_in.h"

int main(int argc, char** argv) {
    if (const int failed = vorntest::run_under_stand_in(argc, argv)) {
        return failed;
    }
    CLI::App app{"Runs the takeover storm, then the fault soak, against a simulated unit."};
    double seconds = 60;
    std::string only;
    app.add_option("-s,--seconds", seconds, "how long each of the two runs")->check(CLI::PositiveNumber);
    app.add_option("--only", only, "run only one of them")->check(CLI::IsMember({"storm", "soak"}));
    CLI11_PARSE(app, argc, argv);

    const auto duration = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    bool ok = true;
    if (only.empty() || only == "storm") {
        ok = vornreliability::run_takeover_storm(duration) && ok;
    }
    if (only.empty() || only == "soak") {
        ok = vornreliability::run_fault_soak(duration) && ok;
    }
    std::cout << (ok ? "reliability: passed" : "reliability: FAILED") << std::endl;
    return ok ? 0 : 1;
}
