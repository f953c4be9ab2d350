/*
 * Implements the engine's public entry points around a twgpxe_context. Construction binds the
 * caller's boot-ROM block and dynamic configuration, a refs array parallel to the option
 * catalogue, the input pairs, the log sink and the change validator, and then marks the context
 * initialised. Every operation on a context first checks that mark, then hands off to the
 * validation, update, read, report or clear routines, which work on those shared buffers and refs.
 * twgpxe_fini frees the option strings and refs but leaves the image buffers to their owner; the
 * _sam variants work on private copies of the images and free them in twgpxe_fini_sam. The
 * context-free helpers blank a boot-ROM block, print the usage and swap byte order.
 */
#include "twgpxe/twgpxe.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "twgpxe/gpxe_utils.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/mcfw_port_modes.h"
#include "twgpxe/options.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/report.h"
#include "twgpxe/twgpxe_utils.h"

// The engine's results are Linux errno numbers, which scripts see as exit statuses.
static_assert(EDOM == 33 && ERANGE == 34 && ENODATA == 61 && EOPNOTSUPP == 95 && ENOBUFS == 105,
              "the engine's statuses are Linux errno numbers");

namespace {

// A broken precondition is a programming error of the caller: stop at once
// rather than edit an adapter's images with a wrong idea of their size.
void require(bool condition, const char* what) {
    if (!condition)
        twgpxe_internal_error(what);
}

// Every context operation starts here. A context passes only after twgpxe_init_with_subtype has
// finished setting it up and before twgpxe_fini has zeroed it.
void require_context(const twgpxe_context* ctxt) {
    require(ctxt != nullptr, "null engine context");
    require(ctxt->initialised == 1, "engine context not initialised");
}

bool image_is_empty(const twgpxe_buffer& image) {
    return image.buffer == nullptr || image.length <= 0;
}

// ENODATA when there is no image and ENOBUFS when the caller's buffer is shorter. Otherwise
// exactly image.length bytes are copied and the rest of a longer buffer is left as it was.
int copy_image_out(const twgpxe_buffer& image, uint8_t* buffer, int length) {
    if (image_is_empty(image))
        return ENODATA;
    if (length < image.length)
        return ENOBUFS;
    std::memcpy(buffer, image.buffer, static_cast<size_t>(image.length));
    return 0;
}

void print_nothing(twgpxe_log_type, const char*) {}

// The change validator of the _sam variants: every proposed change is accepted.
int accept_every_change(int, twgpxe_option_ref*) {
    return 1;
}

} // namespace

// ---------------------------------------------------------------------------
// Construction and teardown

