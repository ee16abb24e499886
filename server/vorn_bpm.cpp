/*
 * Runs the Tango device for one feedback unit. At construction it records why the unit's devices
 * did not open, reads its properties, and starts an acquisition whose thread calls back here to
 * push block events, log control outcomes and state changes, and push setpoint events. Both client
 * State/Status requests and those callbacks rank faults, takeovers, foreign control, missing
 * readings and the loop bit through assess into one state with a status text. Commands and
 * attribute writes pass through the require_ and refuse helpers, which log a warning and throw
 * DevFailed before anything reaches the unit.
 */
#include "vorn_bpm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "common/calibration_check.h"
#include "vorn_if.h"
#include "vorn_protocol/paths.h"

namespace vorn_ds {
namespace {

// The attributes whose data-ready events go out with every block (the class
// declares them, with the change events of the positions).
constexpr const char* kDataReadyAttributes[] = {"positionX", "positionY", "intensity", "currents"};

// The library opens the devices once, when it is loaded, and keeps no error;
// opening the same path again tells why it failed.
std::string open_problem(const char* path, int flags) {
    // The probe descriptor is closed again at once; only whether the open succeeds now matters.
    const int fd = open(path, flags | O_CLOEXEC);
    // Opening now while the library's descriptor is still negative means the failure at load has
    // since cleared; the library does not reopen, so only a restart helps.
    if (fd >= 0) {
        close(fd);
        return std::string("the device ") + path +
               " did not open when the server started, though it opens now: restart the server";
    }
    // errno still holds the failed open's error here, since nothing runs between that open and
    // this line.
    return std::string("the device ") + path + " did not open: " + std::strerror(errno) +
           "; check that the unit's driver is loaded and that the server's user may open it, "
           "then restart the server";
}

const char* level_name(int level) {
    // Any level at or above LEVEL_EXPERT reads "expert", exactly LEVEL_OPERATOR reads "operator",
    // and every other value reads "view-only".
    return level >= LEVEL_EXPERT ? "expert" : level == LEVEL_OPERATOR ? "operator" : "view-only";
}

// Holds a Tango monitor for a scope; taking it throws DevFailed when it stays
// busy beyond the monitor's timeout.  The monitor tells its owner by omniORB
// thread, so a thread of our own gets one for the time it holds it.
class HeldMonitor {
public:
    // If get_monitor throws, no object exists and the destructor never runs, so the monitor is
    // released only after it was taken.
    explicit HeldMonitor(Tango::TangoMonitor& monitor) : monitor_(monitor) { monitor_.get_monitor(); }
    ~HeldMonitor() { monitor_.rel_monitor(); }
    // Copying is deleted so that each take is released exactly once.
    HeldMonitor(const HeldMonitor&) = delete;
    HeldMonitor& operator=(const HeldMonitor&) = delete;

private:
    // Members are built before the constructor body and destroyed after the destructor body, so
    // this identity covers the whole time the monitor is held.
    omni_thread::ensure_self omni_identity_;
    Tango::TangoMonitor& monitor_;
};

bool loop_closed(const Readings& readings) {
    // Bit 0 of the controller status byte, the bit read_feedback_enabled names kLoopClosed.
    return (readings.controller_status & 0x01) != 0;
}

// Status texts hold one sentence group per line; the log keeps one line per state, so "A.\nB."
// becomes "A. B.".
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return text;
}

}  // namespace

