// stats: the unit's position statistics over its last 1024 records.
#include <iostream>
#include <memory>

#include "common/output.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {

// Registers 'stats', which at view level reads the unit's position statistics over the mailbox in
// one call. It prints a three-row table for x, y and i0, each with its mean and deviation, in the
// chosen format. The format lives in a shared_ptr so the deferred callback sees the parsed flags.
void add_stats(CLI::App& app, Session& session) {
    CLI::App* stats = app.add_subcommand(
        "stats",
        "Mean and standard deviation of X and Y (calibrated units) and I0 over the "
        "unit's last 1024 records");
    auto format = std::make_shared<Format>(Format::table);
    add_format_flags(*stats, *format);
    stats->callback([stats, &session, format] {
        session.choose(*stats, Level::view, [format] {
            const PositionStatistics measured = read_position_statistics();
            Table table{{"quantity", "mean", "deviation"}, {}};
            for (const auto& [name, statistic] :
                 {std::pair{"x", measured.x}, {"y", measured.y}, {"i0", measured.i0}}) {
                table.rows.push_back({name, statistic.mean, statistic.deviation});
            }
            print(table, *format, std::cout);
        });
    });
}

}  // namespace vornctl
