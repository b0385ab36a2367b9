#pragma once
// The process-descriptor calls (pidfd_open, pidfd_send_signal). glibc 2.36 declares them without C
// linkage guards.

extern "C" {
#include <sys/pidfd.h>
}
