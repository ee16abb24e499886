#include "vorn_bpm_class.h"

#include <algorithm>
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

// Scalars: Tango reads the value after the read method returned, unless it
// is handed over, when it copies and deletes it.
template <typename T>
void serve(Tango::Attribute& attribute, T value) {
    attribute.set_value(new T(value), 1, 0, true);
}

// Spectra and images: Tango keeps the buffer until the reply is sent and
// frees it then.
template <typename T, typename Source>
void serve(Tango::Attribute& attribute, const Source& values, long x, long y = 0) {
    T* copy = new T[values.size()];
    std::copy(values.begin(), values.end(), copy);
    attribute.set_value(copy, x, y, true);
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

void document(Tango::Attr* attribute, const char* description, const char* unit) {
    Tango::UserDefaultAttrProp properties;
    properties.set_description(description);
    properties.set_unit(unit);
    attribute->set_default_properties(properties);
}

// Adds attributes, with their description and unit, to the class's list.
class AttributeTable {
public:
    explicit AttributeTable(std::vector<Tango::Attr*>& list) : list_(list) {}

    Tango::Attr* scalar(const char* name, long type, const char* description, const char* unit,
                        Reader reader, Writer writer = {}) {
        return add(new Bound<Tango::Attr>(name, type, std::move(reader), std::move(writer)),
                   description, unit);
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
    Tango::Attr* add(Tango::Attr* attribute, const char* description, const char* unit) {
        document(attribute, description, unit);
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
        serve<T>(attribute, value(*readings));
    };
}

// Reads of a setting that the unit cannot report: what the server last sent.
template <typename T>
Reader from_sent(std::function<T(const SentSettings&)> value) {
    return [value](VornBpm& device, Tango::Attribute& attribute) { serve<T>(attribute, value(device.sent())); };
}

// A write that changes one member of a group and sends the whole group.
template <typename T, typename Group, typename Change>
Writer into_group(const char* name, Group SentSettings::*group, Change change) {
    return [name, group, change](VornBpm& device, Tango::WAttribute& attribute) {
        Group proposed = device.sent().*group;
        change(proposed, written_scalar<T>(attribute));
        device.write_setting(name, proposed, &(device.sent().*group));
    };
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
        serve<Tango::DevDouble>(attribute, values, static_cast<long>(values.size()));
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
                    serve<Tango::DevDouble>(attribute, block->currents, 4,
                                            static_cast<long>(block->currents.size() / 4));
                });
}

