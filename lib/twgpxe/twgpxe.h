// The configuration engine: one port's boot-ROM block and the adapter's dynamic
// configuration, edited in memory through a table of options.
//
// This header carries everything a caller or an option accessor needs: the option
// model (types, locations, clear scopes, symbol tables, accessor function types),
// the engine context, the message classes and the public operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twgpxe/option_lookup.h"
#include "twgpxe/twgpxe_log.h"
#include "twgpxe/twgpxe_types.h"

// ---------------------------------------------------------------------------
// Construction and teardown

twgpxe_context* twgpxe_init_with_subtype(uint32_t pci_device_id, unsigned int port_index,
                                         unsigned int subtype, uint8_t* expcfg_buffer,
                                         int expcfg_buffer_len, uint8_t* dyncfg_buffer,
                                         int dyncfg_buffer_len, const char* const* optionData,
                                         int optionDataCount, twgpxe_printer outputPrinter,
                                         int outputLevel, twgpxe_validator optionValidator);
twgpxe_context* twgpxe_init(uint32_t pci_device_id, unsigned int port_index, uint8_t* expcfg_buffer,
                            int expcfg_buffer_len, uint8_t* dyncfg_buffer, int dyncfg_buffer_len,
                            const char* const* optionData, int optionDataCount,
                            twgpxe_printer outputPrinter, int outputLevel,
                            twgpxe_validator optionValidator);
void twgpxe_fini(twgpxe_context* ctxt);

// Variants for callers without a command line: the images are copied, nothing is
// printed and every change is accepted.
twgpxe_context* twgpxe_init_sam_with_subtype(uint32_t pci_device_id, unsigned int port_index,
                                             unsigned int subtype, const uint8_t* expcfg_buffer,
                                             int expcfg_buffer_len, const uint8_t* dyncfg_buffer,
                                             int dyncfg_buffer_len, int outputLevel);
twgpxe_context* twgpxe_init_sam(uint32_t pci_device_id, unsigned int port_index,
                                const uint8_t* expcfg_buffer, int expcfg_buffer_len,
                                const uint8_t* dyncfg_buffer, int dyncfg_buffer_len,
                                int outputLevel);
void twgpxe_fini_sam(twgpxe_context* ctxt);

// ---------------------------------------------------------------------------
// Operations on a context

int twgpxe_update(twgpxe_context* ctxt);
int twgpxe_validate(twgpxe_context* ctxt);
int twgpxe_report(twgpxe_context* ctxt);
int twgpxe_validate_config_block(twgpxe_context* ctxt, int silent);
// Resets the settings in scope `mask` (twgpxe_clear_scope bits). 0, or 33, 34 or 95
// when the adapter cannot take the default layout; the images must not be written then.
int twgpxe_clear_ex(twgpxe_context* ctxt, int mask);
int twgpxe_clear(twgpxe_context* ctxt);
int twgpxe_boot_image_sync_required(twgpxe_context* ctxt);
int twgpxe_sync_boot_image_in_buffer(twgpxe_context* ctxt, uint8_t* buffer, int length, int flags);
int twgpxe_get_expcfg(twgpxe_context* ctxt, uint8_t* buffer, int length);
int twgpxe_get_dyncfg(twgpxe_context* ctxt, uint8_t* buffer, int length);
uint8_t* twgpxe_get_expcfg_buffer(twgpxe_context* ctxt);
int twgpxe_get_expcfg_buffer_len(twgpxe_context* ctxt);
uint8_t* twgpxe_get_dyncfg_buffer(twgpxe_context* ctxt);
int twgpxe_get_dyncfg_buffer_len(twgpxe_context* ctxt);
int twgpxe_get_birch_resources(twgpxe_context* ctxt);
void twgpxe_set_birch_resources(twgpxe_context* ctxt, int resources);
void twgpxe_fill(twgpxe_context* ctxt, uint8_t sum, uint8_t fill);

// ---------------------------------------------------------------------------
// Operations without a context

int twgpxe_init_buffer(uint8_t* buffer, int length);
// Prints the configurable parameters of the catalogue, each with its help text.
int twgpxe_usage(const twgpxe_log_sink& messages);

uint16_t twgpxe_swap16(uint16_t value);
uint32_t twgpxe_swap32(uint32_t value);
uint64_t twgpxe_swap64(uint64_t value);
