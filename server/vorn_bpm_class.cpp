#include "vorn_bpm_class.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <functional>
#include <utility>

#include "vorn_bpm.h"
#include "vorn_if.h"

namespace vorn_ds {
namespace {

constexpr long kMostBlockSamples = kMostSamples;
constexpr long kPositionStatistics = 6;

using Reader = std::function<void(VornBpm&, Tango::Attribute&)>;
using Writer = std::function<void(VornBpm&, Tango::WAttribute&)>;

// An attribute whose read and write go to the device through two functions.
// Base is Tango's Attr, SpectrumAttr or ImageAttr.
template <typename Base>
class Bound : public Base {
public:
    template <typename... Shape>
    Bound(const char* name, long type, Reader reader, Writer writer, Shape... shape)
        : Base(name, type, writer ? Tango::READ_WRITE : Tango::READ, shape...),
          reader_(std::move(reader)),
          writer_(std::move(writer)) {}

    void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
        reader_(*static_cast<VornBpm*>(device), attribute);
    }
    void write(Tango::DeviceImpl* device, Tango::WAttribute& attribute) override {
        writer_(*static_cast<VornBpm*>(device), attribute);
    }
    bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }

private:
    Reader reader_;
    Writer writer_;
};

timeval as_timeval(WallTime time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

// Scalars: Tango reads the value after the read method returned, from
// storage the device keeps; every value carries the time it was acquired.
template <typename T>
void serve(VornBpm& device, Tango::Attribute& attribute, T value, WallTime acquired) {
    timeval time = as_timeval(acquired);
    attribute.set_value_date_quality(device.hold<T>(attribute.get_name(), value), time, Tango::ATTR_VALID);
}

// Spectra and images: Tango keeps the buffer until the reply is sent and
// frees it then.
template <typename T, typename Source>
void serve(Tango::Attribute& attribute, const Source& values, WallTime acquired, long x, long y = 0) {
    T* copy = new T[values.size()];
    std::copy(values.begin(), values.end(), copy);
    timeval time = as_timeval(acquired);
    attribute.set_value_date_quality(copy, time, Tango::ATTR_VALID, x, y, true);
}

void serve_nothing(Tango::Attribute& attribute) {
    attribute.set_quality(Tango::ATTR_INVALID);
}

template <typename T>
T written_scalar(Tango::WAttribute& attribute) {
    T value;
    attribute.get_write_value(value);
    return value;
}

template <typename T>
std::vector<T> written_spectrum(Tango::WAttribute& attribute) {
    const T* values = nullptr;
    attribute.get_write_value(values);
    return std::vector<T>(values, values + attribute.get_write_value_length());
}

std::string limit_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void document(Tango::Attr* attribute, const char* description, const char* unit,
              std::optional<Range> limits = std::nullopt) {
    Tango::UserDefaultAttrProp properties;
    properties.set_description(description);
    properties.set_unit(unit);
    if (limits) {
        properties.set_min_value(limit_text(limits->lowest).c_str());
        properties.set_max_value(limit_text(limits->highest).c_str());
    }
    attribute->set_default_properties(properties);
}

// Adds attributes, with their description and unit, to the class's list.
class AttributeTable {
public:
    explicit AttributeTable(std::vector<Tango::Attr*>& list) : list_(list) {}

    Tango::Attr* scalar(const char* name, long type, const char* description, const char* unit,
                        Reader reader, Writer writer = {}, std::optional<Range> limits = std::nullopt) {
        return add(new Bound<Tango::Attr>(name, type, std::move(reader), std::move(writer)),
                   description, unit, limits);
    }
    Tango::Attr* spectrum(const char* name, long type, long most, const char* description,
                          const char* unit, Reader reader, Writer writer = {}) {
        return add(new Bound<Tango::SpectrumAttr>(name, type, std::move(reader), std::move(writer), most),
                   description, unit);
    }
    Tango::Attr* image(const char* name, long type, long most_x, long most_y,
                       const char* description, const char* unit, Reader reader) {
        return add(new Bound<Tango::ImageAttr>(name, type, std::move(reader), Writer{}, most_x, most_y),
                   description, unit);
    }

private:
    Tango::Attr* add(Tango::Attr* attribute, const char* description, const char* unit,
                     std::optional<Range> limits = std::nullopt) {
        document(attribute, description, unit, limits);
        list_.push_back(attribute);
        return attribute;
    }
    std::vector<Tango::Attr*>& list_;
};

// Reads of a scalar from the latest mailbox readings.
template <typename T>
Reader from_readings(std::function<T(const Readings&)> value) {
    return [value](VornBpm& device, Tango::Attribute& attribute) {
        const auto readings = device.mailbox_readings();
        if (!readings) {
            return serve_nothing(attribute);
        }
        serve<T>(device, attribute, value(*readings), readings->acquired);
    };
}

// Reads of a setting that the unit cannot report: what this process wrote,
// or "not known" (quality INVALID, no value) until it has written it.
template <typename T, typename Group, typename Value>
Reader from_sent(Written<Group> SentSettings::*group, Value value) {
    return [group, value](VornBpm& device, Tango::Attribute& attribute) {
        const Written<Group> written = SentRecord::process().settings().*group;
        if (!written.known) {
            return serve_nothing(attribute);
        }
        serve<T>(device, attribute, static_cast<T>(value(written.value)), written.when);
    };
}

// A write that changes one member of a group and sends the whole group, its
// other members as last written (their power-on values while unknown).
template <typename T, typename Group, typename Change>
Writer into_group(const char* name, Written<Group> SentSettings::*group, Change change) {
    return [name, group, change](VornBpm& device, Tango::WAttribute& attribute) {
        Group proposed = (SentRecord::process().settings().*group).value;
        change(proposed, written_scalar<T>(attribute));
        device.write_setting(name, proposed, group);
    };
}

// A scalar member of a group without a read-back: read as written, written
// with its group.  Byte settings are served as DevShort within their range:
// cppTango 9.3.4 frees a DevUChar scalar's string twice when a write to it
// is refused, which ends the server.
template <typename T, typename Group, typename Member>
std::pair<Reader, Writer> group_member(const char* name, Written<Group> SentSettings::*group, Member Group::*member) {
    return {from_sent<T>(group, [member](const Group& g) { return g.*member; }),
            into_group<T>(name, group, [member](Group& g, T value) { g.*member = static_cast<Member>(value); })};
}

// Reads of one series of the latest block of the stream.
template <typename Projection>
Reader from_block(Projection series) {
    return [series](VornBpm& device, Tango::Attribute& attribute) {
        const auto block = device.block();
        if (!block) {
            return serve_nothing(attribute);
        }
        const std::vector<double>& values = series(*block);
        serve<Tango::DevDouble>(attribute, values, block->acquired, static_cast<long>(values.size()));
    };
}

void add_stream_attributes(AttributeTable& table) {
    table.spectrum("positionX", Tango::DEV_DOUBLE, kMostBlockSamples,
                   "calibrated X position of each sample of the latest block", "mm",
                   from_block([](const StreamBlock& block) -> const auto& { return block.x; }))
        ->set_change_event(true, false);
    table.spectrum("positionY", Tango::DEV_DOUBLE, kMostBlockSamples,
                   "calibrated Y position of each sample of the latest block", "mm",
                   from_block([](const StreamBlock& block) -> const auto& { return block.y; }))
        ->set_change_event(true, false);
    table.spectrum("intensity", Tango::DEV_DOUBLE, kMostBlockSamples,
                   "beam intensity I0 of each sample of the latest block", "mA",
                   from_block([](const StreamBlock& block) -> const auto& { return block.intensity; }));
    table.image("currents", Tango::DEV_DOUBLE, 4, kMostBlockSamples,
                "the four electrode currents (columns) of each sample (rows) of the latest block", "mA",
                [](VornBpm& device, Tango::Attribute& attribute) {
                    const auto block = device.block();
                    if (!block) {
                        return serve_nothing(attribute);
                    }
                    serve<Tango::DevDouble>(attribute, block->currents, block->acquired, 4,
                                            static_cast<long>(block->currents.size() / 4));
                });
}

void add_spectrum_attributes(AttributeTable& table) {
    table.scalar("spectrumSlot", Tango::DEV_LONG,
                 "the slot of the sample record (0 to 31) whose spectrum the server computes", "",
                 [](VornBpm& device, Tango::Attribute& attribute) {
                     serve<Tango::DevLong>(device, attribute, device.acquisition().spectrum_slot(),
                                           std::chrono::system_clock::now());
                 },
                 [](VornBpm& device, Tango::WAttribute& attribute) {
                     const auto slot = written_scalar<Tango::DevLong>(attribute);
                     if (slot < 0 || slot >= kRecordSlots) {
                         Tango::Except::throw_exception(
                             "VornBpm_InvalidValue",
                             "Writing spectrumSlot refused: a slot lies in 0 to 31, not " +
                                 std::to_string(slot),
                             "spectrumSlot");
                     }
                     device.acquisition().select_spectrum_slot(slot);
                 },
                 Range{0, kRecordSlots - 1})
        ->set_memorized();
    const auto spectrum_of = [](std::vector<double> Readings::*series) -> Reader {
        return [series](VornBpm& device, Tango::Attribute& attribute) {
            const auto readings = device.readings();
            if (!readings) {
                return serve_nothing(attribute);
            }
            const auto& values = (*readings).*series;
            serve<Tango::DevDouble>(attribute, values, readings->spectrum_acquired, static_cast<long>(values.size()));
        };
    };
    table.spectrum("spectrumAmplitude", Tango::DEV_DOUBLE, kSpectrumBins,
                   "amplitude of each frequency bin of the chosen slot over 2048 samples", "",
                   spectrum_of(&Readings::amplitude));
    table.spectrum("spectrumFrequency", Tango::DEV_DOUBLE, kSpectrumBins,
                   "frequency of each bin of spectrumAmplitude", "Hz", spectrum_of(&Readings::frequency));
}

void add_reading_attributes(AttributeTable& table) {
    table.spectrum("positionStats", Tango::DEV_DOUBLE, kPositionStatistics,
                   "over the latest 1024 records: mean and standard deviation of X, of Y (calibrated) "
                   "and of I0",
                   "", [](VornBpm& device, Tango::Attribute& attribute) {
                       const auto readings = device.mailbox_readings();
                       if (!readings) {
                           return serve_nothing(attribute);
                       }
                       serve<Tango::DevDouble>(attribute, readings->position_stats, readings->acquired,
                                               kPositionStatistics);
                   });
    table.scalar("samplingFrequency", Tango::DEV_LONG, "sampling frequency of the stream", "Hz",
                 [](VornBpm& device, Tango::Attribute& attribute) {
                     serve<Tango::DevLong>(device, attribute, SAMP_FREQ, std::chrono::system_clock::now());
                 });
    table.image("sfpInfo", Tango::DEV_LONG, kTransceiverReadings, kTransceivers,
                "per optical transceiver (rows 0 to 3): temperature (1/256 degC), supply voltage "
                "(100 uV), transmitted and received optical power (0.1 uW)",
                "", [](VornBpm& device, Tango::Attribute& attribute) {
                    const auto readings = device.mailbox_readings();
                    if (!readings) {
                        return serve_nothing(attribute);
                    }
                    std::vector<Tango::DevLong> values;
                    for (const auto& transceiver : readings->transceivers) {
                        values.insert(values.end(), transceiver.begin(), transceiver.end());
                    }
                    serve<Tango::DevLong>(attribute, values, readings->acquired, kTransceiverReadings, kTransceivers);
                });
    table.scalar("controllerStatus", Tango::DEV_UCHAR, "the feedback controller's status byte", "",
                 from_readings<Tango::DevUChar>([](const Readings& r) { return r.controller_status; }));
    static constexpr std::pair<const char*, const char*> kStatusBits[] = {
        {"loopClosed", "feedback enabled, a plane in the loop, beam present, links up"},
        {"outputSaturated", "an output hit a limit since the last reset"},
        {"oscillationDetected", "a plane oscillated in the loop since the last reset"},
        {"beamPresent", "I0 above the beam threshold"},
        {"integralLimited", "an integrator is at its limit"},
        {"rateLimited", "a rate limit holds an output back"},
        {"parametersStaged", "PID parameters received and not yet committed"},
        {"linkFault", "an optical transceiver is down; the loop is open"},
    };
    for (std::size_t bit = 0; bit < std::size(kStatusBits); ++bit) {
        const auto mask = static_cast<std::uint8_t>(1u << bit);
        table.scalar(kStatusBits[bit].first, Tango::DEV_BOOLEAN, kStatusBits[bit].second, "",
                     from_readings<Tango::DevBoolean>(
                         [mask](const Readings& r) { return (r.controller_status & mask) != 0; }));
    }
}

// feedbackEnabled from the unit where its status byte tells: a closed loop
// is enabled; an open one with a plane in the loop, beam and links up is not
// (once records made after this process's latest write have run).  Else as
// this process wrote it, or not known.
void read_feedback_enabled(VornBpm& device, Tango::Attribute& attribute) {
    constexpr std::uint8_t kLoopClosed = 0x01, kBeamPresent = 0x08, kLinkFault = 0x80, kPlanesInLoop = 0x03;
    const Written<FeedbackEnable> written = SentRecord::process().settings().feedback;
    if (const auto readings = device.mailbox_readings()) {
        const std::uint8_t status = readings->controller_status;
        const bool could_close = (readings->pid_configuration & kPlanesInLoop) != 0 &&
                                 (status & kBeamPresent) != 0 && (status & kLinkFault) == 0;
        const bool after_write = !written.known || readings->latest_block_before > written.when;
        if ((status & kLoopClosed) != 0 || (could_close && after_write)) {
            return serve<Tango::DevBoolean>(device, attribute, (status & kLoopClosed) != 0, readings->acquired);
        }
    }
    if (!written.known) {
        return serve_nothing(attribute);
    }
    serve<Tango::DevBoolean>(device, attribute, written.value.enabled, written.when);
}

void add_controller_attributes(AttributeTable& table) {
    for (const Plane plane : {Plane::x, Plane::y}) {
        const bool x = plane == Plane::x;
        // Limits from the device's properties, published by the device.
        table.scalar(x ? "setpointX" : "setpointY", Tango::DEV_DOUBLE,
                     x ? "the X position the feedback holds" : "the Y position the feedback holds", "mm",
                     from_readings<Tango::DevDouble>(
                         [x](const Readings& r) { return x ? r.setpoint_x : r.setpoint_y; }),
                     [plane, x](VornBpm& device, Tango::WAttribute& attribute) {
                         const auto& properties = device.properties();
                         device.write_setting(x ? "setpointX" : "setpointY",
                                              Setpoint{plane, written_scalar<Tango::DevDouble>(attribute),
                                                       x ? properties.setpoint_limit_x : properties.setpoint_limit_y});
                     });
        const auto pid = x ? &SentSettings::pid_x : &SentSettings::pid_y;
        const char* pid_name = x ? "pidParametersX" : "pidParametersY";
        table.spectrum(pid_name, Tango::DEV_DOUBLE, PidParameters::kCount,
                       "Kp (0 to 1000), Ki (1/s, 0 to 1e6), Kd (s, 0 to 10), output minimum and maximum "
                       "(-32768 to 32767, minimum below maximum), integral limit (0 to 32768), derivative "
                       "filter (s, 0 to 10), deadband (0 to 1e6); as this server wrote them",
                       "", [pid](VornBpm&, Tango::Attribute& attribute) {
                           const auto written = SentRecord::process().settings().*pid;
                           if (!written.known) {
                               return serve_nothing(attribute);
                           }
                           serve<Tango::DevDouble>(attribute, written.value.values, written.when,
                                                   PidParameters::kCount);
                       },
                       [pid, pid_name, plane](VornBpm& device, Tango::WAttribute& attribute) {
                           const auto written = written_spectrum<Tango::DevDouble>(attribute);
                           if (written.size() != PidParameters::kCount) {
                               Tango::Except::throw_exception(
                                   "VornBpm_InvalidValue",
                                   std::string("Writing ") + pid_name + " refused: it takes all 8 "
                                   "parameters at once, not " + std::to_string(written.size()) +
                                   "; nothing was sent.",
                                   pid_name);
                           }
                           PidParameters proposed{plane};
                           std::copy(written.begin(), written.end(), proposed.values.begin());
                           device.write_setting(pid_name, proposed, pid);
                       });
        const auto limits = x ? &SentSettings::rate_limits_x : &SentSettings::rate_limits_y;
        const auto [up_reader, up_writer] =
            group_member<Tango::DevDouble>(x ? "rateLimitUpX" : "rateLimitUpY", limits, &RateLimits::up);
        table.scalar(x ? "rateLimitUpX" : "rateLimitUpY", Tango::DEV_DOUBLE,
                     "fastest rise of the controller output (0: no limit); as this server wrote it", "1/s",
                     up_reader, up_writer, kRateLimitRange);
        const auto [down_reader, down_writer] =
            group_member<Tango::DevDouble>(x ? "rateLimitDownX" : "rateLimitDownY", limits, &RateLimits::down);
        table.scalar(x ? "rateLimitDownX" : "rateLimitDownY", Tango::DEV_DOUBLE,
                     "fastest fall of the controller output (0: no limit); as this server wrote it", "1/s",
                     down_reader, down_writer, kRateLimitRange);
    }
    table.scalar("pidConfiguration", Tango::DEV_SHORT,
                 "PID configuration byte: bit 0 X in the loop, 1 Y in the loop, 2 hold, 3 invert", "",
                 from_readings<Tango::DevShort>([](const Readings& r) { return r.pid_configuration; }),
                 [](VornBpm& device, Tango::WAttribute& attribute) {
                     // Within its published range, checked by Tango before this runs.
                     const auto byte = static_cast<std::uint8_t>(written_scalar<Tango::DevShort>(attribute));
                     device.write_setting("pidConfiguration", PidConfiguration{byte});
                 },
                 Range{0, kPidConfigurationBits});
    using OS = OutputSelection;
    const auto selection = &SentSettings::output_selection;
    const auto [x_source_reader, x_source_writer] =
        group_member<Tango::DevShort>("correctorXSource", selection, &OS::x_source);
    table.scalar("correctorXSource", Tango::DEV_SHORT,
                 "what drives the X corrector: 0 none, 1 X controller, 2 Y controller; as this server wrote it",
                 "", x_source_reader, x_source_writer, Range{0, 2});
    const auto [y_source_reader, y_source_writer] =
        group_member<Tango::DevShort>("correctorYSource", selection, &OS::y_source);
    table.scalar("correctorYSource", Tango::DEV_SHORT,
                 "what drives the Y corrector: 0 none, 1 X controller, 2 Y controller; as this server wrote it",
                 "", y_source_reader, y_source_writer, Range{0, 2});
    const auto [monitor_reader, monitor_writer] =
        group_member<Tango::DevShort>("monitorSource", selection, &OS::monitor);
    table.scalar("monitorSource", Tango::DEV_SHORT,
                 "what the monitor slot carries: 0 zero, 1 X error, 2 Y error, 3 X output, 4 Y output, "
                 "5 X corrector, 6 Y corrector; as this server wrote it",
                 "", monitor_reader, monitor_writer, Range{0, 6});
    const auto [x_bias_reader, x_bias_writer] = group_member<Tango::DevDouble>("xBias", &SentSettings::offsets, &Offsets::x_bias);
    table.scalar("xBias", Tango::DEV_DOUBLE,
                 "X output with the loop open, where the controller starts; as this server wrote it", "",
                 x_bias_reader, x_bias_writer, kOutputRange);
    const auto [y_bias_reader, y_bias_writer] = group_member<Tango::DevDouble>("yBias", &SentSettings::offsets, &Offsets::y_bias);
    table.scalar("yBias", Tango::DEV_DOUBLE,
                 "Y output with the loop open, where the controller starts; as this server wrote it", "",
                 y_bias_reader, y_bias_writer, kOutputRange);
    const auto [threshold_reader, threshold_writer] =
        group_member<Tango::DevDouble>("beamThreshold", &SentSettings::offsets, &Offsets::beam_threshold);
    table.scalar("beamThreshold", Tango::DEV_DOUBLE,
                 "the loop acts only while I0 is above this; as this server wrote it", "mA", threshold_reader,
                 threshold_writer, kBeamThresholdRange);
    table.scalar("feedbackEnabled", Tango::DEV_BOOLEAN,
                 "closes the feedback loop on the planes the PID configuration puts in it; from the unit's "
                 "status where it tells, else as this server wrote it",
                 "", read_feedback_enabled,
                 into_group<Tango::DevBoolean>("feedbackEnabled", &SentSettings::feedback,
                                               [](FeedbackEnable& g, bool v) { g.enabled = v; }));
}

void add_processing_attributes(AttributeTable& table) {
    const auto window = &SentSettings::window_average;
    const auto [mode_reader, mode_writer] = group_member<Tango::DevShort>("windowMode", window, &WindowAverage::mode);
    table.scalar("windowMode", Tango::DEV_SHORT, "window average of X, Y and I0: 0 off, 1 on; as this server wrote it",
                 "", mode_reader, mode_writer, Range{0, 1});
    const auto [length_reader, length_writer] =
        group_member<Tango::DevULong>("windowLength", window, &WindowAverage::length);
    table.scalar("windowLength", Tango::DEV_ULONG, "records in the window average (1 to 1024); as this server wrote it",
                 "", length_reader, length_writer, Range{1, WindowAverage::kLongest});
    table.spectrum("crossbar", Tango::DEV_UCHAR, 4,
                   "processing channel (0 to 3) of electrodes A, B, C, D; as this server wrote it", "",
                   [](VornBpm&, Tango::Attribute& attribute) {
                       const auto written = SentRecord::process().settings().crossbar;
                       if (!written.known) {
                           return serve_nothing(attribute);
                       }
                       serve<Tango::DevUChar>(attribute, written.value.routing, written.when, 4);
                   },
                   [](VornBpm& device, Tango::WAttribute& attribute) {
                       const auto written = written_spectrum<Tango::DevUChar>(attribute);
                       if (written.size() != 4) {
                           Tango::Except::throw_exception(
                               "VornBpm_InvalidValue",
                               "Writing crossbar refused: it takes the channels of all 4 electrodes, not " +
                                   std::to_string(written.size()) + "; nothing was sent.",
                               "crossbar");
                       }
                       Crossbar proposed = SentRecord::process().settings().crossbar.value;
                       std::copy(written.begin(), written.end(), proposed.routing.begin());
                       device.write_setting("crossbar", proposed, &SentSettings::crossbar);
                   });
    const auto [period_reader, period_writer] =
        group_member<Tango::DevShort>("crossbarPeriod", &SentSettings::crossbar, &Crossbar::period);
    table.scalar("crossbarPeriod", Tango::DEV_SHORT,
                 "records between rotations of the crossbar routing (0: fixed); as this server wrote it", "",
                 period_reader, period_writer, Range{0, 255});
    const auto orientation = &SentSettings::orientation;
    const auto [invert_x_reader, invert_x_writer] =
        group_member<Tango::DevBoolean>("invertX", orientation, &Orientation::invert_x);
    table.scalar("invertX", Tango::DEV_BOOLEAN, "the sign of the measured X is inverted; as this server wrote it", "",
                 invert_x_reader, invert_x_writer);
    const auto [invert_y_reader, invert_y_writer] =
        group_member<Tango::DevBoolean>("invertY", orientation, &Orientation::invert_y);
    table.scalar("invertY", Tango::DEV_BOOLEAN, "the sign of the measured Y is inverted; as this server wrote it", "",
                 invert_y_reader, invert_y_writer);
}

// A command without arguments that runs one action of the device.
class ActionCommand : public Tango::Command {
public:
    ActionCommand(const char* name, void (VornBpm::*action)())
        : Tango::Command(name, Tango::DEV_VOID, Tango::DEV_VOID), action_(action) {}

    CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any&) override {
        (static_cast<VornBpm*>(device)->*action_)();
        return new CORBA::Any();
    }
    bool is_allowed(Tango::DeviceImpl*, const CORBA::Any&) override { return true; }

private:
    void (VornBpm::*action_)();
};

}  // namespace

