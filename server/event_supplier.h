// Two faults of cppTango 9.3.4's event supplier that the server works round
// while it starts:
// - Without a database (-nodb, or -file=), events stop about 12 s after a
//   client subscribes: the admin device's heartbeat goes out under a name with
//   "#dbase=no", clients listen for it without, and the client's keep-alive
//   drops the subscription.
// - The socket that events go out on is made at the first subscription, on
//   the admin device's thread; an event pushed meanwhile from the acquisition
//   thread finds it half made and ends the process.
#pragma once

#include <tango.h>

namespace vorn_ds {

// Both tied to cppTango 9.3's event supplier: check them again when cppTango
// changes.
// Call from class_factory(): the supplier exists there and the server's
// threads have not started.
void publish_heartbeat_where_clients_listen(Tango::Util& util);
// Call after server_init(), before the server takes requests.
void open_event_socket(Tango::Util& util);

}  // namespace vorn_ds