VornBpm::VornBpm(Tango::DeviceClass* device_class, std::string& name)
    : Tango::Device_5Impl(device_class, name) {
    // fd_DMA and fd_Mbox are the library's descriptors from load; a negative one is probed here,
    // once, and the reason is kept for assess to report as FAULT.
    if (fd_DMA < 0) {
        stream_device_problem_ = open_problem("/dev/vorn_dma_displ", O_RDONLY);
    }
    if (fd_Mbox < 0) {
        mailbox_device_problem_ = open_problem("/dev/vorn_mailbox", O_RDWR);
    }
    // Runs while acquisition_ is still null, so it skips reconfigure; the properties it reads are
    // the ones the acquisition below is built with.
    init_device();
    // The acquisition outlives Init: stopping it there would wait for its
    // event pushes, which wait for the device monitor that Init holds.
    acquisition_ = std::make_unique<Acquisition>(
        properties_.acquisition, [this](const StreamBlock& block) { push_block_events(block); },
        [this] { after_readings(); });
    // Started only once acquisition_ is assigned: its callbacks reach mailbox_readings, which
    // dereferences acquisition_.
    acquisition_->start();
}

// Runs only for a fully built device, so acquisition_ is set here.
VornBpm::~VornBpm() {
    // First, while everything its listeners use is still there.
    acquisition_->stop();
}

// Called by the constructor and by each Init: properties first, then the setpoint limits published
// from them, then the running acquisition given the new settings.
void VornBpm::init_device() {
    read_properties();
    publish_setpoint_limits();
    // On Init the acquisition is reconfigured in place, not rebuilt, for the reason given in the
    // constructor.
    if (acquisition_) {
        acquisition_->reconfigure(properties_.acquisition);
    }
    // dev_state replaces this with assess's result at the next State query.
    set_state(Tango::INIT);
    // A refused property leaves the defaults in force, so the summary is logged only for accepted
    // properties.
    if (property_problem_.empty()) {
        INFO_STREAM << "Init: " << properties_.acquisition.samples << " samples per block every "
                    << properties_.acquisition.block_period.count() << " s, readings every "
                    << properties_.acquisition.readings_period.count() << " s, setpoint limits ±"
                    << properties_.setpoint_limit_x << " (X) and ±" << properties_.setpoint_limit_y
                    << " (Y), account " << (properties_.credentials.account.empty() ? "not set"
                                                                                    : properties_.credentials.account)
                    << "." << std::endl;
    } else {
        ERROR_STREAM << "Init: " << property_problem_ << std::endl;
    }
}

// A property that cannot be used leaves the device in FAULT, with the
// defaults in force, until an Init finds it mended: the server stays up and
// exported, so that an admin tool can show why.
void VornBpm::read_properties() {
    // Property name to its single text value; a property with no value in the database gets no
    // entry.
    std::map<std::string, std::string> values;
    property_problem_.clear();
    try {
        // Without a database nothing is read and values stays empty.
        if (Tango::Util::instance()->_UseDb) {
            Tango::DbData data;
            for (const PropertyDeclaration& declaration : property_declarations()) {
                data.push_back(Tango::DbDatum(declaration.name));
            }
            get_db_device()->get_property(data);
            for (const Tango::DbDatum& datum : data) {
                // A property given as two lines, for example, is refused with "the property … has
                // 2 values; it must have one".
                if (datum.value_string.size() > 1) {
                    throw PropertyProblem("the property " + datum.name + " has " +
                                          std::to_string(datum.value_string.size()) +
                                          " values; it must have one");
                }
                if (!datum.value_string.empty()) {
                    values[datum.name] = datum.value_string.front();
                }
            }
        }
        // The credential source is taken from the environment again on every Init.
        properties_ = parse_properties(values, credential_source_from_environment());
        // Returning here skips the fallback below, which only refusals reach.
        return;
    } catch (const PropertyProblem& problem) {
        property_problem_ = problem.what();
    } catch (const Tango::DevFailed& failure) {
        property_problem_ = "the properties could not be read from the database: " +
                            std::string(failure.errors[0].desc.in());
    }
    // The suffix tells the operator the next step; assess shows the whole text in the FAULT
    // status.
    property_problem_ += "; mend it and run Init";
    // After a refusal properties_ holds the result for no values at all, not the previous Init's
    // properties.
    properties_ = parse_properties({}, credential_source_from_environment());
}

