#pragma once
// A client of a local socket that runs as another account, for tests of who a pipe admits. It uses the system's
// sockets, whose header the platform layer's own stands in for, so it is compiled apart from the tests.

#include <string>

// Connects to the Unix socket at path as the nobody account, sends "n" and waits for one byte back: the byte's
// value, -1 when the connection was closed instead, 254 when it could not connect.
int EchoAsNobody(const std::string& path);
