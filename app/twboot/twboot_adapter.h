// The per-port configuration run: loads a port's boot-ROM block and its
// adapter's dynamic configuration, applies the command line's settings through
// the engine, writes the changed images back and prints the configuration.
// Also the two whole-adapter recovery operations, factory reset and repair.
#pragma once

#include <cstdint>
#include <vector>

#include "eeprom_common.h"
#include "twgpxe/twgpxe.h"
#include "utils/linux/dynamic_cfg.h"
#include "utils/twu_device_shared.h"

// Oldest controller firmware a CEDAR adapter may be configured with.
inline constexpr firmware_version cedar_min_mcfw_version = {4, 2, 1, 1014};

// Boot-ROM block image of the port being run; every run, nested ones
// included, reuses it.
extern uint8_t expcfg_buf[TWGPXE_EXPCFG_SIZE];
// Set while a port-mode change resets the per-port settings of an adapter.
extern int clear_non_globals;
// Set while a port-mode change has reset the per-port settings of an adapter
// whose last selected port has not run yet; `cleared_per_port_adapters` names
// those adapters (their master ports). Their later ports skip the port-mode
// question and the reset: ports of several adapters may be selected in any
// order, and a second reset would undo what the run already set.
extern int cleared_per_port;
extern std::vector<const twu_device *> cleared_per_port_adapters;

// Ports whose run did not do all that was asked, although the port loop went
// on: a dynamic configuration that could not be opened or written back, a
// block too corrupt to configure, a factory reset that failed in part. The
// program ends with EIO when any was counted.
extern int twboot_incomplete_ports;

// Runs the configuration of one port. `bootrom` is what the probe reported.
// 0 on success; negative for a failure after which the next port is still
// processed; positive for a failure that ends the program with that status.
// Ends the process itself, with the validation result as status, when the
// settings do not validate.
int twboot_adapter(twu_device *dev, int bootrom, const char *const *opts, int opts_count);

// Copies the context's boot-image setting into every block of the adapter of
// `dev`: 0, or an error code.
int sync_boot_image(twu_device *dev, twgpxe_context *ctxt);
// One block per port, each in its own partition.
int sync_boot_image_on_ports(twu_device *dev, twgpxe_context *ctxt);
// One partition of slots, one slot per function, written in one go.
int sync_boot_image_on_pfs(twu_device *dev, twgpxe_context *ctxt,
                           const tw_expcfg_param *expcfg_params);

// Compares a.b.c.d field by field: the difference of the first unequal pair,
// 0 when equal.
int compare_versions(firmware_version left, firmware_version right);

// Whether `dev` is the last selected port of its board that has a usable
// boot-ROM partition; the adapter-wide checks run once, on that port.
int is_last_port_on_dev(twu_device *dev);

// Replaces the dynamic configuration and the boot-ROM configuration partition
// of the adapter whose first port is `dev` with its factory-default copies,
// after asking (even with --yes). 0 when skipped or done; 22 when the adapter
// has no factory defaults; else the failure of the boot-ROM reset.
// `*was_reset` tells that the dynamic configuration was replaced.
int twboot_factory_restore(twu_device *dev, int *was_reset);

// Writes back the dynamic configuration as the store presents it after
// opening; a damaged one has then been rebuilt empty. 0, the negative errno
// of a failed open, or the result of the write.
int twboot_repair(twu_device *dev);
