// The service manager's notification socket (systemd's sd_notify protocol,
// spoken directly): one datagram per state change to the path or abstract
// name ('@' first) in NOTIFY_SOCKET. Without that variable nothing is sent.
#pragma once

#include <chrono>
#include <string_view>

namespace server::notify {

// Sends `state` ("READY=1", "STOPPING=1", ...); false when there is no
// socket or the datagram could not be sent (said once in the log).
bool send(std::string_view state);

// Half the watchdog interval asked for in WATCHDOG_USEC (when WATCHDOG_PID
// is unset or ours); zero for none.
std::chrono::microseconds watchdogPeriod();

}  // namespace server::notify