void add_spectrum_attributes(AttributeTable& table) {
    table.scalar("spectrumSlot", Tango::DEV_LONG,
                 "the slot of the sample record (0 to 31) whose spectrum the server computes", "",
                 [](VornBpm& device, Tango::Attribute& attribute) {
                     serve<Tango::DevLong>(attribute, device.acquisition().spectrum_slot());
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
                 });
    const auto spectrum_of = [](std::vector<double> Readings::*series) -> Reader {
        return [series](VornBpm& device, Tango::Attribute& attribute) {
            const auto readings = device.readings();
            if (!readings) {
                return serve_nothing(attribute);
            }
            const auto& values = (*readings).*series;
            serve<Tango::DevDouble>(attribute, values, static_cast<long>(values.size()));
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
                       serve<Tango::DevDouble>(attribute, readings->position_stats, kPositionStatistics);
                   });
    table.scalar("samplingFrequency", Tango::DEV_LONG, "sampling frequency of the stream", "Hz",
                 [](VornBpm&, Tango::Attribute& attribute) { serve<Tango::DevLong>(attribute, SAMP_FREQ); });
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
                    serve<Tango::DevLong>(attribute, values, kTransceiverReadings, kTransceivers);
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

void add_controller_attributes(AttributeTable& table) {
    for (const Plane plane : {Plane::x, Plane::y}) {
        const bool x = plane == Plane::x;
        table.scalar(x ? "setpointX" : "setpointY", Tango::DEV_DOUBLE,
                     x ? "the X position the feedback holds" : "the Y position the feedback holds", "mm",
                     from_readings<Tango::DevDouble>(
                         [x](const Readings& r) { return x ? r.setpoint_x : r.setpoint_y; }),
                     [plane, x](VornBpm& device, Tango::WAttribute& attribute) {
                         device.write_setting(x ? "setpointX" : "setpointY",
                                              Setpoint{plane, written_scalar<Tango::DevDouble>(attribute)});
                     });
        const auto pid = x ? &SentSettings::pid_x : &SentSettings::pid_y;
        const char* pid_name = x ? "pidParametersX" : "pidParametersY";
        table.spectrum(pid_name, Tango::DEV_DOUBLE, PidParameters::kCount,
                       "Kp, Ki (1/s), Kd (s), output minimum, output maximum, integral limit, "
                       "derivative filter (s), deadband, as last sent",
                       "", [pid](VornBpm& device, Tango::Attribute& attribute) {
                           const auto& values = (device.sent().*pid).values;
                           serve<Tango::DevDouble>(attribute, values, PidParameters::kCount);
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
                           device.write_setting(pid_name, proposed, &(device.sent().*pid));
                       });
        const auto limits = x ? &SentSettings::rate_limits_x : &SentSettings::rate_limits_y;
        table.scalar(x ? "rateLimitUpX" : "rateLimitUpY", Tango::DEV_DOUBLE,
                     "fastest rise of the controller output (0: no limit), as last sent", "1/s",
                     from_sent<Tango::DevDouble>([limits](const SentSettings& s) { return (s.*limits).up; }),
                     into_group<Tango::DevDouble>(x ? "rateLimitUpX" : "rateLimitUpY", limits,
                                                  [](RateLimits& g, double v) { g.up = v; }));
        table.scalar(x ? "rateLimitDownX" : "rateLimitDownY", Tango::DEV_DOUBLE,
                     "fastest fall of the controller output (0: no limit), as last sent", "1/s",
                     from_sent<Tango::DevDouble>([limits](const SentSettings& s) { return (s.*limits).down; }),
                     into_group<Tango::DevDouble>(x ? "rateLimitDownX" : "rateLimitDownY", limits,
                                                  [](RateLimits& g, double v) { g.down = v; }));
    }
    table.scalar("pidConfiguration", Tango::DEV_UCHAR,
                 "PID configuration byte: bit 0 X in the loop, 1 Y in the loop, 2 hold, 3 invert", "",
                 from_readings<Tango::DevUChar>([](const Readings& r) { return r.pid_configuration; }),
                 [](VornBpm& device, Tango::WAttribute& attribute) {
                     device.write_setting("pidConfiguration",
                                          PidConfiguration{written_scalar<Tango::DevUChar>(attribute)});
                 });
    using OS = OutputSelection;
    table.scalar("correctorXSource", Tango::DEV_UCHAR,
                 "what drives the X corrector: 0 none, 1 X controller, 2 Y controller; as last sent", "",
                 from_sent<Tango::DevUChar>([](const SentSettings& s) { return s.output_selection.x_source; }),
                 into_group<Tango::DevUChar>("correctorXSource", &SentSettings::output_selection,
                                             [](OS& g, Tango::DevUChar v) { g.x_source = v; }));
    table.scalar("correctorYSource", Tango::DEV_UCHAR,
                 "what drives the Y corrector: 0 none, 1 X controller, 2 Y controller; as last sent", "",
                 from_sent<Tango::DevUChar>([](const SentSettings& s) { return s.output_selection.y_source; }),
                 into_group<Tango::DevUChar>("correctorYSource", &SentSettings::output_selection,
                                             [](OS& g, Tango::DevUChar v) { g.y_source = v; }));
    table.scalar("monitorSource", Tango::DEV_UCHAR,
                 "what the monitor slot carries: 0 zero, 1 X error, 2 Y error, 3 X output, 4 Y output, "
                 "5 X corrector, 6 Y corrector; as last sent",
                 "", from_sent<Tango::DevUChar>([](const SentSettings& s) { return s.output_selection.monitor; }),
                 into_group<Tango::DevUChar>("monitorSource", &SentSettings::output_selection,
                                             [](OS& g, Tango::DevUChar v) { g.monitor = v; }));
    table.scalar("xBias", Tango::DEV_DOUBLE, "X output with the loop open, where the controller starts; as last sent", "",
                 from_sent<Tango::DevDouble>([](const SentSettings& s) { return s.offsets.x_bias; }),
                 into_group<Tango::DevDouble>("xBias", &SentSettings::offsets,
                                              [](Offsets& g, double v) { g.x_bias = v; }));
    table.scalar("yBias", Tango::DEV_DOUBLE, "Y output with the loop open, where the controller starts; as last sent", "",
                 from_sent<Tango::DevDouble>([](const SentSettings& s) { return s.offsets.y_bias; }),
                 into_group<Tango::DevDouble>("yBias", &SentSettings::offsets,
                                              [](Offsets& g, double v) { g.y_bias = v; }));
    table.scalar("beamThreshold", Tango::DEV_DOUBLE, "the loop acts only while I0 is above this; as last sent", "mA",
                 from_sent<Tango::DevDouble>([](const SentSettings& s) { return s.offsets.beam_threshold; }),
                 into_group<Tango::DevDouble>("beamThreshold", &SentSettings::offsets,
                                              [](Offsets& g, double v) { g.beam_threshold = v; }));
    table.scalar("feedbackEnabled", Tango::DEV_BOOLEAN,
                 "closes the feedback loop on the planes the PID configuration puts in it; as last sent", "",
                 from_sent<Tango::DevBoolean>([](const SentSettings& s) { return s.feedback.enabled; }),
                 into_group<Tango::DevBoolean>("feedbackEnabled", &SentSettings::feedback,
                                               [](FeedbackEnable& g, bool v) { g.enabled = v; }));
}

void add_processing_attributes(AttributeTable& table) {
    table.scalar("windowMode", Tango::DEV_UCHAR,
                 "window average of X, Y and I0: 0 off, 1 on; as last sent", "",
                 from_sent<Tango::DevUChar>([](const SentSettings& s) { return s.window_average.mode; }),
                 into_group<Tango::DevUChar>("windowMode", &SentSettings::window_average,
                                             [](WindowAverage& g, Tango::DevUChar v) { g.mode = v; }));
    table.scalar("windowLength", Tango::DEV_ULONG, "records in the window average (1 to 1024); as last sent", "",
                 from_sent<Tango::DevULong>([](const SentSettings& s) { return s.window_average.length; }),
                 into_group<Tango::DevULong>("windowLength", &SentSettings::window_average,
                                             [](WindowAverage& g, Tango::DevULong v) { g.length = v; }));
    table.spectrum("crossbar", Tango::DEV_UCHAR, 4,
                   "processing channel (0 to 3) of electrodes A, B, C, D; as last sent", "",
                   [](VornBpm& device, Tango::Attribute& attribute) {
                       serve<Tango::DevUChar>(attribute, device.sent().crossbar.routing, 4);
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
                       Crossbar proposed = device.sent().crossbar;
                       std::copy(written.begin(), written.end(), proposed.routing.begin());
                       device.write_setting("crossbar", proposed, &device.sent().crossbar);
                   });
    table.scalar("crossbarPeriod", Tango::DEV_UCHAR,
                 "records between rotations of the crossbar routing (0: fixed); as last sent", "",
                 from_sent<Tango::DevUChar>([](const SentSettings& s) { return s.crossbar.period; }),
                 into_group<Tango::DevUChar>("crossbarPeriod", &SentSettings::crossbar,
                                             [](Crossbar& g, Tango::DevUChar v) { g.period = v; }));
    table.scalar("invertX", Tango::DEV_BOOLEAN, "the sign of the measured X is inverted; as last sent", "",
                 from_sent<Tango::DevBoolean>([](const SentSettings& s) { return s.orientation.invert_x; }),
                 into_group<Tango::DevBoolean>("invertX", &SentSettings::orientation,
                                               [](Orientation& g, bool v) { g.invert_x = v; }));
    table.scalar("invertY", Tango::DEV_BOOLEAN, "the sign of the measured Y is inverted; as last sent", "",
                 from_sent<Tango::DevBoolean>([](const SentSettings& s) { return s.orientation.invert_y; }),
                 into_group<Tango::DevBoolean>("invertY", &SentSettings::orientation,
                                               [](Orientation& g, bool v) { g.invert_y = v; }));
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
