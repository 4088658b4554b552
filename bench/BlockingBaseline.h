#pragma once
// The yardstick of the socket benchmark: plain blocking Linux sockets over loopback, one sending and one
// receiving thread, moving the same bytes in the same block size. Kept in its own file, since Linux's socket
// headers and the Winsock names never meet in one translation unit.

#include <cstddef>

// Seconds to move total bytes from one end of a loopback TCP connection to the other.
double BlockingLoopbackSeconds(size_t total, size_t block);
