/*
 * Declares every attribute and command of the VornBpm class from one list of Declaration records,
 * built by the add_ functions and turned into Tango attributes by make_attribute. Each attribute's
 * read and write are functions kept by a Bound wrapper: readers take the device's latest block,
 * readings or mailbox readings, or the process's record of sent settings, and serve INVALID
 * quality when there is none; writers build a settings group and hand it to
 * VornBpm::write_setting. Scalars are stored in the device, spectra and images are copied into
 * buffers Tango frees. The class singleton also publishes wizard properties and class
 * documentation, registers three commands, polls State and Status, and creates and exports one
 * device per name.
 */
#include "vorn_bpm_class.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>
#include <chrono>
#include <cstdio>
#include <optional>
#include <functional>
#include <utility>

#include "vorn_bpm.h"
#include "vorn_if.h"

namespace vorn_ds {
namespace {

// Stream spectra and the currents image are sized for the largest block the library allows.
constexpr long kMostBlockSamples = kMostSamples;
// Mean and standard deviation of X, Y and I0, in the order of kStatistics below.
constexpr long kPositionStatistics = 6;

using Reader = std::function<void(VornBpm&, Tango::Attribute&)>;
using Writer = std::function<void(VornBpm&, Tango::WAttribute&)>;

// An attribute whose read and write go to the device through two functions.
// Base is Tango's Attr, SpectrumAttr or ImageAttr.
template <typename Base>
class Bound : public Base {
public:
    // Shape is empty for scalars, max_x for spectra, and max_x then max_y for images, passed on to
    // Base's constructor.
    template <typename... Shape>
    Bound(const char* name, long type, Tango::AttrWriteType access, Reader reader, Writer writer, Shape... shape)
        : Base(name, type, access, shape...), reader_(std::move(reader)), writer_(std::move(writer)) {}

