// The device class VornBpm: its attributes, commands and devices.
#pragma once

#include <tango.h>

namespace vorn_ds {

class VornBpmClass : public Tango::DeviceClass {
public:
    static VornBpmClass* init(const char* name);
    ~VornBpmClass() override;

protected:
    explicit VornBpmClass(std::string& name);
    void command_factory() override;
    void attribute_factory(std::vector<Tango::Attr*>& attributes) override;
    void device_factory(const Tango::DevVarStringArray* names) override;

private:
    void write_class_properties();
    static VornBpmClass* instance_;
};

}  // namespace vorn_ds
