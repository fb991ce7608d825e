// Probes of a TCP port on 127.0.0.1: whether something accepts connections
// there, and waiting until something does. Safe from any thread.
#pragma once

#include <chrono>

namespace kv::desktop {

// True when a TCP connection to 127.0.0.1:port succeeds within the timeout.
bool port_open(int port, std::chrono::milliseconds timeout = std::chrono::seconds(1));

// Up to 2 × seconds probes, 0.5 s apart after each failure; true at the
// first success.
bool wait_port(int port, int seconds);

}  // namespace kv::desktop
