// What a record costs each unit of a ring, beside what it costs a lone unit.
//
// A read of a unit of a ring takes its root's lock, then the ring's, and
// copies its record out of its buffer in the ring's shared state; the first
// reader of a record makes it for every unit at once (each unit's tick, the
// ring's disturbances, and every corrector's effect at every monitor).  The
// case reads one record of each unit in turn, so that a batch of as many reads
// as the ring has units makes exactly one ring record.  Floor a is a lone
// unit's read of one record: its root's lock, the record made, and copied
// out, in the same iterations; as many lone units as the ring has read in
// turn, so that both hold as many units in memory.  Every loop is closed, so that every corrector
// moves.  The ring is timed in a steady state: every unit's buffer has come
// round once before.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ring/ring.h"
#include "side_by_side.h"
#include "state/ring_state.h"
#include "state/shared_state.h"
#include "unit/unit.h"
#include "unit/unit_state.h"
#include "vorn_protocol/record.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kSlots = vorn::kSlotsPerRecord;

void measure(benchmark::State& state) {
    const auto units = static_cast<std::uint32_t>(state.range(0));
    const fs::path dir = fs::path(std::getenv("VORNSIM_ROOT")) / ("ring-" + std::to_string(units));
    fs::remove_all(dir);
    vornsim::state::RingMapping::make(dir, vornsim::ring::default_ring_config(units), 1, 1024);
    const vornsim::state::RingMapping ring(dir);
    // The root of the lone unit; the ring's reads take its lock too, as each
    // takes its own root's.
    fs::create_directory(dir / "root");
    const vornsim::state::StateMapping root(dir / "root");
    std::vector<vornsim::unit::UnitState> lone(units);
    for (std::uint32_t i = 0; i < units; ++i) {
        vornsim::unit::start(lone[i], vornsim::unit::default_config(), i);
        lone[i].settings.feedback_enable = 1;
    }
    std::uint32_t next_lone_unit = 0;
    {
        // Every loop of the ring closed too, so that every corrector moves.
        const auto locked = ring.lock();
        for (auto& unit : locked.unit_states()) {
            unit.settings.feedback_enable = 1;
        }
    }
    double record[kSlots];
    // In a steady state: every unit's buffer has come round once, so that no
    // take meets a page of the mapped file for the first time.
    for (std::uint32_t r = 0; r < 1024 + 16; ++r) {
        for (std::uint32_t i = 0; i < units; ++i) {
            ring.lock().take(i, 1, record);
        }
    }
    std::uint32_t next_ring_unit = 0;
    double delivered[kSlots];
    const auto take = [&] {
        {
            const auto own = root.lock();
            ring.lock().take(next_ring_unit, 1, record);
        }
        std::memcpy(delivered, record, sizeof record);
        next_ring_unit = (next_ring_unit + 1) % units;
        return true;
    };
    const auto lone_record = [&] {
        {
            const auto own = root.lock();
            vornsim::unit::produce(lone[next_lone_unit], record);
        }
        std::memcpy(delivered, record, sizeof record);
        next_lone_unit = (next_lone_unit + 1) % units;
        return true;
    };
    vornbench::compare(state, take, {{"a", lone_record}}, units);
    state.counters["samples"] = 1;
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (!vornbench::under_stand_in()) {
        vornbench::start_under_stand_in({}, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    vornbench::timed_by_operation(benchmark::RegisterBenchmark("vornsim.ring_record", measure))
        ->ArgName("units")
        ->Arg(16)
        ->Arg(64)
        ->Iterations(200);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
