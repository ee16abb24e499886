// The device VornBpm: the feedback unit on the control system.
#pragma once

#include <tango.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "acquisition.h"
#include "unit_control.h"
#include "unit_settings.h"

namespace vorn_ds {

class VornBpm : public Tango::Device_5Impl {
public:
    VornBpm(Tango::DeviceClass* device_class, std::string& name);
    void init_device() override;
    Tango::DevState dev_state() override;
    Tango::ConstDevString dev_status() override;

    // Commands.
    void take_control();
    void release_control();
    void reset_controller();

    // What attribute reads serve; null while there is none to serve.
    std::shared_ptr<const StreamBlock> block() const;
    std::shared_ptr<const Readings> readings() const;          // spectrum
    std::shared_ptr<const Readings> mailbox_readings() const;  // everything read through the mailbox
    Acquisition& acquisition() { return *acquisition_; }
    SentSettings& sent() { return sent_; }

    // Validates `group`, checks that the server may send it, sends it, and
    // keeps it in `stored` once the unit took it.  Throws DevFailed with the
    // reason otherwise; nothing is sent when the value or the control is
    // refused.
    template <typename Group>
    void write_setting(const std::string& what, const Group& group, Group* stored = nullptr) {
        refuse_invalid(what, [&] { group.validate(); });
        require_control(what, Group::kRequiredLevel);
        errno = 0;
        const int result = group.send();
        if (result < 0) {
            report_failed_send(what, errno);
        }
        if (stored != nullptr) {
            *stored = group;
        }
    }
private:
    struct Assessment {
        Tango::DevState state;
        std::string status;
    };
    Assessment assess() const;
    std::string control_summary() const;
    void read_properties();
    void push_block_events(const StreamBlock& block);
    void refuse_invalid(const std::string& what, const std::function<void()>& validate) const;
    void require_control(const std::string& what, int required_level) const;
    [[noreturn]] void report_failed_send(const std::string& what, int error) const;

    // Why a device did not open at load, found out once at start.
    std::string stream_device_problem_;
    std::string mailbox_device_problem_;
    CredentialSource credential_source_;
    AcquisitionSettings acquisition_settings_;
    SentSettings sent_;
    UnitControl control_;
    std::unique_ptr<Acquisition> acquisition_;
};

}  // namespace vorn_ds
