// The emulated modem pair as a program of its own, for peers that a test
// script starts: prints the two ports ("0 PATH", "1 PATH") and carries calls
// between them until SIGTERM or SIGINT.

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <cstdlib>
#include <exception>

#include "modem_pair.h"

int main(int argc, char** argv) {
  if (argc > 1 && (strcmp(argv[1], "--help") == 0 || argc > 2)) {
    printf(
        "usage: modem_pair [RING_LIMIT]\n"
        "Two emulated Class 1 modems on pseudo-terminals, joined by a line in real time.\n"
        "Prints \"0 PATH\" and \"1 PATH\", then runs until SIGTERM or SIGINT.\n"
        "RING_LIMIT: rings before the caller gets NO ANSWER (default 10).\n");
    return argc > 2 ? 2 : 0;
  }
  int ring_limit = argc > 1 ? atoi(argv[1]) : 10;
  if (ring_limit <= 0) {
    fprintf(stderr, "modem_pair: RING_LIMIT must be a positive number, not \"%s\"\n", argv[1]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the pair's thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    telquin::test::ModemPair pair(ring_limit);
    printf("0 %s\n1 %s\n", pair.path(0).c_str(), pair.path(1).c_str());
    fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
  } catch (const std::exception& error) {
    fprintf(stderr, "modem_pair: %s\n", error.what());
    return 1;
  }
  return 0;
}
