// What each library call costs beside the floors it cannot beat, measured in
// the same process and the same iterations (see side_by_side.h).
//
// Floor a is the device work alone: the same read into a buffer that is
// reused across iterations and a plain copy of the same slots (for a mailbox
// command, its exchanges sent bare on the same descriptor).  Floor b is the
// work the call cannot avoid: a fresh block for each read, the read, one parse
// of the calibration file where the call reads it, then the copy or the
// transform.
//
// The largest reads are also timed one call at a time (the `.single` cases):
// a call's median and 90th percentile over 30 calls beside the median of
// floor a, since a single slow call matters to a client that reads at a
// steady pace.
//
// The program starts itself under the stand-in, whose cheapest stream source
// is a file of records, with a calibration file of realistic size.
#include <INIReader.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "side_by_side.h"
#include "vorn_lib.h"
#include "vorn_protocol/mailbox.h"
#include "vorn_protocol/paths.h"
#include "vorn_protocol/record.h"
#include "vorn_protocol/transform.h"

namespace {

constexpr std::array<std::uint32_t, 5> kSampleCounts{1, 64, 2048, 65536, 1048576};
constexpr std::size_t kRecordsInFile = 4096;
constexpr std::uint32_t kLargeSamples = 1048576;
// Single calls of each `.single` case; VORN_BENCH_SINGLE_CALLS overrides it.
constexpr int kSingleCalls = 30;
constexpr int kSpectrumChannel = 0;  // scaled, as a position spectrum is

constexpr std::string_view kCalibrationText =
    "; position calibration\n"
    "[BPM1]\n"
    "Scale_X = 1.25\n"
    "Scale_Y = 0.98\n"
    "\n"
    "[ROCandROI]\n"
    "RoiX = 2.0\n"
    "RoiY = 1.5\n"
    "RoiI0min = 0.1\n"
    "RoiI0max = 10.0\n"
    "Roc = 0.5\n";

vorntest::VornLib lib;

using vornbench::compare;
using vornbench::Floor;
using vornbench::Work;

struct ScaleFactors {
    double x = 1.0;
    double y = 1.0;
};

ScaleFactors parse_calibration() {
    const INIReader reader(vorn::kCalibrationFile);
    return {reader.GetReal("BPM1", "Scale_X", 1.0), reader.GetReal("BPM1", "Scale_Y", 1.0)};
}

bool read_records(unsigned char* block, std::size_t records) {
    const std::size_t size = records * vorn::kSampleRecordSize;
    return ::read(*lib.fd_DMA, block, size) == static_cast<ssize_t>(size);
}

// Memory that no earlier read has touched, as a call gets it.
std::unique_ptr<unsigned char[]> fresh_block(std::size_t records) {
    return std::make_unique_for_overwrite<unsigned char[]>(records * vorn::kSampleRecordSize);
}

double slot(const unsigned char* block, std::size_t record, std::size_t slot) {
    double value;
    std::memcpy(&value, block + record * vorn::kSampleRecordSize + slot * sizeof(double),
                sizeof value);
    return value;
}

struct PositionArrays {
    explicit PositionArrays(std::size_t samples) : x(samples), y(samples), i0(samples) {}
    std::vector<double> x, y, i0;

    void fill(const unsigned char* block, ScaleFactors scale) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = scale.x * slot(block, i, vorn::kSlotX);
            y[i] = scale.y * slot(block, i, vorn::kSlotY);
            i0[i] = slot(block, i, vorn::kSlotI0);
        }
    }
};

void fill_currents(const unsigned char* block, std::vector<double>& currents) {
    const std::size_t samples = currents.size() / vorn::kCurrentSlots;
    for (std::size_t i = 0; i < samples; ++i) {
        for (std::size_t j = 0; j < vorn::kCurrentSlots; ++j) {
            currents[vorn::kCurrentSlots * i + j] = slot(block, i, vorn::kFirstCurrentSlot + j);
        }
    }
}

// A reused buffer, touched once beforehand so that no read into it faults.
std::vector<unsigned char> reused_block(std::size_t records) {
    return std::vector<unsigned char>(records * vorn::kSampleRecordSize);
}

// Floor a of the readers: the read into a reused block and the copy.
bool positions_floor_a(std::vector<unsigned char>& reused, PositionArrays& arrays) {
    if (!read_records(reused.data(), arrays.x.size())) {
        return false;
    }
    arrays.fill(reused.data(), ScaleFactors{});
    return true;
}

bool currents_floor_a(std::vector<unsigned char>& reused, std::vector<double>& currents) {
    if (!read_records(reused.data(), currents.size() / vorn::kCurrentSlots)) {
        return false;
    }
    fill_currents(reused.data(), currents);
    return true;
}