    void read(Tango::DeviceImpl* device, Tango::Attribute& attribute) override {
        // This class's device_factory creates only VornBpm devices, so the cast holds.
        reader_(*static_cast<VornBpm*>(device), attribute);
    }
    void write(Tango::DeviceImpl* device, Tango::WAttribute& attribute) override {
        // Tango calls write only for READ_WRITE attributes, which make_attribute gives only when a
        // writer exists, so writer_ is never empty here.
        writer_(*static_cast<VornBpm*>(device), attribute);
    }
    // Every request is allowed; refusals come from the readers and writers themselves.
    bool is_allowed(Tango::DeviceImpl*, Tango::AttReqType) override { return true; }

private:
    Reader reader_;
    Writer writer_;
};

timeval as_timeval(WallTime time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    // For example 1.5 s after the epoch gives 1500000 µs, split into {1, 500000}.
    return timeval{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
}

// Scalars: Tango reads the value after the read method returned, from
// storage the device keeps; every value carries the time it was acquired.
template <typename T>
void serve(VornBpm& device, Tango::Attribute& attribute, T value, WallTime acquired) {
    timeval time = as_timeval(acquired);
    // hold keeps the value in the slot named after the attribute, so it outlives this call; each
    // read overwrites that slot, and every T served here fits its 8 bytes.
    attribute.set_value_date_quality(device.hold<T>(attribute.get_name(), value), time, Tango::ATTR_VALID);
}

// Spectra and images: Tango keeps the buffer until the reply is sent and
// frees it then.
template <typename T, typename Source>
void serve(Tango::Attribute& attribute, const Source& values, WallTime acquired, long x, long y = 0) {
    // std::copy converts each element to T, e.g. unsigned bytes into DevUChar.
    T* copy = new T[values.size()];
    std::copy(values.begin(), values.end(), copy);
    timeval time = as_timeval(acquired);
    // The final true hands the buffer to Tango, which frees it; for images x is columns and y
    // rows.
    attribute.set_value_date_quality(copy, time, Tango::ATTR_VALID, x, y, true);
}

void serve_nothing(Tango::Attribute& attribute) {
    // The client gets a reply with quality INVALID and no value, not an error.
    attribute.set_quality(Tango::ATTR_INVALID);
}

template <typename T>
T written_scalar(Tango::WAttribute& attribute) {
    // The value the client wrote in this request.
    T value;
    attribute.get_write_value(value);
    return value;
}

template <typename T>
std::vector<T> written_spectrum(Tango::WAttribute& attribute) {
    const T* values = nullptr;
    attribute.get_write_value(values);
    // The pointer is Tango's; the values are copied out before the write goes on.
    return std::vector<T>(values, values + attribute.get_write_value_length());
}

std::string number_text(double value) {
    char text[32];
    // 17 significant digits give a text that reads back as the same double, e.g. 0.1 becomes
    // "0.10000000000000001", so the published limits match the Range exactly.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Picks Tango's base class for the attribute in make_attribute.
enum class Shape { scalar, spectrum, image };

// When Tango itself polls an attribute and sends its change and archive
// events: the criteria as Tango takes them (text), empty where unset.
struct Events {
    // Zero leaves the attribute unpolled by Tango.
    long polling_ms = 0;
    std::string abs_change{}, rel_change{};
    std::string archive_abs_change{}, archive_rel_change{}, archive_period_ms{};
};

// Everything about one attribute, in one place: what Tango shows of it
// (label, unit, format, limits, level, enumeration, description), how it is
// polled and sends events, and the two functions that serve it.
struct Declaration {
    std::string name{};
    long type{};
    Shape shape = Shape::scalar;
    // max_x is 1 for a scalar; max_y matters only for images.
    long max_x = 1, max_y = 0;
    std::string label{};
    std::string unit{};
    std::string standard_unit{};  // the factor to SI units
    std::string format{};
    std::string description{};
    std::optional<Range> limits{};  // also what the server enforces
    std::vector<std::string> enum_labels{};
    Tango::DispLevel level = Tango::OPERATOR;
    Events events{};
    bool pushed_change_events = false;  // pushed by the acquisition thread with every block
    // Change and archive events pushed after each round of readings, sent
    // when the criteria say so.  Settings the server writes are not polled:
    // a client reads a polled attribute from the polling's cache, which
    // would show a setting as it was before a write for up to a period.
    bool pushed_after_readings = false;
    // The four attributes pushed in kDataReadyAttributes in the device must have this set.
    bool data_ready_events = false;
    // Tango keeps the written value and writes it again when the device starts.
    bool memorized = false;
    Reader reader{};
    // An empty writer makes the attribute read-only.
    Writer writer = {};
};

Tango::Attr* make_attribute(const Declaration& d) {
    // Whether the attribute can be written follows only from whether a writer is declared.
    const Tango::AttrWriteType access = d.writer ? Tango::READ_WRITE : Tango::READ;
    Tango::Attr* attribute = nullptr;
    // The three cases cover every Shape, so attribute is set after the switch.
    switch (d.shape) {
    case Shape::scalar:
        attribute = new Bound<Tango::Attr>(d.name.c_str(), d.type, access, d.reader, d.writer);
        break;
    case Shape::spectrum:
        attribute = new Bound<Tango::SpectrumAttr>(d.name.c_str(), d.type, access, d.reader, d.writer, d.max_x);
        break;
    case Shape::image:
        attribute = new Bound<Tango::ImageAttr>(d.name.c_str(), d.type, access, d.reader, d.writer, d.max_x,
                                                d.max_y);
        break;
    }
    attribute->set_disp_level(d.level);
    Tango::UserDefaultAttrProp properties;
    properties.set_label(d.label.c_str());
    properties.set_description(d.description.c_str());
    properties.set_unit(d.unit.c_str());
    // The factor to SI units is given both as standard and as display unit; neither is set when it
    // is empty.
    if (!d.standard_unit.empty()) {
        properties.set_standard_unit(d.standard_unit.c_str());
        properties.set_display_unit(d.standard_unit.c_str());
    }
    if (!d.format.empty()) {
        properties.set_format(d.format.c_str());
    }
    if (d.limits) {
        // The limits become min and max values, which Tango checks on each write before the writer
        // runs.
        properties.set_min_value(number_text(d.limits->lowest).c_str());
        properties.set_max_value(number_text(d.limits->highest).c_str());
    }
    if (!d.enum_labels.empty()) {
        // set_enum_labels takes a non-const vector, hence the copy.
        std::vector<std::string> labels = d.enum_labels;
        properties.set_enum_labels(labels);
    }
    const Events& e = d.events;
    // Each event criterion text pairs with its setter; only non-empty ones are applied, so unset
    // criteria keep Tango's defaults.
    for (const auto& [value, set] : {
             std::pair{&e.abs_change, &Tango::UserDefaultAttrProp::set_event_abs_change},
             std::pair{&e.rel_change, &Tango::UserDefaultAttrProp::set_event_rel_change},
             std::pair{&e.archive_abs_change, &Tango::UserDefaultAttrProp::set_archive_event_abs_change},
             std::pair{&e.archive_rel_change, &Tango::UserDefaultAttrProp::set_archive_event_rel_change},
             std::pair{&e.archive_period_ms, &Tango::UserDefaultAttrProp::set_archive_event_period}}) {
        if (!value->empty()) {
            (properties.*set)(value->c_str());
        }
    }
    attribute->set_default_properties(properties);
    // Only a positive period starts Tango's polling.
    if (e.polling_ms > 0) {
        attribute->set_polling_period(e.polling_ms);
    }
    if (d.pushed_change_events) {
        // Pushed by the device with no criteria check, so each block's positions go out.
        attribute->set_change_event(true, false);
    }
    if (d.pushed_after_readings) {
        // Pushed after each round with criteria checking on, so Tango sends them only when a
        // setpoint changed by the declared amount.
        attribute->set_change_event(true, true);
        attribute->set_archive_event(true, true);
    }
    if (d.data_ready_events) {
        attribute->set_data_ready_event(true);
    }
    if (d.memorized) {
        attribute->set_memorized();
        // Tango writes the memorized value back when the device initialises.
        attribute->set_memorized_init(true);
    }
    return attribute;
}

// Reads of a scalar from the latest mailbox readings.
template <typename T>
Reader from_readings(std::function<T(const Readings&)> value) {
    return [value](VornBpm& device, Tango::Attribute& attribute) {
        // Stamped with the time the readings were acquired; INVALID while no mailbox readings
        // exist.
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
        // A copy of the record, read once per request; the value is cast to T, so a byte member is
        // served as DevShort.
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
Writer into_group(std::string name, Written<Group> SentSettings::*group, Change change) {
    return [name, group, change](VornBpm& device, Tango::WAttribute& attribute) {
        // Starts from the last written group, so the other members are sent unchanged; e.g.
        // writing rateLimitUpX as 5 sends up 5 with down as last written.
        Group proposed = (SentRecord::process().settings().*group).value;
        // Changes a copy only: a refused write leaves the record as it was, since write_setting
        // notes the group only after it was sent.
        change(proposed, written_scalar<T>(attribute));
        device.write_setting(name, proposed, group);
    };
}

// A scalar member of a group without a read-back: read as written, written
// with its group.  Byte settings are served as DevShort within their range:
// cppTango 9.3.4 frees a DevUChar scalar's string twice when a write to it
// is refused, which ends the server.
template <typename T, typename Group, typename Member>
std::pair<Reader, Writer> group_member(const std::string& name, Written<Group> SentSettings::*group,
                                       Member Group::*member) {
    // The reader and the writer share one member pointer, so a read shows exactly the member the
    // write changes.
    return {from_sent<T>(group, [member](const Group& g) { return g.*member; }),
            into_group<T>(name, group, [member](Group& g, T value) { g.*member = static_cast<Member>(value); })};
}

// Reads of one series of the latest block of the stream.
template <typename Projection>
Reader from_block(Projection series) {
    return [series](VornBpm& device, Tango::Attribute& attribute) {
        // Stamped with the block's acquisition time; INVALID until the first block.
        const auto block = device.block();
        if (!block) {
            return serve_nothing(attribute);
        }
        const std::vector<double>& values = series(*block);
        serve<Tango::DevDouble>(attribute, values, block->acquired, static_cast<long>(values.size()));
    };
}

// feedbackEnabled from the unit where its status byte tells: a closed loop
// is enabled; an open one with a plane in the loop, beam and links up is not
// (once records made after this process's latest write have run).  Else as
// this process wrote it, or not known.
void read_feedback_enabled(VornBpm& device, Tango::Attribute& attribute) {
    // Status bits for loop closed, beam present and link fault, and the configuration bits that
    // put a plane in the loop.
    constexpr std::uint8_t kLoopClosed = 0x01, kBeamPresent = 0x08, kLinkFault = 0x80, kPlanesInLoop = 0x03;
    const Written<FeedbackEnable> written = SentRecord::process().settings().feedback;
    if (const auto readings = device.mailbox_readings()) {
        const std::uint8_t status = readings->controller_status;
        const bool could_close = (readings->pid_configuration & kPlanesInLoop) != 0 &&
                                 (status & kBeamPresent) != 0 && (status & kLinkFault) == 0;
        // An open loop counts only in readings whose records were requested after this process's
        // latest write, or when it never wrote.
        const bool after_write = !written.known || readings->latest_block_requested > written.when;
        // A closed loop always reads as enabled; e.g. an open loop with no beam tells nothing, so
        // the written value is served.
        if ((status & kLoopClosed) != 0 || (could_close && after_write)) {
            return serve<Tango::DevBoolean>(device, attribute, (status & kLoopClosed) != 0, readings->acquired);
        }
    }
    if (!written.known) {
        return serve_nothing(attribute);
    }
    serve<Tango::DevBoolean>(device, attribute, written.value.enabled, written.when);
}

// Reads of a spectrum of the latest readings.
Reader from_spectrum(std::vector<double> Readings::*series) {
    return [series](VornBpm& device, Tango::Attribute& attribute) {
        // Stamped with the spectrum's own time, not the readings'; INVALID until a spectrum
        // exists.
        const auto readings = device.readings();
        if (!readings) {
            return serve_nothing(attribute);
        }
        const auto& values = (*readings).*series;
        serve<Tango::DevDouble>(attribute, values, readings->spectrum_acquired, static_cast<long>(values.size()));
    };
}

// Positions and setpoints in calibrated units: mm with the usual calibration,
// shown to 0.1 µm.
const std::string kPositionFormat = "%.4f";
// Each unit's text, then its factor to SI units.
const std::string kMillimetre = "mm", kMillimetreInMetres = "0.001";
const std::string kMilliampere = "mA", kMilliampereInAmperes = "0.001";
// Statistics are polled once a second.
constexpr long kPolledReadingsMs = 1000;
// Hourly archive events, in milliseconds.
const std::string kHourMs = "3600000";

// The value written is the index of its label.
const std::vector<std::string> kCorrectorSources = {"none", "X controller", "Y controller"};

void add_stream(std::vector<Declaration>& list) {
    // Declares positionX, then positionY.
    for (const bool x : {true, false}) {
        list.push_back({.name = x ? "positionX" : "positionY", .type = Tango::DEV_DOUBLE,
                        .shape = Shape::spectrum, .max_x = kMostBlockSamples,
                        .label = x ? "X position" : "Y position", .unit = kMillimetre,
                        .standard_unit = kMillimetreInMetres, .format = kPositionFormat,
                        .description = std::string("calibrated ") + (x ? "X" : "Y") +
                                       " position of each sample of the latest block; a change event "
                                       "and a data-ready event with every block",
                        .pushed_change_events = true, .data_ready_events = true,
                        .reader = from_block([x](const StreamBlock& block) -> const auto& {
                            // Returned by reference, so a read copies the series only into Tango's
                            // buffer.
                            return x ? block.x : block.y;
                        })});
    }
    list.push_back({.name = "intensity", .type = Tango::DEV_DOUBLE, .shape = Shape::spectrum,
                    .max_x = kMostBlockSamples, .label = "I0", .unit = kMilliampere,
                    .standard_unit = kMilliampereInAmperes, .format = "%.3f",
                    .description = "beam intensity I0 of each sample of the latest block",
                    .data_ready_events = true,
                    .reader = from_block([](const StreamBlock& block) -> const auto& { return block.intensity; })});
    list.push_back({.name = "currents", .type = Tango::DEV_DOUBLE, .shape = Shape::image, .max_x = 4,
                    .max_y = kMostBlockSamples, .label = "electrode currents", .unit = kMilliampere,
                    .standard_unit = kMilliampereInAmperes, .format = "%.4f",
                    .description = "the four electrode currents A to D (columns) of each sample (rows) of "
                                   "the latest block",
                    .data_ready_events = true,
                    .reader = [](VornBpm& device, Tango::Attribute& attribute) {
                        // Four columns, one row per sample; rows are the current count divided by
                        // 4.
                        const auto block = device.block();
                        if (!block) {
                            return serve_nothing(attribute);
                        }
                        serve<Tango::DevDouble>(attribute, block->currents, block->acquired, 4,
                                                static_cast<long>(block->currents.size() / 4));
                    }});
}

void add_spectrum(std::vector<Declaration>& list) {
    // The slot belongs to the acquisition, not the unit, so it is written without control and read
    // with the current time.
    list.push_back({.name = "spectrumSlot", .type = Tango::DEV_LONG, .label = "spectrum slot",
                    .format = "%d",
                    .description = "the slot of the sample record (0 to 31) whose spectrum the server "
                                   "computes; needs no control; memorized",
                    .limits = Range{0, kRecordSlots - 1}, .memorized = true,
                    .reader = [](VornBpm& device, Tango::Attribute& attribute) {
                        // Stamped now, since the slot is not a reading of the unit.
                        serve<Tango::DevLong>(device, attribute, device.acquisition().spectrum_slot(),
                                              std::chrono::system_clock::now());
                    },
                    // Within its published range, checked by Tango before this runs.
                    .writer = [](VornBpm& device, Tango::WAttribute& attribute) {
                        // Reaches the acquisition directly, not through write_setting.
                        device.acquisition().select_spectrum_slot(written_scalar<Tango::DevLong>(attribute));
                    }});
    list.push_back({.name = "spectrumAmplitude", .type = Tango::DEV_DOUBLE, .shape = Shape::spectrum,
                    .max_x = kSpectrumBins, .label = "spectrum amplitude", .format = "%.4g",
                    .description = "amplitude of each frequency bin of the chosen slot over 2048 samples, "
                                   "its mean removed (bin 0 is 0), in the slot's units",
                    .reader = from_spectrum(&Readings::amplitude)});
    list.push_back({.name = "spectrumFrequency", .type = Tango::DEV_DOUBLE, .shape = Shape::spectrum,
                    .max_x = kSpectrumBins, .label = "spectrum frequency", .unit = "Hz", .standard_unit = "1",
                    .format = "%.3f", .description = "frequency of each bin of spectrumAmplitude",
                    .reader = from_spectrum(&Readings::frequency)});
}

void add_statistics(std::vector<Declaration>& list) {
    // All six values in one spectrum, stamped with the readings' time.
    list.push_back({.name = "positionStats", .type = Tango::DEV_DOUBLE, .shape = Shape::spectrum,
                    .max_x = kPositionStatistics, .label = "position statistics", .format = "%.4f",
                    .description = "over the latest 1024 records: mean and standard deviation of X, of Y "
                                   "(calibrated) and of I0; kept for compatibility: meanX to rmsI0 serve "
                                   "each with its unit",
                    .reader = [](VornBpm& device, Tango::Attribute& attribute) {
                        const auto readings = device.mailbox_readings();
                        if (!readings) {
                            return serve_nothing(attribute);
                        }
                        serve<Tango::DevDouble>(attribute, readings->position_stats, readings->acquired,
                                                kPositionStatistics);
                    }});
    struct Statistic {
        const char* name;
        const char* label;
        const char* of;
        bool intensity;
        bool spread;
    };
    // In the order of the unit's statistics.
    static constexpr Statistic kStatistics[] = {
        {"meanX", "X mean", "X", false, false}, {"rmsX", "X RMS", "X", false, true},
        {"meanY", "Y mean", "Y", false, false}, {"rmsY", "Y RMS", "Y", false, true},
        {"meanI0", "I0 mean", "I0", true, false}, {"rmsI0", "I0 RMS", "I0", true, true},
    };
    // index selects the entry of position_stats, so kStatistics must keep the unit's order.
    for (std::size_t index = 0; index < std::size(kStatistics); ++index) {
        const Statistic& statistic = kStatistics[index];
        // Polled every second, with an hourly archive event besides the change criteria.
        Events events{.polling_ms = kPolledReadingsMs, .archive_period_ms = kHourMs};
        // A mean changes by what it moves; a spread by how much of itself.
        if (statistic.spread) {
            // Spreads send on a 10 % relative change; means on 0.1 mA for I0 or 0.001 mm for
            // positions.
            events.rel_change = "10";
            events.archive_rel_change = "10";
        } else {
            events.abs_change = statistic.intensity ? "0.1" : "0.001";
            events.archive_abs_change = events.abs_change;
        }
        list.push_back({.name = statistic.name, .type = Tango::DEV_DOUBLE, .label = statistic.label,
                        .unit = statistic.intensity ? kMilliampere : kMillimetre,
                        .standard_unit = statistic.intensity ? kMilliampereInAmperes : kMillimetreInMetres,
                        .format = statistic.intensity ? "%.3f" : kPositionFormat,
                        .description = std::string(statistic.spread ? "standard deviation" : "mean") + " of " +
                                       statistic.of + " over the unit's latest 1024 records",
                        .events = events,
                        .reader = from_readings<Tango::DevDouble>(
                            [index](const Readings& r) { return r.position_stats[index]; })});
    }
}

void add_links(std::vector<Declaration>& list) {
    // Raw counts as an image, one row per transceiver and one column per reading.
    list.push_back({.name = "sfpInfo", .type = Tango::DEV_LONG, .shape = Shape::image,
                    .max_x = kTransceiverReadings, .max_y = kTransceivers, .label = "transceivers (raw)",
                    .description = "per optical transceiver (rows 0 to 3): temperature (1/256 degC), supply "
                                   "voltage (100 uV), transmitted and received optical power (0.1 uW); kept for "
                                   "compatibility: sfpNTemperature and the others serve each in its unit",
                    .reader = [](VornBpm& device, Tango::Attribute& attribute) {
                        const auto readings = device.mailbox_readings();
                        if (!readings) {
                            return serve_nothing(attribute);
                        }
                        // Filled transceiver by transceiver, so row i holds transceiver i's
                        // readings in column order.
                        std::vector<Tango::DevLong> values;
                        for (const auto& transceiver : readings->transceivers) {
                            values.insert(values.end(), transceiver.begin(), transceiver.end());
                        }
                        serve<Tango::DevLong>(attribute, values, readings->acquired, kTransceiverReadings,
                                              kTransceivers);
                    }});
    struct Reading {
        const char* suffix;
        const char* label;
        const char* unit;
        const char* standard_unit;
        const char* format;
        double per_count;  // the transceiver's raw count in the unit
        const char* abs_change;
    };
    // Sized by kTransceiverReadings, so this table and sfpInfo's columns agree.
    static constexpr Reading kReadings[kTransceiverReadings] = {
        {"Temperature", "temperature", "degC", "1", "%.2f", 1.0 / 256, "0.5"},
        {"SupplyVoltage", "supply voltage", "V", "1", "%.4f", 100e-6, "0.01"},
        {"TxPower", "transmitted power", "uW", "1e-6", "%.1f", 0.1, "10"},
        {"RxPower", "received power", "uW", "1e-6", "%.1f", 0.1, "10"},
    };
    // One attribute per transceiver and reading, e.g. sfp0Temperature; a raw 6400 reads 6400/256 =
    // 25 degC, a raw supply of 33000 reads 3.3 V.
    for (int transceiver = 0; transceiver < kTransceivers; ++transceiver) {
        for (std::size_t reading = 0; reading < std::size(kReadings); ++reading) {
            const Reading& r = kReadings[reading];
            const std::string number = std::to_string(transceiver);
            list.push_back({.name = "sfp" + number + r.suffix, .type = Tango::DEV_DOUBLE,
                            .label = "link " + number + " " + r.label, .unit = r.unit,
                            .standard_unit = r.standard_unit, .format = r.format,
                            .description = std::string(r.label) + " of optical transceiver " + number,
                            .events = {.polling_ms = 3000, .abs_change = r.abs_change,
                                       .archive_abs_change = r.abs_change, .archive_period_ms = kHourMs},
                            .reader = from_readings<Tango::DevDouble>([transceiver, reading, r](const Readings& v) {
                                // r is captured by value, so each reader keeps its own factor.
                                return v.transceivers[static_cast<std::size_t>(transceiver)][reading] * r.per_count;
                            })});
        }
    }
}

void add_status(std::vector<Declaration>& list) {
    list.push_back({.name = "samplingFrequency", .type = Tango::DEV_LONG, .label = "sampling frequency",
                    .unit = "Hz", .standard_unit = "1", .format = "%d",
                    .description = "sampling frequency of the stream",
                    .reader = [](VornBpm& device, Tango::Attribute& attribute) {
                        // A constant of the library, stamped with the time of the read.
                        serve<Tango::DevLong>(device, attribute, SAMP_FREQ, std::chrono::system_clock::now());
                    }});
    list.push_back({.name = "controllerStatus", .type = Tango::DEV_UCHAR, .label = "controller status",
                    .format = "0x%02X", .description = "the feedback controller's status byte; its bits follow",
                    .reader = from_readings<Tango::DevUChar>([](const Readings& r) { return r.controller_status; })});
    // Indexed by bit number: name, label, description.
    static constexpr std::array<std::array<const char*, 3>, 8> kStatusBits = {{
        {"loopClosed", "loop closed", "feedback enabled, a plane in the loop, beam present, links up"},
        {"outputSaturated", "output saturated", "an output hit a limit since the last reset"},
        {"oscillationDetected", "oscillation", "a plane oscillated in the loop since the last reset"},
        {"beamPresent", "beam present", "I0 above the beam threshold"},
        {"integralLimited", "integral limited", "an integrator is at its limit"},
        {"rateLimited", "rate limited", "a rate limit holds an output back"},
        {"parametersStaged", "parameters staged", "PID parameters received and not yet committed"},
        {"linkFault", "link fault", "an optical transceiver is down; the loop is open"},
    }};
    for (std::size_t bit = 0; bit < kStatusBits.size(); ++bit) {
        // Bit 3, for example, gives 0x08, the mask read_feedback_enabled calls kBeamPresent.
        const auto mask = static_cast<std::uint8_t>(1u << bit);
        list.push_back({.name = kStatusBits[bit][0], .type = Tango::DEV_BOOLEAN, .label = kStatusBits[bit][1],
                        .description = kStatusBits[bit][2],
                        // A boolean sends its change and archive events on every change.
                        .events = {.polling_ms = bit == 0 ? 500 : 0},
                        .reader = from_readings<Tango::DevBoolean>(
                            [mask](const Readings& r) { return (r.controller_status & mask) != 0; })});
    }
}

// A setting without a read-back, written with the other members of its group.
template <typename T, typename Group, typename Member>
Declaration setting(Declaration declaration, Written<Group> SentSettings::*group, Member Group::*member) {
    // Fills reader and writer from one group member, so it applies to settings that are not read
    // back.
    std::tie(declaration.reader, declaration.writer) = group_member<T>(declaration.name, group, member);
    return declaration;
}

void add_controllers(std::vector<Declaration>& list) {
    for (const Plane plane : {Plane::x, Plane::y}) {
        const bool x = plane == Plane::x;
        const std::string p = x ? "X" : "Y";
        // Limits from the device's properties, published by the device.
        list.push_back({.name = "setpoint" + p, .type = Tango::DEV_DOUBLE, .label = p + " setpoint",
                        .unit = kMillimetre, .standard_unit = kMillimetreInMetres, .format = kPositionFormat,
                        .description = "the " + p + " position the feedback holds, read back from the unit; "
                                       "within plus or minus the property SetpointLimit" + p,
                        .events = {.abs_change = "0.0001", .archive_abs_change = "0.0001",
                                   .archive_period_ms = kHourMs},
                        .pushed_after_readings = true,
                        .reader = from_readings<Tango::DevDouble>(
                            [x](const Readings& r) { return x ? r.setpoint_x : r.setpoint_y; }),
                        .writer = [plane, x](VornBpm& device, Tango::WAttribute& attribute) {
                            const auto& properties = device.properties();
                            // The calibration is checked first, then the write goes with the
                            // property's limit for this plane.
                            device.require_usable_calibration(x ? "setpointX" : "setpointY");
                            device.write_setting(x ? "setpointX" : "setpointY",
                                                 Setpoint{plane, written_scalar<Tango::DevDouble>(attribute),
                                                          x ? properties.setpoint_limit_x
                                                            : properties.setpoint_limit_y});
                        }});
        // Picks this plane's record of sent PID parameters.
        const auto pid = x ? &SentSettings::pid_x : &SentSettings::pid_y;
        const std::string pid_name = "pidParameters" + p;
        list.push_back({.name = pid_name, .type = Tango::DEV_DOUBLE, .shape = Shape::spectrum,
                        .max_x = PidParameters::kCount, .label = p + " PID parameters", .format = "%.6g",
                        .description = "Kp (0 to 1000), Ki (1/s, 0 to 1e6), Kd (s, 0 to 10), output minimum and "
                                       "maximum (-32768 to 32767, minimum below maximum), integral limit (0 to "
                                       "32768), derivative filter (s, 0 to 10), deadband (0 to 1e6), all at once; "
                                       "as this server wrote them",
                        .level = Tango::EXPERT,
                        .reader = [pid](VornBpm&, Tango::Attribute& attribute) {
                            const auto written = SentRecord::process().settings().*pid;
                            if (!written.known) {
                                return serve_nothing(attribute);
                            }
                            serve<Tango::DevDouble>(attribute, written.value.values, written.when,
                                                    PidParameters::kCount);
                        },
                        .writer = [pid, pid_name, plane](VornBpm& device, Tango::WAttribute& attribute) {
                            const auto written = written_spectrum<Tango::DevDouble>(attribute);
                            // Exactly kCount values are taken; fewer or more are refused before
                            // anything is checked or sent.
                            if (written.size() != PidParameters::kCount) {
                                Tango::Except::throw_exception(
                                    "VornBpm_InvalidValue",
                                    "Writing " + pid_name + " refused: it takes all 8 parameters at once, not " +
                                        std::to_string(written.size()) + "; nothing was sent.",
                                    pid_name);
                            }
                            // The whole set comes from the written spectrum; nothing is merged
                            // from the record.
                            PidParameters proposed{plane};
                            std::copy(written.begin(), written.end(), proposed.values.begin());
                            device.write_setting(pid_name, proposed, pid);
                        }});
        // Both limits of a plane share one group, so writing one resends the other as last
        // written.
        const auto limits = x ? &SentSettings::rate_limits_x : &SentSettings::rate_limits_y;
        for (const bool up : {true, false}) {
            list.push_back(setting<Tango::DevDouble>(
                {.name = std::string(up ? "rateLimitUp" : "rateLimitDown") + p, .type = Tango::DEV_DOUBLE,
                 .label = p + (up ? " rise limit" : " fall limit"), .unit = "1/s", .standard_unit = "1",
                 .format = "%.6g",
                 .description = std::string("fastest ") + (up ? "rise" : "fall") + " of the " + p +
                                " controller output (0: no limit); as this server wrote it",
                 .limits = kRateLimitRange, .level = Tango::EXPERT},
                limits, up ? &RateLimits::up : &RateLimits::down));
        }
    }
    // Read back from the unit and written without a record; DEV_SHORT within 0 to
    // kPidConfigurationBits.
    list.push_back({.name = "pidConfiguration", .type = Tango::DEV_SHORT, .label = "PID configuration",
                    .format = "0x%02X",
                    .description = "PID configuration byte: bit 0 X in the loop, 1 Y in the loop, 2 hold, "
                                   "3 invert output; read back from the unit",
                    .limits = Range{0, kPidConfigurationBits},
                    .reader = from_readings<Tango::DevShort>([](const Readings& r) { return r.pid_configuration; }),
                    .writer = [](VornBpm& device, Tango::WAttribute& attribute) {
                        // Within its published range, checked by Tango before this runs.
                        const auto byte = static_cast<std::uint8_t>(written_scalar<Tango::DevShort>(attribute));
                        device.write_setting("pidConfiguration", PidConfiguration{byte});
                    }});
    using OS = OutputSelection;
    // One group shared by three enumerations: writing any of them sends all three members.
    const auto selection = &SentSettings::output_selection;
    for (const bool x : {true, false}) {
        const std::string p = x ? "X" : "Y";
        // The enumeration index is served and written as DevShort and cast to the member's type.
        list.push_back(setting<Tango::DevShort>(
            {.name = "corrector" + p + "Source", .type = Tango::DEV_ENUM, .label = p + " corrector source",
             .description = "what drives the " + p + " corrector; as this server wrote it",
             .enum_labels = kCorrectorSources, .level = Tango::EXPERT},
            selection, x ? &OS::x_source : &OS::y_source));
    }
    list.push_back(setting<Tango::DevShort>(
        {.name = "monitorSource", .type = Tango::DEV_ENUM, .label = "monitor source",
         .description = "what the monitor slot of the record carries; as this server wrote it",
         .enum_labels = {"zero", "X error", "Y error", "X output", "Y output", "X corrector", "Y corrector"},
         .level = Tango::EXPERT},
        selection, &OS::monitor));
    for (const bool x : {true, false}) {
        const std::string p = x ? "X" : "Y";
        // Each bias is limited to kOutputRange and sent with the other offsets, including the beam
        // threshold.
        list.push_back(setting<Tango::DevDouble>(
            {.name = (x ? "xBias" : "yBias"), .type = Tango::DEV_DOUBLE, .label = p + " output bias",
             .format = "%.6g",
             .description = p + " output with the loop open, where the controller starts; as this server "
                                "wrote it",
             .limits = kOutputRange, .level = Tango::EXPERT},
            &SentSettings::offsets, x ? &Offsets::x_bias : &Offsets::y_bias));
    }
    list.push_back(setting<Tango::DevDouble>(
        {.name = "beamThreshold", .type = Tango::DEV_DOUBLE, .label = "beam threshold", .unit = kMilliampere,
         .standard_unit = kMilliampereInAmperes, .format = "%.3f",
         .description = "the loop acts only while I0 is above this; as this server wrote it",
         .limits = kBeamThresholdRange, .level = Tango::EXPERT},
        &SentSettings::offsets, &Offsets::beam_threshold));
    // Written through the feedback group; read by read_feedback_enabled, which prefers the unit's
    // status.
    list.push_back({.name = "feedbackEnabled", .type = Tango::DEV_BOOLEAN, .label = "feedback enabled",
                    .description = "closes the feedback loop on the planes the PID configuration puts in it; "
                                   "from the unit's status where it tells, else as this server wrote it",
                    .reader = read_feedback_enabled,
                    .writer = into_group<Tango::DevBoolean>("feedbackEnabled", &SentSettings::feedback,
                                                            [](FeedbackEnable& g, bool v) { g.enabled = v; })});
}

void add_processing(std::vector<Declaration>& list) {
    const auto window = &SentSettings::window_average;
    // Mode and length form one group, so writing one resends the other.
    list.push_back(setting<Tango::DevShort>(
        {.name = "windowMode", .type = Tango::DEV_ENUM, .label = "window average",
         .description = "window average of X, Y and I0; as this server wrote it", .enum_labels = {"off", "on"},
         .level = Tango::EXPERT},
        window, &WindowAverage::mode));
    // At least one record, at most WindowAverage::kLongest.
    list.push_back(setting<Tango::DevULong>(
        {.name = "windowLength", .type = Tango::DEV_ULONG, .label = "window length", .unit = "records",
         .format = "%d", .description = "records in the window average; as this server wrote it",
         .limits = Range{1, WindowAverage::kLongest}, .level = Tango::EXPERT},
        window, &WindowAverage::length));
    list.push_back({.name = "crossbar", .type = Tango::DEV_UCHAR, .shape = Shape::spectrum, .max_x = 4,
                    .label = "electrode routing", .format = "%d",
                    .description = "processing channel (0 to 3) of electrodes A, B, C, D, each once; as this "
                                   "server wrote it",
                    .level = Tango::EXPERT,
                    .reader = [](VornBpm&, Tango::Attribute& attribute) {
                        const auto written = SentRecord::process().settings().crossbar;
                        if (!written.known) {
                            return serve_nothing(attribute);
                        }
                        serve<Tango::DevUChar>(attribute, written.value.routing, written.when, 4);
                    },
                    .writer = [](VornBpm& device, Tango::WAttribute& attribute) {
                        const auto written = written_spectrum<Tango::DevUChar>(attribute);
                        // All four channels at once; any other count is refused before anything is
                        // sent.
                        if (written.size() != 4) {
                            Tango::Except::throw_exception(
                                "VornBpm_InvalidValue",
                                "Writing crossbar refused: it takes the channels of all 4 electrodes, not " +
                                    std::to_string(written.size()) + "; nothing was sent.",
                                "crossbar");
                        }
                        // Starts from the record, so crossbarPeriod is sent again as last written.
                        Crossbar proposed = SentRecord::process().settings().crossbar.value;
                        std::copy(written.begin(), written.end(), proposed.routing.begin());
                        device.write_setting("crossbar", proposed, &SentSettings::crossbar);
                    }});
    // Shares the Crossbar group with the routing, so writing it resends the routing as last
    // written.
    list.push_back(setting<Tango::DevShort>(
        {.name = "crossbarPeriod", .type = Tango::DEV_SHORT, .label = "crossbar period", .unit = "records",
         .format = "%d",
         .description = "records between rotations of the crossbar routing (0: fixed); as this server wrote it",
         .limits = Range{0, 255}, .level = Tango::EXPERT},
        &SentSettings::crossbar, &Crossbar::period));
    for (const bool x : {true, false}) {
        list.push_back(setting<Tango::DevBoolean>(
            {.name = x ? "invertX" : "invertY", .type = Tango::DEV_BOOLEAN,
             .label = x ? "invert X" : "invert Y",
             .description = std::string("the sign of the measured ") + (x ? "X" : "Y") +
                            " is inverted; as this server wrote it",
             .level = Tango::EXPERT},
            &SentSettings::orientation, x ? &Orientation::invert_x : &Orientation::invert_y));
    }
}

// The order here is the order in which attribute_factory declares the attributes.
std::vector<Declaration> declarations() {
    std::vector<Declaration> list;
    add_stream(list);
    add_spectrum(list);
    add_statistics(list);
    add_links(list);
    add_status(list);
    add_controllers(list);
    add_processing(list);
    return list;
}

// A command without arguments that runs one action of the device.
class ActionCommand : public Tango::Command {
public:
    ActionCommand(const char* name, const char* description, void (VornBpm::*action)())
        : Tango::Command(name, Tango::DEV_VOID, Tango::DEV_VOID, "none", description), action_(action) {}

    CORBA::Any* execute(Tango::DeviceImpl* device, const CORBA::Any&) override {
        (static_cast<VornBpm*>(device)->*action_)();
        return new CORBA::Any();
    }
    // Every call is allowed; refusals come from the actions.
    bool is_allowed(Tango::DeviceImpl*, const CORBA::Any&) override { return true; }

private:
    void (VornBpm::*action_)();
};

constexpr const char* kClassDescription =
    "One beam-position feedback unit: the positions, intensity and currents of its sample stream in "
    "blocks, their spectrum, the statistics, links and controller status it reports, and the settings "
    "of its position processing and feedback controllers, which it takes only while this server holds "
    "control of the unit (TakeControl).";

}  // namespace

// The single instance of the class, created by init.
VornBpmClass* VornBpmClass::instance_ = nullptr;

VornBpmClass::VornBpmClass(std::string& name) : Tango::DeviceClass(name) {
    // VORN_DOC_URL is given to Tango as the class's documentation link.
    doc_url = VORN_DOC_URL;
    write_class_properties();
}

// RestartServer deletes the class and asks class_factory() for a new one.
VornBpmClass::~VornBpmClass() {
    // Cleared so that the next init builds a new instance.
    instance_ = nullptr;
}

VornBpmClass* VornBpmClass::init(const char* name) {
    // Only the first call creates the instance; later calls ignore name and return it.
    if (instance_ == nullptr) {
        std::string class_name(name);
        instance_ = new VornBpmClass(class_name);
    }
    return instance_;
}

// What an admin tool shows of the class: its description and documentation
// in the database, and the device properties its wizard offers.
void VornBpmClass::write_class_properties() {
    for (const PropertyDeclaration& property : property_declarations()) {
        std::string name = property.name, description = property.description, value = property.default_value;
        // A property without a default is offered without a value.
        if (value.empty()) {
            add_wiz_dev_prop(name, description);
        } else {
            add_wiz_dev_prop(name, description, value);
        }
    }
    // Class properties are written only to a real database, not with -nodb or a file database.
    if (!Tango::Util::_UseDb || Tango::Util::_FileDb) {
        return;
    }
    Tango::DbData data;
    // Description, project title and documentation link, each as one text value.
    for (const auto& [name, value] : {std::pair<const char*, std::string>{"Description", kClassDescription},
                                      {"ProjectTitle", "VornDS: the beam-position feedback unit"},
                                      {"doc_url", doc_url}}) {
        Tango::DbDatum datum(name);
        std::string text = value;
        datum << text;
        data.push_back(datum);
    }
    try {
        get_db_class()->put_property(data);
    } catch (const Tango::DevFailed&) {
        // The database refused (an access control): the class works without them.
    }
}

void VornBpmClass::command_factory() {
    command_list.push_back(new ActionCommand(
        "TakeControl",
        "Logs in with the device's Account and the password in its PasswordFile, and takes control of the "
        "unit from whichever process holds it; returns at once, the state is MOVING until it is done, and "
        "the status says how it ended",
        &VornBpm::take_control));
    command_list.push_back(new ActionCommand(
        "ReleaseControl", "Drops to view-only and lets go of the control of the unit", &VornBpm::release_control));
    command_list.push_back(new ActionCommand(
        "ResetController", "Clears the controllers' integrators, derivative filters and latched status bits; "
                           "needs control",
        &VornBpm::reset_controller));
    // Declared polling, so that a panel and an archiver get events from a
    // fresh registration.
    for (const char* name : {"State", "Status"}) {
        // Polled every second.
        get_cmd_by_name(name).set_polling_period(1000);
    }
}

void VornBpmClass::attribute_factory(std::vector<Tango::Attr*>& attributes) {
    // One Tango attribute per declaration, in the list's order.
    for (const Declaration& declaration : declarations()) {
        attributes.push_back(make_attribute(declaration));
    }
}

void VornBpmClass::device_factory(const Tango::DevVarStringArray* names) {
    for (CORBA::ULong index = 0; index < names->length(); ++index) {
        std::string name((*names)[index].in());
        auto* device = new VornBpm(this, name);
        device_list.push_back(device);
        // With a real database the device is exported as usual; otherwise its name is given
        // explicitly.
        if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
            export_device(device);
        } else {
            export_device(device, device->get_name().c_str());
        }
    }
}

}  // namespace vorn_ds
