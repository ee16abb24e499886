// VornDS: the device server of the beam-position feedback unit.
#include <tango.h>

#include "vorn_bpm_class.h"

void Tango::DServer::class_factory() {
    add_class(vorn_ds::VornBpmClass::init("VornBpm"));
}

int main(int argc, char* argv[]) {
    try {
        Tango::Util* util = Tango::Util::init(argc, argv);
        util->server_init(false);
        std::cout << "VornDS ready" << std::endl;
        util->server_run();
        util->server_cleanup();
    } catch (const Tango::DevFailed& failure) {
        Tango::Except::print_exception(failure);
        std::cerr << "VornDS: the server could not start or ended on the failure above" << std::endl;
        return 1;
    } catch (const CORBA::Exception& failure) {
        Tango::Except::print_exception(failure);
        return 1;
    }
    return 0;
}
