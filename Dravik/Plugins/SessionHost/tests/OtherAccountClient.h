#pragma once
// A client of a local socket that runs as another account, for tests of who a pipe admits. Kept apart from the
// platform's socket header, which stands in for the system's own.

#include <string>

// Connects to the Unix socket at path as the nobody account, sends "n" and waits for one byte back: the byte's
// value, -1 when the connection was closed instead, 254 when it could not connect.
int EchoAsNobody(const std::string& path);
