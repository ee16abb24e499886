// Events of a server without a database (-nodb, or -file=) stop about 12 s
// after a client subscribes: cppTango 9.3.4 publishes the admin device's
// heartbeat under a name with "#dbase=no", and tells clients a name without
// it, so the client's keep-alive never hears one and drops the subscription.
#pragma once

#include <tango.h>

namespace vorn_ds {

// Publishes the heartbeat under the name clients listen to.  Call from
// class_factory(), before the server's threads start.  Tied to cppTango 9.3's event supplier: check it again when
// cppTango changes.
void publish_heartbeat_where_clients_listen(Tango::Util& util);

}  // namespace vorn_ds
