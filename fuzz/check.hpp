// The fuzz harnesses' assertion: a broken invariant names itself and aborts, which libFuzzer reports.
#pragma once

#include <cstdio>
#include <cstdlib>

// A macro, so that the message carries the failing expression and its line.
#define CHECK(cond)                                                                        \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)
