/*
 * Registers the sample-stream options, then applies them to a root's SampleStreamControl once the
 * root exists. Parsing fills StreamOptions. The repeatable read-fault options store no value: each
 * occurrence pushes a closure into options.faults as it is parsed. apply_stream_options first
 * picks the source, which is a record file or a generated waveform (the two exclude each other),
 * and runs the queued closures last.
 */
#include "launcher/stream_options.h"

#include <map>

#include "common/arguments.h"
#include "launcher/mailbox_options.h"

namespace vornsim::launcher {

namespace {

// The names accepted by --stream. IsMember checks a value against these keys, so the later
// kWaveforms.at() only ever sees a name that parsing accepted.
const std::map<std::string, Waveform> kWaveforms{{"ramp", Waveform::ramp},
                                                 {"constant", Waveform::constant},
                                                 {"alternating", Waveform::alternating},
                                                 {"cosine", Waveform::cosine}};

}  // namespace

void add_stream_options(CLI::App& app, StreamOptions& options) {
    auto* records = app.add_option("--stream-records", options.records,
                                   "Serve the 256-byte records of FILE in order, repeating")
                        ->check(CLI::ExistingFile);
    auto* waveform =
        app.add_option("--stream", options.waveform,
                       "Serve a generated stream instead of the unit's records: ramp (slot s of "
                       "record r holds 32*r+s), constant, alternating or cosine")
            ->check(CLI::IsMember(kWaveforms))
            ->excludes(records);
    // Amplitude, bin and slot all need --stream, because they only shape a generated stream.
    app.add_option("--stream-amplitude", options.amplitude,
                   "Level of a constant, +/- value of an alternating stream, amplitude of a "
                   "cosine (default 1)")
        ->check(vornctl::finite_number())
        ->needs(waveform);
    app.add_option("--stream-bin", options.bin, "Periods of the cosine in 2048 records")
        ->needs(waveform);
    app.add_option("--stream-slot", options.slot,
                   "Only this slot (0-31) carries the generated values, the others hold 0")
        ->check(CLI::Range(0u, 31u))
        ->needs(waveform);
    // Each fault is queued as it is parsed, so that the faults of several
    // options hit the reads in the order they stand on the command line.
    app.add_option_function<int>(
           "--stream-fail-next-read",
           [&options](const int& error_number) {
               // The errno is captured by value, since the closure runs only in
               // apply_stream_options, long after parsing.
               options.faults.push_back([error_number](const SampleStreamControl& stream) {
                   stream.fail_next_read(error_number);
               });
           },
           "A read of the stream fails with this errno, a number or a name such as EIO "
           "(repeatable; faults hit the reads in the order given)")
        ->transform(CLI::Validator(
            [](std::string& text) -> std::string {
                // The validator rewrites the text in place to a decimal errno, so a name such as
                // EIO reaches the int callback as a number; the empty return tells CLI11 the value
                // passed.
                try {
                    text = std::to_string(error_number(text, "--stream-fail-next-read"));
                    return {};
                } catch (const std::invalid_argument&) {
                    // A non-empty return is the message CLI11 reports as the option's error.
                    return "'" + text + "' is neither an errno from 1 to 4095 nor a name "
                           "such as EIO";
                }
            },
            "ERRNO"))
        ->trigger_on_parse();
    // Cuts are queued in the same list as failures. For example, "--stream-fail-next-read EIO
    // --stream-cut-next-read 100" fails the first read and cuts the second.
    app.add_option_function<std::size_t>(
           "--stream-cut-next-read",
           [&options](const std::size_t& max_bytes) {
               options.faults.push_back([max_bytes](const SampleStreamControl& stream) {
                   stream.cut_next_read(max_bytes);
               });
           },
           "A read of the stream delivers at most this many bytes (repeatable; faults hit the "
           "reads in the order given)")
        ->trigger_on_parse();
}

void apply_stream_options(const SimRoot& root, bool made_now, const StreamOptions& options) {
    const SampleStreamControl stream(root);
    // Only a root made now is told to serve the unit, and only when no other source is named. An
    // existing root keeps whatever it served before.
    if (made_now && options.records.empty() && !options.waveform) {
        stream.serve_unit();
    }
    // At most one of these two branches runs, since --stream excludes --stream-records.
    if (!options.records.empty()) {
        stream.serve_record_file(options.records);
    }
    if (options.waveform) {
        stream.serve(
            {kWaveforms.at(*options.waveform), options.amplitude, options.bin, options.slot});
    }
    // Faults are queued after the source is set, in command-line order.
    for (const auto& queue_fault : options.faults) {
        queue_fault(stream);
    }
}

}  // namespace vornsim::launcher
