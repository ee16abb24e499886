// read positions | read currents: blocks of samples from the stream.
#include <iostream>
#include <memory>

#include "common/arguments.h"
#include "common/output.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {
namespace {

// Registers 'read positions' and 'read currents' under 'read', each with its own sample count and
// output format, through add_reader. When one of them is chosen, its callback hands the session a
// view-level job. That job reads the whole block through unit_calls and prints one table row per
// sample. The options live in a shared_ptr held by both the bound option and the callback, so they
// outlive add_reader.
struct ReadOptions {
    std::uint32_t samples = 10;
    Format format = Format::table;
};

void show_positions(const ReadOptions& options) {
    const Positions positions = read_positions(options.samples);
    Table table{{"x", "y", "i0"}, {}};
    // All three vectors are sized to the requested count, and a short read fails before it
    // returns, so -n 5 gives exactly five rows.
    for (std::size_t i = 0; i < positions.x.size(); ++i) {
        table.rows.push_back({positions.x[i], positions.y[i], positions.i0[i]});
    }
    print(table, options.format, std::cout);
}

void show_currents(const ReadOptions& options) {
    // Named for the electrodes A to D (slots 24 to 27), as everywhere else.
    Table table{{"current_a", "current_b", "current_c", "current_d"}, {}};
    for (const Currents& sample : read_currents(options.samples)) {
        table.rows.push_back({sample[0], sample[1], sample[2], sample[3]});
    }
    print(table, options.format, std::cout);
}

void add_reader(CLI::App& read, Session& session, const std::string& name,
                const std::string& description, void (*show)(const ReadOptions&)) {
    CLI::App* reader = read.add_subcommand(name, description);
    auto options = std::make_shared<ReadOptions>();
    reader->add_option("-n,--samples", options->samples, "Number of samples, 1 to 1000000")
        ->check(whole_number(1, 1000000))
        ->capture_default_str();
    add_format_flags(*reader, options->format);
    // The session is captured by reference, so it must outlive both parsing and running the app.
    reader->callback([reader, &session, options, show] {
        session.choose(*reader, Level::view, [options, show] { show(*options); });
    });
}

}  // namespace

void add_read(CLI::App& app, Session& session) {
    CLI::App* read = app.add_subcommand("read", "Read a block of samples from the stream");
    read->require_subcommand(1);
    add_reader(*read, session, "positions",
               "X and Y (calibrated: device units times the scale factors) and I0", show_positions);
    add_reader(*read, session, "currents", "The four electrode currents of each sample",
               show_currents);
}

}  // namespace vornctl
