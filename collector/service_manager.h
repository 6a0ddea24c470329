#pragma once

#include <string_view>

namespace netcheck {

// Tells the service manager that started this process how it is doing ("READY=1",
// "RELOADING=1", "STOPPING=1"), through the datagram socket NOTIFY_SOCKET names: a path, or an
// abstract address written with a leading "@". Without NOTIFY_SOCKET, or when the message cannot
// be sent, it does nothing and returns false: a collector started by hand needs no manager.
bool notifyServiceManager(std::string_view state);

}  // namespace netcheck
