#include "twgpxe/adapter_steps.h"

#include <cerrno>
#include <cstring>

#include "twgpxe/dyncfg_layout.h"

int twgpxe_clear_per_port_settings(twgpxe_context* ctxt) {
    // A clear that could not reset the dynamic configuration leaves it half
    // reset, so the per-port records are only removed after a clean clear.
    if (const int rc = twgpxe_clear_ex(ctxt, twgpxe_cs_nonglobal); rc != 0)
        return rc;
    return twgpxe_clear_per_port_dyncfg(ctxt);
}

int twgpxe_sync_boot_image_in_slots(twgpxe_context* ctxt, std::span<uint8_t> partition,
                                    size_t slot_length, size_t slots) {
    if (slot_length > TWGPXE_EXPCFG_SIZE || slots * slot_length > partition.size())
        return EINVAL;
    // Each slot is edited as a whole block; bytes past the slot start out zero
    // so that nothing of the previous slot shows through.
    for (size_t slot = 0; slot < slots; slot++) {
        uint8_t scratch[TWGPXE_EXPCFG_SIZE] = {};
        uint8_t* slot_bytes = partition.data() + slot * slot_length;
        std::memcpy(scratch, slot_bytes, slot_length);
        if (const int rc = twgpxe_sync_boot_image_in_buffer(ctxt, scratch, sizeof scratch, 1);
            rc != 0)
            return rc;
        std::memcpy(slot_bytes, scratch, slot_length);
    }
    return 0;
}