void positions(benchmark::State& state) {
    const auto samples = static_cast<std::uint32_t>(state.range(0));
    PositionArrays arrays(samples);
    std::vector<unsigned char> reused = reused_block(samples);
    compare(
        state,
        [&] {
            return lib.getPosArray(arrays.x.data(), arrays.y.data(), arrays.i0.data(), samples) ==
                   static_cast<int>(samples);
        },
        {{"a", [&] { return positions_floor_a(reused, arrays); }},
         {"b", [&] {
              const auto block = fresh_block(samples);
              if (!read_records(block.get(), samples)) {
                  return false;
              }
              arrays.fill(block.get(), parse_calibration());
              return true;
          }}});
    state.counters["samples"] = samples;
}

void currents(benchmark::State& state) {
    const auto samples = static_cast<std::uint32_t>(state.range(0));
    std::vector<double> values(vorn::kCurrentSlots * samples);
    std::vector<unsigned char> reused = reused_block(samples);
    compare(
        state,
        [&] { return lib.getCurrentArray(values.data(), samples) == static_cast<int>(samples); },
        {{"a", [&] { return currents_floor_a(reused, values); }},
         {"b", [&] {
              const auto block = fresh_block(samples);
              if (!read_records(block.get(), samples)) {
                  return false;
              }
              fill_currents(block.get(), values);
              return true;
          }}});
    state.counters["samples"] = samples;
}

void single_positions(benchmark::State& state) {
    PositionArrays arrays(kLargeSamples);
    std::vector<unsigned char> reused = reused_block(kLargeSamples);
    vornbench::spread(
        state,
        [&] {
            return lib.getPosArray(arrays.x.data(), arrays.y.data(), arrays.i0.data(),
                                   kLargeSamples) == static_cast<int>(kLargeSamples);
        },
        [&] { return positions_floor_a(reused, arrays); });
    state.counters["samples"] = kLargeSamples;
}

void single_currents(benchmark::State& state) {
    std::vector<double> values(vorn::kCurrentSlots * kLargeSamples);
    std::vector<unsigned char> reused = reused_block(kLargeSamples);
    vornbench::spread(
        state,
        [&] {
            return lib.getCurrentArray(values.data(), kLargeSamples) ==
                   static_cast<int>(kLargeSamples);
        },
        [&] { return currents_floor_a(reused, values); });
    state.counters["samples"] = kLargeSamples;
}

int single_calls() {
    const char* const calls = std::getenv("VORN_BENCH_SINGLE_CALLS");
    return calls != nullptr && std::atoi(calls) > 0 ? std::atoi(calls) : kSingleCalls;
}

// A transform set of the benchmark's own, planned as the library plans its.
class Spectrum {
public:
    Spectrum()
        : series_(fftw_alloc_real(vorn::kTransformPoints)),
          bins_(fftw_alloc_complex(vorn::kTransformBins)),
          plan_(fftw_plan_dft_r2c_1d(vorn::kTransformPoints, series_, bins_, FFTW_ESTIMATE)),
          amplitude_(vorn::kTransformBins),
          frequency_(vorn::kTransformBins) {}
    ~Spectrum() {
        fftw_destroy_plan(plan_);
        fftw_free(bins_);
        fftw_free(series_);
    }
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;

    // The channel's series scaled, without its mean, transformed, and each
    // bin's amplitude and frequency written out.
    void transform(const unsigned char* block, int channel, ScaleFactors scale) {
        const double factor = channel == 0 ? scale.x : channel == 1 ? scale.y : 1.0;
        double sum = 0.0;
        for (int k = 0; k < vorn::kTransformPoints; ++k) {
            series_[k] = factor * slot(block, k, channel);
            sum += series_[k];
        }
        const double mean = sum / vorn::kTransformPoints;
        for (int k = 0; k < vorn::kTransformPoints; ++k) {
            series_[k] -= mean;
        }
        fftw_execute(plan_);
        for (int m = 0; m < vorn::kTransformBins; ++m) {
            frequency_[m] = static_cast<double>(std::int64_t{*lib.SAMP_FREQ} * m) /
                            vorn::kTransformPoints;
            amplitude_[m] = std::sqrt(bins_[m][0] * bins_[m][0] + bins_[m][1] * bins_[m][1]) /
                            vorn::kTransformPoints;
        }
    }

    double* amplitude() { return amplitude_.data(); }
    double* frequency() { return frequency_.data(); }

private:
    double* series_;
    fftw_complex* bins_;
    fftw_plan plan_;
    std::vector<double> amplitude_, frequency_;
};