twgpxe_context* twgpxe_init_with_subtype(uint32_t pci_device_id, unsigned int port_index,
                                         unsigned int subtype, uint8_t* expcfg_buffer,
                                         int expcfg_buffer_len, uint8_t* dyncfg_buffer,
                                         int dyncfg_buffer_len, const char* const* optionData,
                                         int optionDataCount, twgpxe_printer outputPrinter,
                                         int outputLevel, twgpxe_validator optionValidator) {
    // The boot-ROM block must be exactly TWGPXE_EXPCFG_SIZE bytes; the dynamic configuration may
    // be absent only with length 0.
    require(expcfg_buffer != nullptr, "no boot-ROM configuration block");
    require(expcfg_buffer_len == TWGPXE_EXPCFG_SIZE, "boot-ROM block of the wrong length");
    require(dyncfg_buffer != nullptr || dyncfg_buffer_len == 0, "no dynamic configuration");
    require(dyncfg_buffer_len >= 0, "negative dynamic configuration length");
    require(optionDataCount >= 0, "negative parameter count");
    require(outputPrinter != nullptr, "no printer");
    require(optionValidator != nullptr, "no change validator");
    // Only a supported identity gets past this, so the chip lookup below never yields the UNKNOWN
    // value.
    require(tw_is_supported_device(pci_device_id), "unsupported device identity");

    // An unknown subtype is replaced by the default subtype of the device's chip.
    if (subtype == TWGPXE_SUBTYPE_UNKNOWN)
        subtype = tw_default_mcfw_subtype(tw_get_device_chip(pci_device_id));

    // Zero-filled, so clearing, boot_image_sync_needed and birch_resources start at 0 and every
    // ref's data starts as all zero bytes.
    auto* ctxt = static_cast<twgpxe_context*>(std::calloc(1, sizeof(twgpxe_context)));
    if (ctxt == nullptr)
        return nullptr;
    // One ref per catalogue row, the terminator included, so that ref i points at options[i].
    ctxt->options = static_cast<twgpxe_option_ref*>(
        std::calloc(static_cast<size_t>(twgpxe_option_count), sizeof(twgpxe_option_ref)));
    if (ctxt->options == nullptr) {
        std::free(ctxt);
        return nullptr;
    }
    for (int i = 0; i < twgpxe_option_count; ++i)
        ctxt->options[i].option = &options[i];

    // The images are used in place, so edits go straight into the caller's buffers.
    ctxt->expcfg = twgpxe_buffer{expcfg_buffer, TWGPXE_EXPCFG_SIZE};
    ctxt->dyncfg = twgpxe_buffer{dyncfg_buffer, dyncfg_buffer_len};
    ctxt->device_info = twgpxe_dev_info{pci_device_id, port_index, subtype};
    // Only the pointer and count of the input pairs are stored here.
    ctxt->input = optionData;
    ctxt->input_count = optionDataCount;
    ctxt->log = twgpxe_log_sink{outputPrinter, outputLevel};
    ctxt->confirm_fn = optionValidator;
    twgpxe_init_input(ctxt);
    // The mark is set last, so every return before it leaves no context that require_context would
    // accept.
    ctxt->initialised = 1;
    return ctxt;
}

twgpxe_context* twgpxe_init(uint32_t pci_device_id, unsigned int port_index, uint8_t* expcfg_buffer,
                            int expcfg_buffer_len, uint8_t* dyncfg_buffer, int dyncfg_buffer_len,
                            const char* const* optionData, int optionDataCount,
                            twgpxe_printer outputPrinter, int outputLevel,
                            twgpxe_validator optionValidator) {
    // Passing TWGPXE_SUBTYPE_UNKNOWN lets the subtype come from the device's chip.
    return twgpxe_init_with_subtype(pci_device_id, port_index, TWGPXE_SUBTYPE_UNKNOWN,
                                    expcfg_buffer, expcfg_buffer_len, dyncfg_buffer,
                                    dyncfg_buffer_len, optionData, optionDataCount, outputPrinter,
                                    outputLevel, optionValidator);
}

// Frees the strings held by string-type refs and then the refs array. The context is then zeroed,
// so its initialised mark is gone before the memory is released. The image buffers belong to the
// caller and are left alone.
void twgpxe_fini(twgpxe_context* ctxt) {
    require_context(ctxt);
    for (int i = 0; i < twgpxe_option_count; ++i) {
        twgpxe_option_ref& ref = ctxt->options[i];
        if (ref.option->type == twgpxe_type_string)
            std::free(ref.data.string);
    }
    std::free(ctxt->options);
    std::memset(ctxt, 0, sizeof *ctxt);
    std::free(ctxt);
}

