// The per-port configuration run: loads a port's boot-ROM block and its
// adapter's dynamic configuration, applies the command line's settings through
// the engine, writes the changed images back and prints the configuration.
// Also the loading of a port's block with its checks and messages, and the
// two whole-adapter recovery operations, factory reset and repair.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "arguments.h"
#include "base/twu_device_shared.h"
#include "context.h"
#include "formats/bootrom_layout.h"
#include "nvstore/dynamic_cfg.h"
#include "twgpxe/twgpxe.h"

// What the runs of one program invocation share: the port-mode memory, the
// count of ports left incomplete, and whether a run asked to end the program.
struct twboot_run_memory {
    // Adapters (their master ports) whose per-port settings a port-mode change
    // has reset while their last selected port has not run yet. Their later
    // ports skip the port-mode question and the reset: ports of several
    // adapters may be selected in any order, and a second reset would undo what
    // the run already set.
    std::vector<const twu_device*> cleared_per_port_adapters;
    // Ports whose run did not do all that was asked, although the port loop
    // went on: a dynamic configuration that could not be opened or written
    // back, a block too corrupt to configure, a factory reset that failed in
    // part. The program ends with EIO when any was counted.
    int incomplete_ports = 0;
    // Set when the settings did not validate: the program ends at once with
    // this status, and nothing more is printed.
    std::optional<int> end_status;
};

// One run of one port. The port-mode change runs every port of the adapter in
// a silent run of its own, each with its own block image.
struct twboot_run {
    twboot_context& context;
    const twboot_arguments& args;
    twboot_run_memory& memory;
    int verbose;                    // the command line's, 0 in the silent resets
    bool clear_non_globals = false; // set while a port-mode change resets per-port settings
    std::array<uint8_t, TWGPXE_EXPCFG_SIZE> expcfg_buf{}; // the port's boot-ROM block image

    twboot_run(twboot_context& run_context, twboot_run_memory& run_memory)
        : context(run_context), args(run_context.command_line.arguments), memory(run_memory),
          verbose(args.verbose) {}
};

// What a load reports besides failures: at verbose 2 the sizes it found, and
// (unless a clear is under way, which rebuilds the block) a bad checksum.
struct nvo_load_flags {
    int verbose = 1;
    bool clear = false;
};

// Loads the device's block of kind `partn_type` into `buf` (zero-filled
// first) and checks its checksum. When the option data ends without an end
// tag, one is put where the padding starts and the checksum is adjusted.
// `*buf_dhcp_len` is the length through the end tag (checksum byte counted),
// or -1 when no end was found. Returns the number of bytes read, the
// negative errno of a failed read, or -22 for a bad checksum or an empty
// block.
int nvo_load(twboot_context& context, twu_device* dev, uint8_t* buf, size_t buf_size,
             int* buf_dhcp_len, nv_part_type partn_type, nvo_load_flags flags);

// Runs the configuration of one port. `bootrom` is what the probe reported.
// 0 on success; negative for a failure after which the next port is still
// processed; positive for a failure that ends the program with that status.
// When the settings do not validate, `run.memory.end_status` is set to the
// status the program must end with, at once and without another message.
int twboot_adapter(twboot_run& run, twu_device* dev, int bootrom, const char* const* opts,
                   int opts_count);

// Copies the context's boot-image setting into every block of the adapter of
// `dev`: 0, or an error code.
int sync_boot_image(twboot_context& context, twu_device* dev, twgpxe_context* ctxt);
// One block per port, each in its own partition.
int sync_boot_image_on_ports(twboot_context& context, twu_device* dev, twgpxe_context* ctxt);
// One partition of slots, one slot per function, written in one go.
int sync_boot_image_on_pfs(twboot_context& context, twu_device* dev, twgpxe_context* ctxt,
                           const tw_expcfg_param* expcfg_params);

// Compares a.b.c.d field by field: the difference of the first unequal pair,
// 0 when equal.
int compare_versions(firmware_version left, firmware_version right);

// Whether `dev` is the last of the selected ports of its board that has a
// usable boot-ROM partition; the adapter-wide checks run once, on that port.
int is_last_port_on_dev(twboot_context& context, twu_device* dev);

// Replaces the dynamic configuration and the boot-ROM configuration partition
// of the adapter whose first port is `dev` with its factory-default copies,
// after asking (even with --yes). 0 when skipped or done; 22 when the adapter
// has no factory defaults; else the failure of the boot-ROM reset. Both
// factory-default copies are checked first (factory_images.h): when either is
// damaged nothing is written and the result is 61.
// `*was_reset` tells that the dynamic configuration was replaced.
// A reset that failed in part counts the port in `memory.incomplete_ports`.
int twboot_factory_restore(twboot_context& context, twboot_run_memory& memory, twu_device* dev,
                           int* was_reset);

// Writes back the dynamic configuration as the store presents it after
// opening; a damaged one has then been rebuilt empty. 0, the negative errno
// of a failed open, or the result of the write.
int twboot_repair(twboot_context& context, twu_device* dev);