void spectrum(benchmark::State& state) {
    Spectrum own;
    std::vector<double> amplitude(vorn::kTransformBins), frequency(vorn::kTransformBins);
    std::vector<unsigned char> reused = reused_block(vorn::kTransformPoints);
    compare(
        state,
        [&] { return lib.getFFT(kSpectrumChannel, amplitude.data(), frequency.data(), 1) == 0; },
        {{"a",
          [&] {
              if (!read_records(reused.data(), vorn::kTransformPoints)) {
                  return false;
              }
              own.transform(reused.data(), kSpectrumChannel, ScaleFactors{});
              return true;
          }},
         {"b", [&] {
              const auto block = fresh_block(vorn::kTransformPoints);
              if (!read_records(block.get(), vorn::kTransformPoints)) {
                  return false;
              }
              own.transform(block.get(), kSpectrumChannel, parse_calibration());
              return true;
          }}});
    state.counters["samples"] = vorn::kTransformPoints;
}

// Floor a of the scale factors is reading the file without parsing it.
bool read_calibration_file() {
    const int fd = ::open(vorn::kCalibrationFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[4096];
    const bool read_it = ::read(fd, text, sizeof text) > 0;
    ::close(fd);
    return read_it;
}

void scale_factors(benchmark::State& state) {
    ScaleFactors factors;
    compare(
        state, [&] { return lib.getBPMscaling(&factors.x, &factors.y) == 0; },
        {{"a", read_calibration_file},
         {"b", [&] {
              factors = parse_calibration();
              return true;
          }}});
}

struct Exchange {
    std::uint32_t command;
    // One byte of the payload, such as a channel or a block number.
    vorn::FieldLayout field{vorn::kMailboxPayloadOffset, 1};
    std::uint8_t value = 0;
};

bool exchange_bare(const std::vector<Exchange>& exchanges) {
    for (const Exchange& exchange : exchanges) {
        vorn::MailboxMessage message{};
        vorn::store_le(message.bytes, exchange.command);
        message.bytes[exchange.field.offset] = exchange.value;
        if (::ioctl(*lib.fd_Mbox, vorn::MBOX_IOCTL_XFER, &message) < 0) {
            return false;
        }
    }
    return true;
}

// A mailbox command: the exchanges it makes, with the arguments chosen so
// that its messages carry the same bytes as the bare ones.
struct MailboxCall {
    const char* name;
    Work call;
    std::vector<Exchange> exchanges;
    bool reads_calibration = false;
};

std::vector<MailboxCall> mailbox_calls() {
    namespace wire = vorn::wire;
    // What the reading commands write, kept for the whole run.
    static double reading[6];
    static std::int16_t value16;
    static std::int32_t link[3];
    static char conf;
    const auto succeeded = [](int result) { return result >= 0; };
    const auto each = [](std::uint32_t command, vorn::FieldLayout field,
                          std::span<const std::uint8_t> values) {
        std::vector<Exchange> exchanges;
        for (const std::uint8_t value : values) {
            exchanges.push_back({command, field, value});
        }
        return exchanges;
    };
    std::vector<Exchange> pid_parameters =
        each(vorn::CMD_PID_PARAMS_SET, wire::pid_parameters::block, wire::pid_parameters::kBlocks);
    pid_parameters.push_back({vorn::CMD_PID_PARAMS_COMMIT});
    return {
        {"setWindAvg", [=] { return succeeded(lib.setWindAvg(0, 0)); }, {{vorn::CMD_WIND_AVG_SET}}},
        {"setCrossBar",
         [=] { return succeeded(lib.setCrossBar(0, 0, 0, 0, 0)); },
         {{vorn::CMD_CROSSBAR_SET}}},
        {"setBPMorient",
         [=] { return succeeded(lib.setBPMorient(0, 0)); },
         {{vorn::CMD_BPM_ORIENT_SET}}},
        {"setFBenable", [=] { return succeeded(lib.setFBenable(0)); }, {{vorn::CMD_FB_ENABLE_SET}}},
        {"getPosStats",
         [=] {
             return lib.getPosStats(0, &reading[0], &reading[1], &reading[2], &reading[3],
                                    &reading[4], &reading[5]) == 0;
         },
         each(vorn::CMD_POS_STATS_GET, wire::position_statistics::channel,
              std::array<std::uint8_t, 3>{0, 1, 2}),
         true},
        {"getSFPinfo",
         [=] { return succeeded(lib.getSFPinfo(0, &value16, &link[0], &link[1], &link[2])); },
         {{vorn::CMD_SFP_INFO_GET}}},
        {"setPIDparams",
         [=] { return succeeded(lib.setPIDparams(0, 0, 0, 0, 0, 0, 0, 0, 0)); },
         pid_parameters},
        {"setPIDconf", [=] { return succeeded(lib.setPIDconf(0)); }, {{vorn::CMD_PID_CONF_SET}}},
        {"getPIDconf",
         [=] { return succeeded(lib.getPIDconf(&conf)); },
         {{vorn::CMD_PID_CONF_GET}}},
        {"setPIDoutSel",
         [=] { return succeeded(lib.setPIDoutSel(0, 0, 0)); },
         {{vorn::CMD_PID_OUT_SEL_SET}}},
        {"setROC", [=] { return succeeded(lib.setROC(0, 0, 0)); }, {{vorn::CMD_ROC_SET}}},
        {"setOffset",
         [=] { return succeeded(lib.setOffset(0, 0, 0)); },
         each(vorn::CMD_OFFSET_SET, wire::offset::index, std::array<std::uint8_t, 3>{0, 1, 2})},
        {"setSetpoint",
         [=] { return succeeded(lib.setSetpoint(0, 0.0)); },
         {{vorn::CMD_SETPOINT_SET}},
         true},
        {"getSetpoint",
         [=] { return succeeded(lib.getSetpoint(0, &reading[0])); },
         {{vorn::CMD_SETPOINT_GET}},
         true},
        // Its result is the status byte, which tells no failure.
        {"getPIDstatus",
         [=] {
             lib.getPIDstatus();
             return true;
         },
         {{vorn::CMD_PID_STATUS_GET}}},
        {"setCtrlReset", [=] { return succeeded(lib.setCtrlReset()); }, {{vorn::CMD_CTRL_RESET}}},
    };
}

void mailbox(benchmark::State& state, const MailboxCall& command) {
    std::vector<Floor> floors{{"a", [&] { return exchange_bare(command.exchanges); }}};
    if (command.reads_calibration) {
        floors.push_back({"b", [&] {
                              benchmark::DoNotOptimize(parse_calibration());
                              return exchange_bare(command.exchanges);
                          }});
    }
    compare(state, command.call, floors);
}

void register_cases() {
    struct Reader {
        const char* name;
        void (*run)(benchmark::State&);
    };
    for (const Reader& reader :
         {Reader{"getPosArray", positions}, Reader{"getCurrentArray", currents}}) {
        for (const std::uint32_t samples : kSampleCounts) {
            vornbench::timed_by_operation(benchmark::RegisterBenchmark(reader.name, reader.run))
                ->Arg(samples)
                ->ArgName("n");
        }
    }
    for (const Reader& reader : {Reader{"getPosArray.single", single_positions},
                                 Reader{"getCurrentArray.single", single_currents}}) {
        // Each call counts: a fixed number of them, in one run.
        vornbench::timed_by_operation(benchmark::RegisterBenchmark(reader.name, reader.run))
            ->Arg(kLargeSamples)
            ->ArgName("n")
            ->Iterations(single_calls())
            ->Repetitions(1);
    }
    vornbench::timed_by_operation(benchmark::RegisterBenchmark("getFFT", spectrum));
    vornbench::timed_by_operation(benchmark::RegisterBenchmark("getBPMscaling", scale_factors));
    for (const MailboxCall& command : mailbox_calls()) {
        vornbench::timed_by_operation(benchmark::RegisterBenchmark(command.name, mailbox, command));
    }
}

// A file that exists for as long as this process and the programs it
// becomes: the launcher, started by exec, copies it into the sim root.
std::string file_with(std::string_view name, const void* bytes, std::size_t size) {
    const int fd = memfd_create(std::string(name).c_str(), 0);
    if (fd < 0 || ::write(fd, bytes, size) != static_cast<ssize_t>(size)) {
        std::perror("library_calls_bench: cannot make the stand-in's input");
        std::exit(1);
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

// The stand-in's ramp: slot s of record r holds 32 r + s.
std::string record_file() {
    std::vector<double> records(kRecordsInFile * vorn::kSlotsPerRecord);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i] = static_cast<double>(i);
    }
    return file_with("records", records.data(), records.size() * sizeof(double));
}

}  // namespace

int main(int argc, char** argv) {
    if (!vornbench::under_stand_in()) {
        vornbench::start_under_stand_in({"--stream-records", record_file(), "--calibration",
                                         file_with("calibration", kCalibrationText.data(),
                                                   kCalibrationText.size())},
                                        argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::string error;
    if (!vorntest::load_vorn_lib(lib, error)) {
        std::fprintf(stderr, "library_calls_bench: cannot load the library: %s\n", error.c_str());
        return 1;
    }
    // The setting commands need a login that passes every gate.
    if (lib.getLock("chief", "KeepOnTuning") != LEVEL_EXPERT) {
        std::fprintf(stderr, "library_calls_bench: the expert login was refused\n");
        return 1;
    }
    register_cases();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
