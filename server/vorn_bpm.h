// The device VornBpm: the feedback unit on the control system.
#pragma once

#include <tango.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "acquisition.h"
#include "device_properties.h"
#include "unit_control.h"
#include "unit_settings.h"

namespace vorn_ds {

class VornBpm : public Tango::Device_5Impl {
public:
    VornBpm(Tango::DeviceClass* device_class, std::string& name);
    ~VornBpm() override;
    void init_device() override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;
    // Without a database, cppTango 9.3.4 ends the process when a client sets
    // an attribute's configuration; refused there instead.
    void set_attribute_config(const Tango::AttributeConfigList& configuration) override;
    void set_attribute_config_3(const Tango::AttributeConfigList_3& configuration) override;
    void set_attribute_config_4(const Tango::AttributeConfigList_3& configuration,
                                const Tango::ClntIdent& client) override;
    void set_attribute_config_5(const Tango::AttributeConfigList_5& configuration,
                                const Tango::ClntIdent& client) override;

    // Commands.
    void take_control();
    void release_control();
    void reset_controller();

    // What attribute reads serve; null while there is none to serve.
    std::shared_ptr<const StreamBlock> block() const;
    std::shared_ptr<const Readings> readings() const;          // spectrum
    std::shared_ptr<const Readings> mailbox_readings() const;  // everything read through the mailbox
    Acquisition& acquisition() { return *acquisition_; }
    const DeviceProperties& properties() const { return properties_; }

    // A scalar's value in storage of the device, where Tango reads it after
    // the read method returns; each attribute has its own.
    template <typename T>
    T* hold(const std::string& attribute, T value) {
        return new (scalars_[attribute].bytes) T(value);
    }

    // Refuses a value in calibrated units while the calibration file cannot
    // be used (the library would take it as unit scale), unless the
    // properties say to send device units then.
    void require_usable_calibration(const std::string& what);

    // Validates `group`, checks that the server may send it, sends it, and
    // notes it in `record` (of this process's sent settings) once the unit
    // took it.  Throws DevFailed with the reason otherwise; nothing is sent
    // when the value or the control is refused.  Logs the outcome.
    template <typename Group>
    void write_setting(const std::string& what, const Group& group,
                       Written<Group> SentSettings::*record = nullptr) {
        refuse_invalid(what, [&] { group.validate(); });
        require_control(what, Group::kRequiredLevel);
        errno = 0;
        const int result = group.send();
        if (result < 0) {
            report_failed_send(what, errno);
        }
        if (record != nullptr) {
            SentRecord::process().note(record, group);
        }
        acquisition_->refresh_mailbox_readings();
        INFO_STREAM << "Wrote " << what << "." << std::endl;
    }

private:
    struct Assessment {
        Tango::DevState state;
        std::string status;
    };
    struct ScalarSlot {
        alignas(8) unsigned char bytes[8];
    };
    Assessment assess() const;
    std::string control_summary() const;
    void read_properties();
    void publish_setpoint_limits();
    void push_under_monitor(const std::function<void()>& push);
    void push_block_events(const StreamBlock& block);
    void after_readings();
    void push_setpoint_events();
    void note_state(Tango::DevState state, const std::string& status);
    void require_database_for_configuration();
    void refuse_invalid(const std::string& what, const std::function<void()>& validate);
    void require_control(const std::string& what, int required_level);
    [[noreturn]] void refuse(const char* reason, const std::string& description);
    [[noreturn]] void report_failed_send(const std::string& what, int error);

    // Why a device did not open at load, found out once at start.
    std::string stream_device_problem_;
    std::string mailbox_device_problem_;
    // Why the properties cannot be used; empty when they can.
    std::string property_problem_;
    DeviceProperties properties_;
    UnitControl& control_ = UnitControl::process();
    std::unordered_map<std::string, ScalarSlot> scalars_;
    std::mutex state_log_mutex_;
    std::optional<Tango::DevState> logged_state_;
    std::unique_ptr<Acquisition> acquisition_;
};

}  // namespace vorn_ds
