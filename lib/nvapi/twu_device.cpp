#include "nvapi/twu_device.h"

// Every fact about a port comes from the management service, so there is no
// local state to prepare before enumerating.
int twu_device_init() {
    return 0;
}