void VornBpm::publish_setpoint_limits() {
    // Each setpoint gets min and max of minus and plus its limit, e.g. a limit of 0.5 gives -0.5
    // to 0.5, so Tango refuses a write outside before the writer runs.
    for (const auto& [name, limit] : {std::pair{"setpointX", properties_.setpoint_limit_x},
                                      std::pair{"setpointY", properties_.setpoint_limit_y}}) {
        Tango::WAttribute& attribute = get_device_attr()->get_w_attr_by_name(name);
        attribute.set_min_value(-limit);
        attribute.set_max_value(limit);
    }
}

std::shared_ptr<const StreamBlock> VornBpm::block() const {
    // Null until the acquisition has a first block.
    return acquisition_->latest_block();
}

std::shared_ptr<const Readings> VornBpm::readings() const {
    auto readings = acquisition_->latest_readings();
    // Null also while amplitude is empty, so the spectrum attributes read INVALID rather than an
    // empty spectrum.
    return readings && !readings->amplitude.empty() ? readings : nullptr;
}

std::shared_ptr<const Readings> VornBpm::mailbox_readings() const {
    // Null whenever the mailbox device did not open at load, even when readings exist, so every
    // mailbox-derived attribute reads INVALID.
    return fd_Mbox >= 0 ? acquisition_->latest_readings() : nullptr;
}

// From the acquisition thread.  Client requests change the same attribute
// objects under the device monitor.  When it stays busy (a long request), or
// an event cannot go out, these events are skipped and the next round brings
// fresh ones: a DevFailed (a CORBA exception) escaping the acquisition thread
// would end the server.
void VornBpm::push_under_monitor(const std::function<void()>& push) {
    try {
        HeldMonitor guard(get_dev_monitor());
        // The monitor is held only for the pushes, never for the acquisition's own work.
        push();
    } catch (const CORBA::Exception&) {
    }
}

void VornBpm::push_block_events(const StreamBlock& block) {
    // An empty block pushes nothing, neither change nor data-ready events.
    if (block.x.empty()) {
        return;
    }
    push_under_monitor([&] {
        // Both series are pushed with x's length, so y must be as long as x.
        const long samples = static_cast<long>(block.x.size());
        // push_change_event takes a non-const pointer; the block itself is shared and const.
        push_change_event("positionX", const_cast<double*>(block.x.data()), samples);
        push_change_event("positionY", const_cast<double*>(block.y.data()), samples);
        for (const char* name : kDataReadyAttributes) {
            // The block number is each data-ready event's counter; the four names must be declared
            // with data-ready events in the class.
            push_data_ready_event(name, static_cast<Tango::DevLong>(block.number));
        }
    });
}

// On the acquisition thread: what changed without a client asking goes to
// the log.
void VornBpm::after_readings() {
    // take_new_outcome yields an outcome once; a granted one logs at INFO, a refused one at WARN.
    if (const auto outcome = control_.take_new_outcome()) {
        if (outcome->granted) {
            INFO_STREAM << describe(*outcome) << "." << std::endl;
        } else {
            WARN_STREAM << describe(*outcome) << "." << std::endl;
        }
    }
    // Assessing each round puts state changes in the log even while no client asks for State.
    const Assessment assessment = assess();
    note_state(assessment.state, assessment.status);
    push_setpoint_events();
}

void VornBpm::push_setpoint_events() {
    const auto readings = mailbox_readings();
    // Without mailbox readings no setpoint is known, so nothing is pushed.
    if (!readings) {
        return;
    }
    push_under_monitor([&] {
        // The pair is bound by value, so value is a local copy whose address stays valid for both
        // pushes.
        for (auto [name, value] : {std::pair{"setpointX", readings->setpoint_x},
                                   std::pair{"setpointY", readings->setpoint_y}}) {
            // Both setpoints are declared with criteria checking on, so Tango sends these only
            // when a setpoint moved by more than the declared 0.0001.
            push_change_event(name, &value);
            push_archive_event(name, &value);
        }
    });
}

