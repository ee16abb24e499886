// VornDS: the device server of the beam-position feedback unit.
#include <tango.h>
#include <eventsupplier.h>

#include <csignal>
#include <unistd.h>

#include "event_supplier.h"
#include "library_lines.h"
#include "unit_control.h"
#include "vorn_bpm_class.h"

void Tango::DServer::class_factory() {
    vorn_ds::publish_heartbeat_where_clients_listen(*Tango::Util::instance());
    add_class(vorn_ds::VornBpmClass::init("VornBpm"));
}

namespace {

int serve(int argc, char* argv[]) {
    try {
        Tango::Util* util = Tango::Util::init(argc, argv);
        util->server_init(false);
        vorn_ds::open_event_socket(*util);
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

}  // namespace

int main(int argc, char* argv[]) {
    // A client that closes its end of the server's output must not end it.
    std::signal(SIGPIPE, SIG_IGN);
    vorn_ds::filter_library_lines();
    const int status = serve(argc, argv);
    std::cout.flush();
    vorn_ds::stop_filtering_library_lines();
    if (vorn_ds::UnitControl::process().taking_over()) {
        // A login still waits for a holder that does not let go: end at once
        // rather than wait for it; the kernel drops the lock with the process.
        _exit(status);
    }
    return status;
}