twgpxe_context* twgpxe_init_sam_with_subtype(uint32_t pci_device_id, unsigned int port_index,
                                             unsigned int subtype, const uint8_t* expcfg_buffer,
                                             int expcfg_buffer_len, const uint8_t* dyncfg_buffer,
                                             int dyncfg_buffer_len, int outputLevel) {
    // Only a positive boot-ROM length is checked here; twgpxe_init_with_subtype then requires it
    // to equal TWGPXE_EXPCFG_SIZE.
    require(expcfg_buffer != nullptr && expcfg_buffer_len > 0, "no boot-ROM configuration block");
    require(dyncfg_buffer == nullptr || dyncfg_buffer_len > 0,
            "dynamic configuration without a length");

    // Private copies let the engine edit the images without writing to the caller's const buffers.
    auto* expcfg = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(expcfg_buffer_len)));
    uint8_t* dyncfg = nullptr;
    int dyncfg_len = 0;
    if (dyncfg_buffer != nullptr) {
        dyncfg = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(dyncfg_buffer_len)));
        dyncfg_len = dyncfg_buffer_len;
    }
    // std::free ignores a null pointer, so both buffers can be freed whichever allocation failed.
    if (expcfg == nullptr || (dyncfg_buffer != nullptr && dyncfg == nullptr)) {
        std::free(expcfg);
        std::free(dyncfg);
        return nullptr;
    }
    std::memcpy(expcfg, expcfg_buffer, static_cast<size_t>(expcfg_buffer_len));
    if (dyncfg != nullptr)
        std::memcpy(dyncfg, dyncfg_buffer, static_cast<size_t>(dyncfg_len));

    // No input pairs, a printer that drops every message, and a validator that accepts every
    // change.
    twgpxe_context* ctxt = twgpxe_init_with_subtype(
        pci_device_id, port_index, subtype, expcfg, expcfg_buffer_len, dyncfg, dyncfg_len, nullptr,
        0, print_nothing, outputLevel, accept_every_change);
    // The context was not created, so the copies are freed here.
    if (ctxt == nullptr) {
        std::free(expcfg);
        std::free(dyncfg);
    }
    return ctxt;
}

twgpxe_context* twgpxe_init_sam(uint32_t pci_device_id, unsigned int port_index,
                                const uint8_t* expcfg_buffer, int expcfg_buffer_len,
                                const uint8_t* dyncfg_buffer, int dyncfg_buffer_len,
                                int outputLevel) {
    return twgpxe_init_sam_with_subtype(pci_device_id, port_index, TWGPXE_SUBTYPE_UNKNOWN,
                                        expcfg_buffer, expcfg_buffer_len, dyncfg_buffer,
                                        dyncfg_buffer_len, outputLevel);
}

void twgpxe_fini_sam(twgpxe_context* ctxt) {
    require_context(ctxt);
    // The pointers are taken before twgpxe_fini zeroes the context; they are the copies made by
    // twgpxe_init_sam_with_subtype.
    uint8_t* expcfg = ctxt->expcfg.buffer;
    uint8_t* dyncfg = ctxt->dyncfg.buffer;
    twgpxe_fini(ctxt);
    std::free(expcfg);
    std::free(dyncfg);
}

// ---------------------------------------------------------------------------
// Operations

int twgpxe_update(twgpxe_context* ctxt) {
    require_context(ctxt);
    // The update runs only after validation returned 0; otherwise the validation status is
    // returned.
    if (int rc = twgpxe_handle_validation(ctxt); rc != 0)
        return rc;
    return twgpxe_handle_update(ctxt);
}

int twgpxe_validate(twgpxe_context* ctxt) {
    require_context(ctxt);
    return twgpxe_handle_validation(ctxt);
}

int twgpxe_report(twgpxe_context* ctxt) {
    require_context(ctxt);
    // Options are read into the refs first, and the report is generated only from a successful
    // read. _gpxe_report_error gets the final status in either case, 0 included.
    int rc = twgpxe_read_all_options(ctxt);
    if (rc == 0)
        rc = twgpxe_generate_report(ctxt);
    _gpxe_report_error(ctxt, rc);
    return rc;
}

int twgpxe_validate_config_block(twgpxe_context* ctxt, int silent) {
    require_context(ctxt);
    return _gpxe_validate_expcfg_config_block(ctxt, silent);
}