void VornBpm::note_state(Tango::DevState state, const std::string& status) {
    // Called from the acquisition thread and from client threads through dev_state, hence the lock
    // around the last logged state.
    std::lock_guard lock(state_log_mutex_);
    // Only transitions are logged; a changed status within the same state is not. The first call
    // always logs, since logged_state_ starts empty.
    if (logged_state_ == state) {
        return;
    }
    logged_state_ = state;
    const std::string line = std::string("State ") + Tango::DevStateName[state] + ": " + one_line(status);
    // FAULT logs as an error, ALARM and DISABLE as warnings, every other state as information.
    if (state == Tango::FAULT) {
        ERROR_STREAM << line << std::endl;
    } else if (state == Tango::ALARM || state == Tango::DISABLE) {
        WARN_STREAM << line << std::endl;
    } else {
        INFO_STREAM << line << std::endl;
    }
}

Tango::DevState VornBpm::dev_state() {
    Assessment assessment = assess();
    // Example: RUNNING with meanX beyond its alarm limit: the state is set to ON, the base check
    // returns ALARM, and ALARM is reported; without an alarm RUNNING is restored below.
    if (assessment.state == Tango::ON || assessment.state == Tango::RUNNING) {
        // Tango looks at the attributes' alarm limits only in ON; an alarm
        // outranks both ON and RUNNING.
        set_state(Tango::ON);
        set_status(assessment.status);
        if (Tango::Device_5Impl::dev_state() == Tango::ALARM) {
            assessment.state = Tango::ALARM;
        }
    }
    // Replaces the temporary ON with the final state.
    set_state(assessment.state);
    set_status(assessment.status);
    note_state(assessment.state, assessment.status);
    return assessment.state;
}

Tango::ConstDevString VornBpm::dev_status() {
    // Refreshing the state first makes the status text match the same assessment.
    dev_state();
    return Tango::Device_5Impl::dev_status();
}

// The state, by precedence: FAULT (the unit cannot be reached or read, or a
// property cannot be used), MOVING (a takeover), DISABLE (another process
// holds control, or took it), INIT (no readings yet), then, from the
// readings, ALARM (an attribute beyond its alarm limits, see dev_state),
// RUNNING (the loop is closed) and ON.
VornBpm::Assessment VornBpm::assess() const {
    // The control summary ends every status, whatever the state.
    const std::string control = control_summary();
    std::vector<std::string> faults;
    // Each device that did not open at load adds its own fault line.
    for (const std::string* problem : {&stream_device_problem_, &mailbox_device_problem_}) {
        if (!problem->empty()) {
            faults.push_back("The unit cannot be reached: " + *problem + ".");
        }
    }
    if (!property_problem_.empty()) {
        faults.push_back("The device's configuration is refused: " + property_problem_ + ".");
    }
    // Guards the time before acquisition_ exists.
    const std::vector<Fault> read_faults = acquisition_ ? acquisition_->faults() : std::vector<Fault>{};
    for (const Fault& fault : read_faults) {
        // A Fault with what W and error E reads "Reading the unit fails: W failed: <text of E>.
        // The server retries; …".
        faults.push_back("Reading the unit fails: " + fault.what + " failed: " + std::strerror(fault.error) +
                         ". The server retries; check the unit and its driver.");
    }
    // Faults outrank everything else, and all of them are listed, one per line, before the control
    // summary.
    if (!faults.empty()) {
        std::string status;
        for (const std::string& fault : faults) {
            status += fault + "\n";
        }
        return {Tango::FAULT, status + control};
    }
    if (control_.taking_over()) {
        return {Tango::MOVING, "Taking control of the unit.\n" + control};
    }
    // Control taken away stays visible until this server takes it back or
    // lets it go, also once the process that took it has ended.
    if (control_.other_holder() || control_.lost_control()) {
        return {Tango::DISABLE, control};
    }
    const auto readings = acquisition_ ? acquisition_->latest_readings() : nullptr;
    const auto block = acquisition_ ? acquisition_->latest_block() : nullptr;
    // INIT lasts until both a block and readings exist.
    if (!block || !readings) {
        return {Tango::INIT, "Waiting for the first readings of the unit.\n" + control};
    }
    // For block 12 of 1000 samples this reads "Block 12 of 1000 samples read.".
    const std::string flow = "Block " + std::to_string(block->number) + " of " +
                             std::to_string(block->x.size()) + " samples read.\n";
    if (loop_closed(*readings)) {
        return {Tango::RUNNING, "The feedback loop is closed.\n" + flow + control};
    }
    return {Tango::ON, "Readings flow.\n" + flow + control};
}

