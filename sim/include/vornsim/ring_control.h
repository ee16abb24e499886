// A ring of simulated units that share one beam, driven from outside: make
// it in a directory, join a sim root to one of its units, and read what the
// model promises (the response) and what the ring did (records made, records
// each unit let go).  docs/simulated-ring.md says what everything means.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vornsim/sim_root.h"

namespace vornsim {

struct RingSetup {
    std::string ring_file;                 // the text of a ring file, over the defaults
    std::optional<std::uint32_t> units;    // over the ring file's (default 16)
    std::uint64_t seed = 0;
    std::uint64_t buffer_records = 8192;   // each unit's records waiting for its readers
};

class RingControl {
public:
    // Whether `dir` holds a ring.
    static bool exists(const std::filesystem::path& dir);
    // Makes the ring in `dir`, which must not hold one yet.  Throws
    // std::invalid_argument for a ring file or ring the model cannot run.
    static RingControl make(const std::filesystem::path& dir, const RingSetup& setup);
    // The ring in `dir`.
    explicit RingControl(const std::filesystem::path& dir);

    const std::filesystem::path& dir() const { return dir_; }
    std::uint32_t units() const;
    // The sim root of unit `index`: DIR/unit-NNN, made and joined on first use.
    SimRoot root(std::uint32_t index) const;
    // Lets `root`'s stream and mailbox reach unit `index` of the ring.
    void join(const SimRoot& root, std::uint32_t index) const;

    // Device units at monitor `at` per corrector unit of unit `from`'s
    // corrector; plane 0 X, 1 Y.
    double response(unsigned plane, std::uint32_t at, std::uint32_t from) const;
    std::uint64_t records_made() const;
    std::uint64_t dropped_records(std::uint32_t index) const;

private:
    std::filesystem::path dir_;
};

}  // namespace vornsim
