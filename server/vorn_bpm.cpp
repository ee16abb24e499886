#include "vorn_bpm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "vorn_if.h"

namespace vorn_ds {
namespace {

constexpr double kShortestBlockPeriod = 0.001;  // bounds the event rate at 1 kHz
constexpr double kShortestReadingsPeriod = 0.01;

// The attributes whose data-ready events go out with every block (the class
// declares them, with the change events of the positions).
constexpr const char* kDataReadyAttributes[] = {"positionX", "positionY", "intensity", "currents"};

// The library opens the devices once, when it is loaded, and keeps no error;
// opening the same path again tells why it failed.
std::string open_problem(const char* path, int flags) {
    const int fd = open(path, flags | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return std::string("the device ") + path +
               " did not open when the server started, though it opens now: restart the server";
    }
    return std::string("the device ") + path + " did not open: " + std::strerror(errno) +
           "; check that the unit's driver is loaded and that the server's user may open it, "
           "then restart the server";
}

[[noreturn]] void throw_failure(const char* reason, const std::string& description,
                                const char* origin) {
    Tango::Except::throw_exception(reason, description, origin);
}

const char* level_name(int level) {
    return level >= LEVEL_EXPERT ? "expert" : level == LEVEL_OPERATOR ? "operator" : "view-only";
}

// Holds a Tango monitor for a scope; taking it throws DevFailed when it stays
// busy beyond the monitor's timeout.  The monitor tells its owner by omniORB
// thread, so a thread of our own gets one for the time it holds it.
class HeldMonitor {
public:
    explicit HeldMonitor(Tango::TangoMonitor& monitor) : monitor_(monitor) { monitor_.get_monitor(); }
    ~HeldMonitor() { monitor_.rel_monitor(); }
    HeldMonitor(const HeldMonitor&) = delete;
    HeldMonitor& operator=(const HeldMonitor&) = delete;

private:
    omni_thread::ensure_self omni_identity_;
    Tango::TangoMonitor& monitor_;
};

bool loop_closed(const Readings& readings) {
    return (readings.controller_status & 0x01) != 0;
}

}  // namespace

VornBpm::VornBpm(Tango::DeviceClass* device_class, std::string& name)
    : Tango::Device_5Impl(device_class, name) {
    if (fd_DMA < 0) {
        stream_device_problem_ = open_problem("/dev/vorn_dma_displ", O_RDONLY);
    }
    if (fd_Mbox < 0) {
        mailbox_device_problem_ = open_problem("/dev/vorn_mailbox", O_RDWR);
    }
    init_device();
    // The acquisition outlives Init: stopping it there would wait for its
    // event pushes, which wait for the device monitor that Init holds.
    acquisition_ = std::make_unique<Acquisition>(
        acquisition_settings_, [this](const StreamBlock& block) { push_block_events(block); });
}

void VornBpm::init_device() {
    read_properties();
    if (acquisition_) {
        acquisition_->reconfigure(acquisition_settings_);
    }
    set_state(Tango::INIT);
}

void VornBpm::read_properties() {
    CredentialSource source = credential_source_from_environment();
    AcquisitionSettings settings;
    if (Tango::Util::instance()->_UseDb) {
        Tango::DbData data;
        for (const char* name : {"Account", "PasswordFile", "Samples", "AcquisitionPeriod", "ReadingsPeriod"}) {
            data.push_back(Tango::DbDatum(name));
        }
        get_db_device()->get_property(data);
        const auto read = [&data](std::size_t index, auto& value, const char* expected) {
            if (!data[index].is_empty() && !(data[index] >> value)) {
                throw_failure("VornBpm_BadProperty",
                              "the property " + data[index].name + " must be " + expected,
                              "VornBpm::read_properties");
            }
        };
        read(0, source.account, "an account name");
        read(1, source.password_file, "a file name");
        Tango::DevLong samples = static_cast<Tango::DevLong>(settings.samples);
        read(2, samples, "a whole number");
        if (samples < 1 || samples > static_cast<Tango::DevLong>(kMostSamples)) {
            throw_failure("VornBpm_BadProperty",
                          "the property Samples must lie in 1 to " + std::to_string(kMostSamples),
                          "VornBpm::read_properties");
        }
        settings.samples = static_cast<unsigned>(samples);
        double block_seconds = settings.block_period.count();
        double readings_seconds = settings.readings_period.count();
        read(3, block_seconds, "a number of seconds");
        read(4, readings_seconds, "a number of seconds");
        // Written this way round, a NaN also gets the shortest period.
        settings.block_period = std::chrono::duration<double>(
            block_seconds >= kShortestBlockPeriod ? block_seconds : kShortestBlockPeriod);
        settings.readings_period = std::chrono::duration<double>(
            readings_seconds >= kShortestReadingsPeriod ? readings_seconds : kShortestReadingsPeriod);
    }
    credential_source_ = source;
    acquisition_settings_ = settings;
}

std::shared_ptr<const StreamBlock> VornBpm::block() const {
    return acquisition_->latest_block();
}

std::shared_ptr<const Readings> VornBpm::readings() const {
    auto readings = acquisition_->latest_readings();
    return readings && !readings->amplitude.empty() ? readings : nullptr;
}

std::shared_ptr<const Readings> VornBpm::mailbox_readings() const {
    return fd_Mbox >= 0 ? acquisition_->latest_readings() : nullptr;
}

void VornBpm::push_block_events(const StreamBlock& block) {
    if (block.x.empty()) {
        return;
    }
    try {
        // Client requests change the same attribute objects under this monitor.
        HeldMonitor guard(get_dev_monitor());
        const long samples = static_cast<long>(block.x.size());
        push_change_event("positionX", const_cast<double*>(block.x.data()), samples);
        push_change_event("positionY", const_cast<double*>(block.y.data()), samples);
        for (const char* name : kDataReadyAttributes) {
            push_data_ready_event(name, static_cast<Tango::DevLong>(block.number));
        }
    } catch (const CORBA::Exception&) {
        // The monitor stayed busy (a long request), or an event could not go
        // out: this block's events are skipped; the next block brings fresh
        // ones.  A DevFailed (a CORBA exception) escaping the acquisition
        // thread would end the server.
    }
}

Tango::DevState VornBpm::dev_state() {
    const Assessment assessment = assess();
    set_state(assessment.state);
    set_status(assessment.status);
    if (assessment.state == Tango::ON) {
        // Turns the state to ALARM when a value crosses its alarm limits.
        return Tango::Device_5Impl::dev_state();
    }
    return assessment.state;
}

Tango::ConstDevString VornBpm::dev_status() {
    dev_state();
    return Tango::Device_5Impl::dev_status();
}

VornBpm::Assessment VornBpm::assess() const {
    const std::string control = control_summary();
    if (!stream_device_problem_.empty() || !mailbox_device_problem_.empty()) {
        std::string status = "The unit cannot be reached:";
        for (const std::string* problem : {&stream_device_problem_, &mailbox_device_problem_}) {
            if (!problem->empty()) {
                status += "\n" + *problem + ".";
            }
        }
        return {Tango::FAULT, status + "\n" + control};
    }
    const std::vector<Fault> faults = acquisition_->faults();
    if (!faults.empty()) {
        std::string status = "Reading the unit fails:";
        for (const Fault& fault : faults) {
            status += "\n" + fault.what + " failed: " + std::strerror(fault.error) + ".";
        }
        return {Tango::FAULT, status + "\nThe server retries; check the unit and its driver.\n" + control};
    }
    if (control_.taking_over()) {
        return {Tango::MOVING, "Taking control of the unit.\n" + control};
    }
    // Control taken away stays visible until this server takes it back or
    // lets it go, also once the process that took it has ended.
    if (control_.other_holder() || control_.lost_control()) {
        return {Tango::DISABLE, control};
    }
    const auto readings = acquisition_->latest_readings();
    const auto block = acquisition_->latest_block();
    if (!block || !readings) {
        return {Tango::INIT, "Waiting for the first readings of the unit.\n" + control};
    }
    const std::string flow = "Block " + std::to_string(block->number) + " of " +
                             std::to_string(block->x.size()) + " samples read.\n";
    if (loop_closed(*readings)) {
        return {Tango::RUNNING, "The feedback loop is closed.\n" + flow + control};
    }
    return {Tango::ON, "Readings flow.\n" + flow + control};
}

std::string VornBpm::control_summary() const {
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
    } else if (level > LEVEL_VIEW) {
        summary = "This server holds control as " + control_.account() + " (" + level_name(level) + ").";
    } else if (control_.lost_control()) {
        summary = "Another process took control away from this server and has let go of it since; "
                  "settings cannot be written. Run TakeControl to take control back, or "
                  "ReleaseControl to leave it.";
    } else {
        summary = "No process holds control; run TakeControl to write settings.";
    }
    const std::string failure = control_.takeover_failure();
    if (!failure.empty()) {
        summary += "\nThe latest TakeControl failed: " + failure + ".";
    }
    return summary;
}