std::string VornBpm::control_summary() const {
    // During a takeover the summary returns early, without the latest failure line.
    if (control_.taking_over()) {
        const auto holder = control_.other_holder();
        return holder ? "Waiting for " + describe(*holder) + " to let go of control."
                      : std::string("Logging in.");
    }
    std::string summary;
    const int level = control_.level();
    if (const auto holder = control_.other_holder()) {
        summary = describe(*holder) + " holds control of the unit; settings cannot be written. "
                                      "Run TakeControl to take it over.";
    } else if (level > LEVEL_VIEW && !control_.account().empty()) {
        summary = "This server holds control as " + control_.account() + " (" + level_name(level) + ").";
    } else if (level > LEVEL_VIEW) {
        summary = std::string("This server holds control (") + level_name(level) + ").";
    } else if (control_.lost_control()) {
        summary = "Another process took control away from this server and has let go of it since; "
                  "settings cannot be written. Run TakeControl to take control back, or "
                  "ReleaseControl to leave it.";
    } else {
        summary = "No process holds control; run TakeControl to write settings.";
    }
    // The latest TakeControl failure is appended to every summary except during a takeover.
    const std::string failure = control_.takeover_failure();
    if (!failure.empty()) {
        summary += "\nThe latest TakeControl failed: " + failure + ".";
    }
    return summary;
}

void VornBpm::require_database_for_configuration() {
    // Without a database (-nodb) this throws, so the base call after it never runs.
    if (!Tango::Util::_UseDb) {
        refuse("VornBpm_NoDatabase",
               "Setting an attribute's configuration refused: the server runs without a database (-nodb), "
               "where Tango cannot keep it; start it with a database or with -file=FILE.");
    }
}

void VornBpm::set_attribute_config(const Tango::AttributeConfigList& configuration) {
    // Each of the four entry points checks first, so no version of the call reaches the base
    // without a database.
    require_database_for_configuration();
    Device_5Impl::set_attribute_config(configuration);
}

void VornBpm::set_attribute_config_3(const Tango::AttributeConfigList_3& configuration) {
    require_database_for_configuration();
    Device_5Impl::set_attribute_config_3(configuration);
}

void VornBpm::set_attribute_config_4(const Tango::AttributeConfigList_3& configuration,
                                     const Tango::ClntIdent& client) {
    require_database_for_configuration();
    Device_5Impl::set_attribute_config_4(configuration, client);
}

void VornBpm::set_attribute_config_5(const Tango::AttributeConfigList_5& configuration,
                                     const Tango::ClntIdent& client) {
    require_database_for_configuration();
    Device_5Impl::set_attribute_config_5(configuration, client);
}

void VornBpm::take_control() {
    // Logs the configured account as it stands, also when it is empty.
    INFO_STREAM << "TakeControl as " << properties_.credentials.account << "." << std::endl;
    try {
        // Returns as soon as the takeover has started; errors loading the credentials or starting
        // become DevFailed for the client.
        control_.start_takeover(load_credentials(properties_.credentials));
    } catch (const std::runtime_error& error) {
        refuse("VornBpm_TakeControlRefused", std::string("TakeControl refused: ") + error.what());
    }
}