int twgpxe_clear_ex(twgpxe_context* ctxt, int mask) {
    require_context(ctxt);
    // Both flags are set for the routines called below and restored afterwards, with the mask back
    // at twgpxe_cs_all.
    ctxt->clear_mask = mask;
    ctxt->clearing = 1;

    uint8_t before = 0;
    // Reading the boot image before and after lets a change, or a failed read at either point,
    // mark the boot image as needing a sync.
    const int before_rc = gpxe_boot_image_get(ctxt, &before);
    // The references keep every value as it was, for the settings the clear keeps.
    (void)twgpxe_read_all_options(ctxt);
    // The whole boot-ROM block is blanked to the empty layout before reset and kept values are
    // written back.
    twgpxe_init_buffer(ctxt->expcfg.buffer, ctxt->expcfg.length);
    const int reset_rc = twgpxe_reset_dyncfg_options(ctxt);
    (void)twgpxe_write_reset_values(ctxt);
    (void)twgpxe_write_persistent_options(ctxt);

    ctxt->clearing = 0;
    ctxt->clear_mask = twgpxe_cs_all;

    uint8_t after = 0;
    const int after_rc = gpxe_boot_image_get(ctxt, &after);
    if (before_rc != 0 || after_rc != 0 || before != after)
        ctxt->boot_image_sync_needed = 1;

    // Defaults that the adapter cannot take (the layout would exceed its limits) leave
    // the dynamic configuration half reset: say so, so that it is not written back.
    if (reset_rc == EDOM || reset_rc == ERANGE || reset_rc == EOPNOTSUPP)
        return reset_rc;
    // Any other reset result, and the results of both writes, leave the clear reported as 0.
    return 0;
}

int twgpxe_clear(twgpxe_context* ctxt) {
    return twgpxe_clear_ex(ctxt, twgpxe_cs_all);
}

int twgpxe_boot_image_sync_required(twgpxe_context* ctxt) {
    require_context(ctxt);
    return ctxt->boot_image_sync_needed ? 1 : 0;
}

// Writes this context's boot image into another boot-ROM block held by the caller.
int twgpxe_sync_boot_image_in_buffer(twgpxe_context* ctxt, uint8_t* buffer, int length, int flags) {
    require_context(ctxt);
    require(buffer != nullptr && length == TWGPXE_EXPCFG_SIZE,
            "boot-ROM block to synchronise of the wrong length");
    uint8_t boot_image = 0;
    if (int rc = gpxe_boot_image_get(ctxt, &boot_image); rc != 0)
        return rc;

    // The context's own block is swapped for the caller's, so validation and the writes act on the
    // caller's buffer. It is restored on the single return after this point.
    const twgpxe_buffer own = ctxt->expcfg;
    ctxt->expcfg = twgpxe_buffer{buffer, length};
    int rc = 0;
    if (!_gpxe_validate_expcfg_config_block(ctxt, 1)) {
        // Bit 0 of flags chooses between failing with 22 (EINVAL) and rebuilding the invalid block
        // from reset values.
        if ((flags & 1) == 0) {
            twgpxe_log_if(ctxt, twgpxe_lt_error,
                          "Invalid bootrom configuration found when synchronising boot-image "
                          "across all\nports/functions.\n");
            rc = 22;
        } else {
            twgpxe_init_buffer(buffer, length);
            (void)twgpxe_write_reset_values(ctxt);
        }
    }
    // The boot image is set only when no error was raised, including after a rebuild.
    if (rc == 0)
        rc = gpxe_boot_image_set(ctxt, boot_image);
    ctxt->expcfg = own;
    return rc;
}

int twgpxe_get_expcfg(twgpxe_context* ctxt, uint8_t* buffer, int length) {
    require_context(ctxt);
    return copy_image_out(ctxt->expcfg, buffer, length);
}

int twgpxe_get_dyncfg(twgpxe_context* ctxt, uint8_t* buffer, int length) {
    require_context(ctxt);
    return copy_image_out(ctxt->dyncfg, buffer, length);
}

// These return the buffers the context edits in place, not copies, and their lengths.
uint8_t* twgpxe_get_expcfg_buffer(twgpxe_context* ctxt) {
    require_context(ctxt);
    return ctxt->expcfg.buffer;
}

