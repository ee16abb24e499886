#include "event_supplier.h"

#include <eventsupplier.h>

#include <string>

namespace vorn_ds {
namespace {

// The topic is a private member with no accessor; an explicit instantiation
// may name it, and hands its address out through a friend.
using HeartbeatTopic = std::string Tango::ZmqEventSupplier::*;
HeartbeatTopic heartbeat_topic();

template <HeartbeatTopic Member>
struct HeartbeatTopicAccess {
    friend HeartbeatTopic heartbeat_topic() { return Member; }
};
template struct HeartbeatTopicAccess<&Tango::ZmqEventSupplier::heartbeat_event_name>;

}  // namespace

void publish_heartbeat_where_clients_listen(Tango::Util& util) {
    Tango::ZmqEventSupplier* supplier = util.get_zmq_event_supplier();
    if (supplier == nullptr) {
        return;
    }
    std::string& topic = *supplier.*heartbeat_topic();
    const std::string without_database = "#dbase=no";
    const auto at = topic.rfind(without_database + ".heartbeat");
    if (at != std::string::npos) {
        topic.erase(at, without_database.size());
    }
}

void open_event_socket(Tango::Util& util) {
    if (Tango::ZmqEventSupplier* supplier = util.get_zmq_event_supplier()) {
        supplier->create_event_socket();
    }
}

}  // namespace vorn_ds