VornBpmClass* VornBpmClass::instance_ = nullptr;

VornBpmClass::VornBpmClass(std::string& name) : Tango::DeviceClass(name) {}

// RestartServer deletes the class and asks class_factory() for a new one.
VornBpmClass::~VornBpmClass() {
    instance_ = nullptr;
}

VornBpmClass* VornBpmClass::init(const char* name) {
    if (instance_ == nullptr) {
        std::string class_name(name);
        instance_ = new VornBpmClass(class_name);
    }
    return instance_;
}

VornBpmClass* VornBpmClass::instance() {
    return instance_;
}

void VornBpmClass::command_factory() {
    command_list.push_back(new ActionCommand("TakeControl", &VornBpm::take_control));
    command_list.push_back(new ActionCommand("ReleaseControl", &VornBpm::release_control));
    command_list.push_back(new ActionCommand("ResetController", &VornBpm::reset_controller));
}

void VornBpmClass::attribute_factory(std::vector<Tango::Attr*>& attributes) {
    AttributeTable table(attributes);
    add_stream_attributes(table);
    add_spectrum_attributes(table);
    add_reading_attributes(table);
    add_controller_attributes(table);
    add_processing_attributes(table);
    for (Tango::Attr* attribute : attributes) {
        const std::string& name = attribute->get_name();
        if (name == "positionX" || name == "positionY" || name == "intensity" || name == "currents") {
            attribute->set_data_ready_event(true);
        }
    }
}

void VornBpmClass::device_factory(const Tango::DevVarStringArray* names) {
    for (CORBA::ULong index = 0; index < names->length(); ++index) {
        std::string name((*names)[index].in());
        auto* device = new VornBpm(this, name);
        device_list.push_back(device);
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
            export_device(device);
        } else {
            export_device(device, device->get_name().c_str());
        }
    }
}

}  // namespace vorn_ds
