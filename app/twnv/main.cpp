#include <malloc.h>

#include "cli.h"

int main(int argc, char** argv) {
    // twnv's connections each read in a thread of their own and mostly wait on
    // the network; an allocator arena per thread would keep every thread's
    // freed replies and images as the process's own memory.
    mallopt(M_ARENA_MAX, 2);
    return twnv_main(argc, argv);
}