int twgpxe_get_expcfg_buffer_len(twgpxe_context* ctxt) {
    require_context(ctxt);
    return ctxt->expcfg.length;
}

uint8_t* twgpxe_get_dyncfg_buffer(twgpxe_context* ctxt) {
    require_context(ctxt);
    return ctxt->dyncfg.buffer;
}

int twgpxe_get_dyncfg_buffer_len(twgpxe_context* ctxt) {
    require_context(ctxt);
    return ctxt->dyncfg.length;
}

// The value starts at 0 from the zero-filled context; these two only store and return it.
int twgpxe_get_birch_resources(twgpxe_context* ctxt) {
    require_context(ctxt);
    return ctxt->birch_resources;
}

void twgpxe_set_birch_resources(twgpxe_context* ctxt, int resources) {
    require_context(ctxt);
    ctxt->birch_resources = resources;
}

// Every byte of the boot-ROM block becomes fill, and then byte 0, the checksum byte per
// twgpxe_init_buffer, becomes sum. For example sum 0x01 with fill 0xFF gives 0x01 followed by 0xFF
// bytes.
void twgpxe_fill(twgpxe_context* ctxt, uint8_t sum, uint8_t fill) {
    require_context(ctxt);
    std::memset(ctxt->expcfg.buffer, fill, static_cast<size_t>(ctxt->expcfg.length));
    ctxt->expcfg.buffer[0] = sum;
}

// ---------------------------------------------------------------------------
// Operations without a context

int twgpxe_init_buffer(uint8_t* buffer, int length) {
    require(buffer != nullptr && length == TWGPXE_EXPCFG_SIZE,
            "boot-ROM block of the wrong length");
    // An empty block: all zero bytes, then the checksum byte and end tag below.
    std::memset(buffer, 0, static_cast<size_t>(length));
    buffer[0] = 0x01; // checksum: 0x01 + 0xFF is 0 modulo 256
    buffer[1] = 0xFF; // end tag
    return 0;
}

namespace {

// A row appears in the usage only if it has a value description and at least one location other
// than twgpxe_location_nonexistent.
bool listed_in_usage(const twgpxe_option_data& option) {
    if (option.value_description[0] == '\0')
        return false;
    for (twgpxe_option_location location : option.locations) {
        if (location != twgpxe_location_nonexistent)
            return true;
    }
    return false;
}

} // namespace

// Walks the catalogue up to the terminator row, printing a name=values line and an indented help
// line for each listed row. It always returns 0.
int twgpxe_usage(const twgpxe_log_sink& messages) {
    twgpxe_log_if(messages, twgpxe_lt_normal, "  Configurable Parameters:\n\n");
    for (const twgpxe_option_data* option = options; option->type != twgpxe_type_end; ++option) {
        if (!listed_in_usage(*option))
            continue;
        twgpxe_log_if(messages, twgpxe_lt_normal,
                      twgpxe_format_text("  %s=%s\n    %s\n\n", option->name,
                                         option->value_description, option->help_text));
    }
    return 0;
}

// For example 0x1234 becomes 0x3412.
uint16_t twgpxe_swap16(uint16_t value) {
    return static_cast<uint16_t>(value << 8 | value >> 8);
}

// For example 0x11223344 becomes 0x44332211.
uint32_t twgpxe_swap32(uint32_t value) {
    return (value << 24) | ((value & 0xFF00u) << 8) | ((value >> 8) & 0xFF00u) | (value >> 24);
}

// Each 32-bit half is swapped and the halves trade places; for example 0x0102030405060708 becomes
// 0x0807060504030201.
uint64_t twgpxe_swap64(uint64_t value) {
    return static_cast<uint64_t>(twgpxe_swap32(static_cast<uint32_t>(value))) << 32 |
           twgpxe_swap32(static_cast<uint32_t>(value >> 32));
}
