// spectrum: the amplitude spectrum of one slot over 2048 samples.
#include <algorithm>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>

#include "common/arguments.h"
#include "common/output.h"
#include "common/unit_library.h"
#include "vorn_if.h"
#include "vornctl/subcommands.h"
#include "vornctl/unit_calls.h"

namespace vornctl {
namespace {

// Registers 'spectrum', which at view level reads one slot of the sample record over the stream.
// It prints bin, frequency and amplitude for each transform bin. Options choose the slot, whether
// the mean is removed first, a sampling frequency for the frequency axis, and an optional cut to
// the K strongest bins. show_spectrum does the reading, ranking and printing, while read_spectrum
// fills the two arrays.
struct SpectrumOptions {
    int slot = 0;
    bool remove_mean = true;
    // Left empty unless --sampling-frequency is given, so the library's own frequency is kept.
    std::optional<int> sampling_frequency;
    std::size_t strongest = 0;
    Format format = Format::table;
};

void show_spectrum(const SpectrumOptions& options) {
    // The frequency is written into the library's global before the read so the frequency column
    // uses it; the write stays in effect for the rest of the process.
    if (options.sampling_frequency) {
        *unit_globals().SAMP_FREQ = *options.sampling_frequency;
    }
    const Spectrum spectrum = read_spectrum(options.slot, options.remove_mean);
    std::vector<std::size_t> bins(spectrum.amplitude.size());
    // The bins start as 0, 1, 2 and so on, so without --strongest the table runs in bin order.
    std::iota(bins.begin(), bins.end(), 0);
    // A K of 0 means the option was not given. With amplitudes 1, 5, 3 and K = 2, partial_sort
    // puts bins 1 and 2 first, strongest first, and resize drops the rest.
    if (options.strongest > 0 && options.strongest < bins.size()) {
        std::partial_sort(bins.begin(), bins.begin() + static_cast<long>(options.strongest),
                          bins.end(), [&](std::size_t a, std::size_t b) {
                              return spectrum.amplitude[a] > spectrum.amplitude[b];
                          });
        bins.resize(options.strongest);
    }
    Table table{{"bin", "frequency_hz", "amplitude"}, {}};
    for (const std::size_t bin : bins) {
        table.rows.push_back({bin, spectrum.frequency[bin], spectrum.amplitude[bin]});
    }
    print(table, options.format, std::cout);
}

}  // namespace

void add_spectrum(CLI::App& app, Session& session) {
    CLI::App* spectrum = app.add_subcommand(
        "spectrum",
        "Amplitude spectrum of one slot of the sample record over 2048 samples: "
        "bin, frequency and amplitude of the 1025 bins (a sinusoid of amplitude A "
        "on a bin shows A/2)");
    auto options = std::make_shared<SpectrumOptions>();
    spectrum
        ->add_option("-c,--slot", options->slot,
                     "Slot of the record, 0 to 31: 0 X, 1 Y, 2 I0, 3/4 X/Y error, 5/6 controller "
                     "outputs, 7/8 correctors, 9/10 beam motion, 19 monitor, 24-27 electrodes")
        ->check(whole_number(0, 31))
        ->capture_default_str();
    // The mean is removed by default, as in the Python bindings; bin 0 then
    // shows what is left of it.
    spectrum->add_flag("--remove-mean{true},--keep-mean{false}", options->remove_mean,
                       "Subtract the mean of the series before the transform (the default), "
                       "or keep it, so that bin 0 shows it");
    spectrum
        ->add_option("--sampling-frequency", options->sampling_frequency,
                     "Sampling frequency of the stream in Hz, for the frequency axis (default: "
                     "the library's, 1000)")
        ->check(whole_number(1, 100000000));
    spectrum
        ->add_option("--strongest", options->strongest,
                     "Show only the K strongest bins, strongest first")
        ->check(whole_number(1, 1025));
    add_format_flags(*spectrum, options->format);
    spectrum->callback([spectrum, &session, options] {
        session.choose(*spectrum, Level::view, [options] { show_spectrum(*options); });
    });
}

}  // namespace vornctl
