// The library's takeover signal, SIGUSR1, interrupts whatever blocking call
// the thread it lands on is making.  Threads of our own block it, so that it
// lands on one of Tango's, where an interrupted call is retried.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace vorn_ds {

inline void keep_takeover_signal_away() {
    sigset_t takeover;
    sigemptyset(&takeover);
    sigaddset(&takeover, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &takeover, nullptr);
}

}  // namespace vorn_ds
