#include "cli.h"

int main(int argc, char** argv) {
    return twnv_main(argc, argv);
}