void VornBpm::take_control() {
    Credentials credentials;
    try {
        credentials = load_credentials(credential_source_);
        control_.start_takeover(std::move(credentials));
    } catch (const std::runtime_error& error) {
        throw_failure("VornBpm_TakeControlRefused", std::string("TakeControl refused: ") + error.what(),
                      "VornBpm::take_control");
    }
}

void VornBpm::release_control() {
    try {
        control_.release();
    } catch (const std::runtime_error& error) {
        throw_failure("VornBpm_ReleaseControlRefused",
                      std::string("ReleaseControl refused: ") + error.what(), "VornBpm::release_control");
    }
}

void VornBpm::reset_controller() {
    write_setting("ResetController", ControllerReset{});
}

void VornBpm::refuse_invalid(const std::string& what, const std::function<void()>& validate) const {
    try {
        validate();
    } catch (const std::invalid_argument& error) {
        throw_failure("VornBpm_InvalidValue",
                      "Writing " + what + " refused: " + error.what() + "; nothing was sent.",
                      "VornBpm::write_setting");
    }
}

void VornBpm::require_control(const std::string& what, int required_level) const {
    if (control_.taking_over()) {
        throw_failure("VornBpm_NoControl",
                      "Writing " + what + " refused: a takeover is under way (state MOVING); nothing "
                      "was sent. Write again once the state has left MOVING.",
                      "VornBpm::write_setting");
    }
    const int level = control_.level();
    if (level == LEVEL_VIEW) {
        const auto holder = control_.other_holder();
        throw_failure("VornBpm_NoControl",
                      "Writing " + what + " refused: this server does not hold control of the unit (" +
                          (holder ? describe(*holder) + " holds it" : std::string("no process holds it")) +
                          "); nothing was sent. Run the TakeControl command first.",
                      "VornBpm::write_setting");
    }
    if (level < required_level) {
        throw_failure("VornBpm_NoControl",
                      "Writing " + what + " refused: it needs an " + level_name(required_level) +
                          " login, and the server is logged in as " + level_name(level) +
                          "; nothing was sent. Configure an account with that level and run "
                          "TakeControl again.",
                      "VornBpm::write_setting");
    }
}

void VornBpm::report_failed_send(const std::string& what, int error) const {
    if (control_.level() == LEVEL_VIEW) {
        throw_failure("VornBpm_ControlLost",
                      "Writing " + what + " failed: another process took control while it was being "
                      "sent; the unit may hold part of it. Run TakeControl and write it again.",
                      "VornBpm::write_setting");
    }
    throw_failure("VornBpm_SendFailed",
                  "Writing " + what + " failed: " + std::strerror(error) +
                      "; the unit may not have taken it. Check the State and Status of the device.",
                  "VornBpm::write_setting");
}

}  // namespace vorn_ds
