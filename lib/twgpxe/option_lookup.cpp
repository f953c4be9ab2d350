/*
 * Resolves an entry of the context's option table by tag or by name, and maps an entry to where
 * that option lives on the context's device family. Each lookup scans linearly until it reaches
 * the row typed as the end.
 */
#include "twgpxe/option_lookup.h"

#include <strings.h>

#include "twgpxe/pci_ids.h"

twgpxe_option_ref* twgpxe_find_option(twgpxe_context* ctxt, uint16_t tag) {
    // Depends on the end-typed terminator row. With duplicate tags, the first match wins.
    for (twgpxe_option_ref* ref = ctxt->options; ref->option->type != twgpxe_type_end; ++ref) {
        if (ref->option->tag == tag)
            return ref;
    }
    return nullptr;
}

twgpxe_option_ref* twgpxe_find_option_by_name(twgpxe_context* ctxt, const char* name) {
    // The rows without a name (the firmware-downgrade wrapper) cannot be selected by one.
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    for (twgpxe_option_ref* ref = ctxt->options; ref->option->type != twgpxe_type_end; ++ref) {
        // The comparison ignores case, so "Boot-Image" finds boot-image.
        if (strcasecmp(ref->option->name, name) == 0)
            return ref;
    }
    return nullptr;
}

twgpxe_option_location twgpxe_option_location_for_dev(twgpxe_context* ctxt,
                                                      const twgpxe_option_ref* ref) {
    tw_device_family family = tw_get_device_family(ctxt->device_info.pci_device_id);
    // A null reference, such as a failed tag lookup, reads as nonexistent. So does a family index
    // outside the locations array.
    if (ref == nullptr || family < 0 || family >= TWGPXE_FAMILY_COUNT)
        return twgpxe_location_nonexistent;
    return ref->option->locations[family];
}

twgpxe_option_location twgpxe_find_option_location(twgpxe_context* ctxt, uint16_t tag) {
    return twgpxe_option_location_for_dev(ctxt, twgpxe_find_option(ctxt, tag));
}