void VornBpm::release_control() {
    INFO_STREAM << "ReleaseControl." << std::endl;
    try {
        // Only std::runtime_error is turned into a refusal; other exceptions pass through
        // unchanged.
        control_.release();
    } catch (const std::runtime_error& error) {
        refuse("VornBpm_ReleaseControlRefused", std::string("ReleaseControl refused: ") + error.what());
    }
}

void VornBpm::reset_controller() {
    // Sent without a record, so readers serve nothing of it afterwards.
    write_setting("ResetController", ControllerReset{});
}

void VornBpm::refuse(const char* reason, const std::string& description) {
    // Logged before throwing, so each refusal also reaches the server's log, with the device's
    // name as origin.
    WARN_STREAM << description << std::endl;
    Tango::Except::throw_exception(reason, description, "VornBpm::" + get_name());
}

void VornBpm::require_usable_calibration(const std::string& what) {
    const vorn_tools::CalibrationState calibration = vorn_tools::check_calibration();
    // Refused only when the file is unusable and setpoints are not declared in device units; with
    // SetpointsInDeviceUnits true the write passes.
    if (!calibration.usable && !properties_.setpoints_in_device_units) {
        refuse("VornBpm_NoCalibration",
               "Writing " + what + " refused: the calibration file " + vorn::kCalibrationFile + " " +
                   calibration.problem + ", so a setpoint in calibrated units would go out as device units; "
                   "nothing was sent. Mend the file, or set the property SetpointsInDeviceUnits to true to "
                   "write device units.");
    }
}

void VornBpm::refuse_invalid(const std::string& what, const std::function<void()>& validate) {
    // Only std::invalid_argument becomes a VornBpm_InvalidValue refusal; anything else validate
    // throws passes through.
    try {
        validate();
    } catch (const std::invalid_argument& error) {
        refuse("VornBpm_InvalidValue", "Writing " + what + " refused: " + error.what() + "; nothing was sent.");
    }
}

void VornBpm::require_control(const std::string& what, int required_level) {
    // Checked in order: takeover, no control, too low a level; e.g. an expert setting while logged
    // in as operator gets "it needs an expert login, and the server is logged in as operator".
    if (control_.taking_over()) {
        refuse("VornBpm_NoControl",
               "Writing " + what + " refused: a takeover is under way (state MOVING); nothing "
               "was sent. Write again once the state has left MOVING.");
    }
    const int level = control_.level();
    if (level == LEVEL_VIEW) {
        const auto holder = control_.other_holder();
        refuse("VornBpm_NoControl",
               "Writing " + what + " refused: this server does not hold control of the unit (" +
                   (holder ? describe(*holder) + " holds it" : std::string("no process holds it")) +
                   "); nothing was sent. Run the TakeControl command first.");
    }
    if (level < required_level) {
        refuse("VornBpm_NoControl",
               "Writing " + what + " refused: it needs an " + level_name(required_level) +
                   " login, and the server is logged in as " + level_name(level) +
                   "; nothing was sent. Configure an account with that level and run "
                   "TakeControl again.");
    }
}

void VornBpm::report_failed_send(const std::string& what, int error) {
    // A level back at view after a failed send means control was taken during it; otherwise the
    // error number from the send is reported.
    if (control_.level() == LEVEL_VIEW) {
        refuse("VornBpm_ControlLost",
               "Writing " + what + " failed: another process took control while it was being "
               "sent; the unit may hold part of it. Run TakeControl and write it again.");
    }
    refuse("VornBpm_SendFailed",
           "Writing " + what + " failed: " + std::strerror(error) +
               "; the unit may not have taken it. Check the State and Status of the device.");
}

}  // namespace vorn_ds
