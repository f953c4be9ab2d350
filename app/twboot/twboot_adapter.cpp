#include "twboot_adapter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>
#include <vector>

#include "base/printable.h"
#include "device_shared.h"
#include "factory_images.h"
#include "nv_status.h"
#include "nvapi/cim_nv.h"
#include "nvstore/bootrom_io.h"
#include "nvstore/mcfw_subtypes.h"
#include "tlv/tlv_partition.h"
#include "twgpxe/adapter_steps.h"
#include "twgpxe/dyncfg_layout.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/twgpxe_utils.h"

namespace {

// What the partition layer finds wrong with a dynamic configuration, shown
// where twboot shows it: the report's lines on standard output, unexpected
// failures on standard error.
void show_tlv_finding(void*, tlv_channel channel, const std::string& text) {
    std::fputs(text.c_str(), channel == tlv_channel::report ? stdout : stderr);
}

constexpr tlv_reporter tlv_findings_shown{show_tlv_finding, nullptr};

// Errors, warnings and normal messages; the engine's verbose messages are
// never shown, whatever --verbose says.
constexpr int engine_level = twgpxe_lt_error | twgpxe_lt_warning | twgpxe_lt_normal;

constexpr const char* vendor_name = "Tarnwick";
constexpr const char* clear_failed_msg = "Failed to clear the configuration for adapter";

// How a port's run ended. The front end's convention of signs (negative: go
// on with the next port; positive: end the program) is made from it only at
// the edge of twboot_adapter.
enum class port_outcome {
    done,    // the port is done (or was rightly passed over)
    go_on,   // failed; the next port is still processed and the program ends with EIO
    stop,    // failed; the program ends with `status`
    end_now, // the settings do not validate: the program ends at once with `status`
};

struct port_result {
    port_outcome outcome = port_outcome::done;
    int status = 0; // an errno number (or 1), never 0 for a failure
};

constexpr port_result done() {
    return {};
}
// A failure is never 0: a zero errno after a failed call still reads as EIO.
constexpr int failure_status(int code) {
    return code != 0 ? std::abs(code) : EIO;
}
constexpr port_result go_on(int code) {
    return {port_outcome::go_on, failure_status(code)};
}
constexpr port_result stop(int code) {
    return {port_outcome::stop, failure_status(code)};
}
bool failed(const port_result& r) {
    return r.outcome != port_outcome::done;
}

int to_return_value(const port_result& r) {
    switch (r.outcome) {
    case port_outcome::done:
        return 0;
    case port_outcome::go_on:
        return -r.status;
    case port_outcome::stop:
    case port_outcome::end_now:
        return r.status;
    }
    return EIO;
}

// The report shows texts stored on the adapter; they reach the terminal clean.
void print_engine_message(twgpxe_log_type, const char* text) {
    std::fputs(cim_printable(text).c_str(), stdout);
}

// The user asked for the change on the command line; nothing more to confirm.
int accept_every_change(int, twgpxe_option_ref*) {
    return 1;
}

// The errno left by a failed call, never 0: the NV service leaves errno
// undefined after its failures, and a failure must never pass as success.
int failure_errno() {
    return errno != 0 ? errno : EIO;
}

bool is_cedar(const twu_device* dev) {
    return twu_device_type(dev->pci_device_id) == TWU_DEVICE_TYPE_CEDAR;
}

bool is_unknown_version(const firmware_version& v) {
    return v.a == 0 && v.b == 0 && v.c == 0 && v.d == 0;
}

// Probes a port the way the port loop does: 0 when it can be configured.
int probe_port(twboot_context& context, twu_device* dev, int* bootrom) {
    const nv_probe_answer answer = bootrom_probe(*context.store, dev, false);
    *bootrom = answer.bootrom;
    return probe_status(answer);
}

// Whether a probe result says that the port has no boot-ROM partition of its
// own (a virtual function, say), rather than that asking failed. A port that
// could not be asked must not be passed over as if it had nothing to change.
bool port_has_no_bootrom(int probe) {
    return probe == -ENOENT || probe == -EOPNOTSUPP;
}

// The adapter's ports in list order, master first; a port that was never
// grouped stands alone.
std::vector<twu_device*> adapter_ports(twu_device* dev) {
    std::vector<twu_device*> ports;
    const twu_device* master = dev->master_port;
    if (master == nullptr || master->ports.head == nullptr) {
        ports.push_back(dev);
        return ports;
    }
    for (twu_sll* node = master->ports.head; node != nullptr; node = node->next)
        ports.push_back(twu_device_of_node(node));
    return ports;
}

// What one port's run holds; released on every return, or early before the
// nested runs of a port-mode change.
struct port_images {
    dynamic_cfg_context* dyn = nullptr;
    twgpxe_context* ctxt = nullptr;
    std::vector<uint8_t> loaded_dyncfg; // the image as it was on load
    // The boot-image copies of a shared partition go with the block's write.
    bool boot_image_in_block_write = false;

    void release() {
        if (ctxt != nullptr)
            twgpxe_fini(ctxt);
        ctxt = nullptr;
        if (dyn != nullptr)
            dynamic_cfg_close(dyn);
        dyn = nullptr;
        loaded_dyncfg = {};
    }
    ~port_images() { release(); }
};

// Reads the answer to the port-mode question: the first character that is
// not a line end, blank or zero byte. EOF when input has ended.
int read_port_mode_answer() {
    for (;;) {
        const int c = std::getchar();
        if (c != '\n' && c != '\r' && c != ' ' && c != '\0')
            return c;
    }
}

// Loads the port's block into the run's block image; the number of bytes that
// belong to the port, or a negative code when it cannot be loaded. Under
// --clear a block that was read but is unusable (bad checksum, nothing in it)
// is rebuilt empty. One that could not be read at all is not: it may hold
// settings a clear of named ports keeps, boot-image among them.
int load_port_block(twboot_run& run, twu_device* dev) {
    int dhcp_len = -1;
    const nvo_load_flags flags{run.verbose, run.args.clear != 0};
    const int read_len = nvo_load(run.context, dev, run.expcfg_buf.data(), run.expcfg_buf.size(),
                                  &dhcp_len, NV_PART_BOOTROM_CFG, flags);
    if (read_len >= 0)
        return read_len;
    if (!run.args.clear || read_len != -EINVAL)
        return read_len;
    twgpxe_init_buffer(run.expcfg_buf.data(), TWGPXE_EXPCFG_SIZE);
    std::printf("%s %s\n", printable_name(dev->netif_name).c_str(),
                "is mis-configured. The configuration will be reset.\nPlease re-run twboot and "
                "re-configure as needed.");
    return TWGPXE_EXPCFG_SIZE;
}

// Whether the firmware may be configured; else the message is printed and
// the run must end with status 1.
bool firmware_new_enough(dynamic_cfg_context* dyn) {
    const firmware_version v = dynamic_cfg_get_version(dyn, IMAGE_TYPE_MCFW);
    const firmware_version& min = cedar_min_mcfw_version;
    if (is_unknown_version(v)) {
        std::fprintf(stderr,
                     "\nThis adapter is missing firmware version information. Version information "
                     "can be\nwritten by twupdate. This version of twboot requires controller "
                     "firmware\nv%d.%d.%d.%d or later.\n\n",
                     min.a, min.b, min.c, min.d);
        return false;
    }
    if (compare_versions(v, min) < 0) {
        std::fprintf(stderr,
                     "\nThis adapter has firmware version v%d.%d.%d.%d.\nThis version of twboot "
                     "requires v%d.%d.%d.%d or later.\nPlease update the firmware using "
                     "twupdate.\n\n",
                     v.a, v.b, v.c, v.d, min.a, min.b, min.c, min.d);
        return false;
    }
    return true;
}

port_result clear_failure(const twu_device* dev, int rc) {
    std::fprintf(stderr, "%s %s\n", clear_failed_msg, printable_name(dev->netif_name).c_str());
    return stop(rc);
}

void print_incomplete_update(twu_device* dev) {
    std::fprintf(stderr, "\n%s%s\n",
                 "The configuration may be incomplete. This may be resolved by using the "
                 "clear\noption",
                 has_factory_defaults(dev) ? " or the factory-reset option." : ".");
    if (is_cedar(dev))
        std::fprintf(stderr, "%s\n",
                     "For Rxxx series adapters an twupdate write may be required first.");
    std::fprintf(stderr, "\n");
}

port_result run_port(twboot_run& run, twu_device* dev, int bootrom, const char* const* opts,
                     int opts_count);

// Resets the per-port settings of every port of the adapter, each in a
// silent run of its own. Ports without a boot-ROM partition of their own are
// passed over; any other failure stops the reset.
port_result reset_adapter_ports(const twboot_run& run, twu_device* dev) {
    static const char* const no_opts[] = {nullptr};
    for (twu_device* port : adapter_ports(dev)) {
        int port_bootrom = 0;
        const int probe = probe_port(run.context, port, &port_bootrom);
        if (port_has_no_bootrom(probe))
            continue;
        port_result r = probe != 0 ? stop(probe) : done();
        if (!failed(r)) {
            twboot_run reset(run.context, run.memory);
            reset.verbose = 0;
            reset.clear_non_globals = true;
            r = run_port(reset, port, port_bootrom, no_opts, 0);
        }
        if (failed(r)) {
            if (r.outcome == port_outcome::end_now)
                return r;
            std::fprintf(stderr, "Failed to clear all ports\n");
            return stop(r.status);
        }
    }
    return done();
}

// The port-mode change: every port of the adapter first loses its per-port
// settings in a silent run of its own, then the requesting port runs again
// with its settings. Entered with the port's images still held.
port_result change_port_mode(twboot_run& run, twu_device* dev, int bootrom, const char* const* opts,
                             int opts_count, port_images& images,
                             const twgpxe_option_ref* port_mode) {
    if (!run.args.no_prompts) {
        std::fprintf(stderr, "\nChanging the port mode requires resetting all per-port settings on "
                             "this adapter. Do you want to continue? (y/n)\n");
        const int answer = read_port_mode_answer();
        if (answer != 'y' && answer != 'Y') {
            std::fprintf(stderr, "Interface will not be updated\n");
            return stop(EINVAL);
        }
    }
    if (const int rc = twgpxe_validate(images.ctxt); rc != 0)
        return stop(rc);
    if (gpxe_port_mode_valid(images.ctxt, port_mode->data.u32) == EOPNOTSUPP) {
        std::fprintf(stderr, "%s %s\n", printable_name(dev->netif_name).c_str(),
                     "Error: The requested port-mode is not supported on this adapter.");
        return stop(EOPNOTSUPP);
    }
    images.release();

    if (const port_result r = reset_adapter_ports(run, dev); failed(r))
        return r;
    twboot_run final_run(run.context, run.memory);
    final_run.verbose = run.verbose;
    final_run.clear_non_globals = true;
    const port_result r = run_port(final_run, dev, bootrom, opts, opts_count);
    run.memory.cleared_per_port_adapters.push_back(dev->master_port);
    return r;
}

// The port mode of this adapter was already changed in this run, so its
// per-port settings have been reset once.
bool per_port_settings_cleared(const twboot_run_memory& memory, const twu_device* dev) {
    return std::find(memory.cleared_per_port_adapters.begin(),
                     memory.cleared_per_port_adapters.end(),
                     dev->master_port) != memory.cleared_per_port_adapters.end();
}

// Whether the port's block shares its partition with the blocks of the
// adapter's other functions, one slot each.
bool block_in_shared_partition(twu_device* dev) {
    tw_expcfg_param params{};
    return get_expcfg_params(dev, &params) == 0 && params.num_pfs > 1;
}

// Copies the context's boot-image into every slot of the shared partition and
// writes it whole; with `block`, the port's own slot takes that block first.
int write_slots_with_boot_image(twboot_context& context, twu_device* dev, twgpxe_context* ctxt,
                                const tw_expcfg_param& params, const uint8_t* block) {
    const size_t slot_len = params.cfg_length;
    const size_t slots = params.num_pfs;
    if (slot_len > TWGPXE_EXPCFG_SIZE || slots * slot_len > params.partn_length ||
        (block != nullptr && dev->port_index >= slots))
        return EINVAL;
    std::vector<uint8_t> partition;
    try {
        partition.resize(params.partn_length);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    const int got =
        read_status(bootrom_read(*context.store, dev, partition.data(), partition.size(),
                                 EXPROM_WHOLE_PARTITION, NV_PART_BOOTROM_CFG));
    if (got < 0 || static_cast<size_t>(got) < slots * slot_len)
        return ENODATA;
    if (block != nullptr)
        std::memcpy(partition.data() + dev->port_index * slot_len, block, slot_len);
    if (const int rc = twgpxe_sync_boot_image_in_slots(ctxt, partition, slot_len, slots); rc != 0)
        return rc;
    return negative_status(bootrom_write(*context.store, dev, partition.data(), partition.size(),
                                         EXPROM_WHOLE_PARTITION));
}

// Writes the port's block into its slot with the run's boot-image copied into
// every other slot, as one write of the shared partition: writing the block
// and then the copies would write the same partition twice.
int write_block_with_boot_image(twboot_context& context, twu_device* dev, const uint8_t* block,
                                twgpxe_context* ctxt) {
    tw_expcfg_param params{};
    if (const int rc = get_expcfg_params(dev, &params); rc != 0)
        return rc;
    return write_slots_with_boot_image(context, dev, ctxt, params, block);
}

// Writes the block, then the dynamic configuration when its image changed.
// A changed boot-image goes into the other slots of a shared partition with
// the block's own write.
port_result write_port_images(twboot_run& run, twu_device* dev, int read_len,
                              const port_images& images) {
    if (run.verbose == 2)
        std::printf("twboot: Writing configuration to the adapter\n");
    if (images.boot_image_in_block_write) {
        if (const int rc =
                write_block_with_boot_image(run.context, dev, run.expcfg_buf.data(), images.ctxt);
            rc != 0) {
            std::printf("Failed to synchronise boot-image setting across all functions on the "
                        "adapter.\n");
            return stop(rc);
        }
    } else if (const int rc =
                   negative_status(bootrom_write(*run.context.store, dev, run.expcfg_buf.data(),
                                                 static_cast<size_t>(read_len), 0));
               rc != 0) {
        std::fprintf(stderr, "%s %d\n", "eeprom_write gave error", rc);
        return stop(rc);
    }
    uint8_t* image = nullptr;
    size_t image_len = 0;
    dynamic_cfg_get_buf(images.dyn, &image, &image_len);
    // Settings given their own values leave the image as it was apart from
    // its generation; writing it would only wear the flash.
    if (dynamic_cfg_same_but_generation({image, image_len}, images.loaded_dyncfg))
        return done();
    if (const int rc = sync_status(dynamic_cfg_sync(images.dyn, no_progress)); rc != 0) {
        std::fprintf(stderr, "Failed to sync dynamic_config for %s %d\n",
                     printable_name(dev->netif_name).c_str(), rc);
        return go_on(rc);
    }
    return done();
}

// Opens the dynamic configuration and keeps a copy of its image as loaded.
port_result open_dynamic_config(twboot_context& context, twu_device* dev, port_images& images) {
    const nv_io_result<dynamic_cfg_context*> opened =
        dynamic_cfg_open(*context.store, dev, NV_PART_DYNAMIC_CFG, &tlv_findings_shown);
    images.dyn = opened.value;
    if (!opened.ok())
        return go_on(negative_status(opened.outcome));
    uint8_t* dyn_image = nullptr;
    size_t dyn_len = 0;
    if (dynamic_cfg_get_buf(images.dyn, &dyn_image, &dyn_len) != 0)
        return stop(failure_errno());
    try {
        images.loaded_dyncfg.assign(dyn_image, dyn_image + dyn_len);
    } catch (const std::bad_alloc&) {
        return stop(ENOMEM);
    }
    return done();
}

port_result run_port(twboot_run& run, twu_device* dev, int bootrom, const char* const* opts,
                     int opts_count) {
    if (!bootrom) {
        std::printf("\n%s: Does not support %s BootROM\n\n",
                    printable_name(dev->netif_name).c_str(), vendor_name);
        return done();
    }
    const twboot_arguments& args = run.args;
    const int last_port = run.clear_non_globals ? 0 : is_last_port_on_dev(run.context, dev);
    const bool configuring = opts_count > 0 || args.clear || run.clear_non_globals;

    const int read_len = load_port_block(run, dev);
    if (read_len < 0)
        return stop(read_len);

    port_images images;
    if (const port_result r = open_dynamic_config(run.context, dev, images); failed(r))
        return r;

    uint32_t subtype = 0;
    if (find_mcfw_subtype(*run.context.store, dev, &subtype) != 0) {
        std::printf("\nCould not determine controller firmware subtype for %s.\n\n",
                    printable_name(dev->netif_name).c_str());
        return stop(EINVAL);
    }

    uint8_t* dyn_image = nullptr;
    size_t dyn_len = 0;
    dynamic_cfg_get_buf(images.dyn, &dyn_image, &dyn_len);
    images.ctxt = twgpxe_init_with_subtype(dev->pci_device_id, dev->port_index, subtype,
                                           run.expcfg_buf.data(), TWGPXE_EXPCFG_SIZE, dyn_image,
                                           static_cast<int>(dyn_len), opts, opts_count,
                                           print_engine_message, engine_level, accept_every_change);
    if (images.ctxt == nullptr)
        return stop(ENOMEM);

    if (is_cedar(dev) && (opts_count > 0 || args.clear) && !firmware_new_enough(images.dyn))
        return stop(1);

    if (!twgpxe_validate_config_block(images.ctxt, 1)) {
        if (!args.clear) {
            std::fprintf(
                stderr, "%s (%d)\n",
                "Configuration corrupt. Please reset, using --clear or --factory-reset for "
                "this adapter. ",
                0);
            // Reporting a corrupt block is all a report-only run can do; a run that
            // was asked to change something has not done it.
            if (configuring)
                run.memory.incomplete_ports++;
            return done();
        }
        if (run.verbose == 2)
            std::printf(
                "twboot: Existing mis-configuration being ignored as --clear is specified\n");
    }

    if (const int rc = twgpxe_validate(images.ctxt); rc != 0)
        return {port_outcome::end_now, rc > 0 && rc < 256 ? rc : EINVAL};

    if (run.clear_non_globals) {
        if (const int rc = twgpxe_clear_per_port_settings(images.ctxt); rc != 0)
            return clear_failure(dev, rc);
    }

    if (args.clear) {
        if (run.verbose == 2) {
            std::printf(
                "twboot: Clearing the configuration (the boot-image setting will not change).\n");
            std::printf("twboot: Clear adapter %s\n", printable_name(dev->netif_name).c_str());
        }
        const int scope = args.devices_specified ? twgpxe_cs_nonglobal : twgpxe_cs_all;
        if (const int rc = twgpxe_clear_ex(images.ctxt, scope); rc != 0)
            return clear_failure(dev, rc);
        if (run.verbose == 2)
            std::printf("Configuration cleared\n");
    }

    const twgpxe_option_ref* port_mode = twgpxe_find_option_by_name(images.ctxt, "port-mode");
    if (!per_port_settings_cleared(run.memory, dev) && gpxe_port_mode_supported(images.ctxt) &&
        port_mode != nullptr && port_mode->validated && !run.clear_non_globals)
        return change_port_mode(run, dev, bootrom, opts, opts_count, images, port_mode);

    if (const int rc = twgpxe_update(images.ctxt); rc != 0) {
        if (rc == 1) {
            print_incomplete_update(dev);
            return stop(1);
        }
        std::fprintf(stderr, "%s %d\n", "twgpxe_update gave error", rc);
        return stop(rc);
    }

    if (last_port) {
        std::erase(run.memory.cleared_per_port_adapters, dev->master_port);
        if (const int rc = run_global_checks(images.ctxt); rc != 0)
            return stop(rc);
    }

    const bool sync_boot_image_now = twgpxe_boot_image_sync_required(images.ctxt);
    images.boot_image_in_block_write =
        configuring && sync_boot_image_now && block_in_shared_partition(dev);
    if (configuring) {
        if (const port_result r = write_port_images(run, dev, read_len, images); failed(r))
            return r;
    }

    if (run.verbose != 0) {
        std::printf("\n%s:\n", printable_name(dev->netif_name).c_str());
        twgpxe_report(images.ctxt);
    }

    if (sync_boot_image_now && !images.boot_image_in_block_write) {
        if (const int rc = sync_boot_image(run.context, dev, images.ctxt); rc != 0) {
            std::printf("Failed to synchronise boot-image setting across all functions on the "
                        "adapter.\n");
            return stop(rc);
        }
    }

    if (is_unknown_version(dynamic_cfg_get_version(images.dyn, IMAGE_TYPE_MCFW)))
        std::printf(
            "WARNING: Firmware version information may be missing from the "
            "configuration.\n         Version information can be written using twupdate.\n");
    return done();
}

} // namespace

int compare_versions(firmware_version left, firmware_version right) {
    if (left.a != right.a)
        return left.a - right.a;
    if (left.b != right.b)
        return left.b - right.b;
    if (left.c != right.c)
        return left.c - right.c;
    return left.d - right.d;
}

int is_last_port_on_dev(twboot_context& context, twu_device* dev) {
    const twboot_arguments& args = context.command_line.arguments;
    int pos = -1;
    for (int i = 0; i < args.n_devices; i++)
        if (args.devices[i] == dev)
            pos = i;
    int bootrom = 0;
    if (probe_port(context, dev, &bootrom) != 0)
        return 0;
    if (pos < 0)
        return 1;
    for (int i = pos; i + 1 < args.n_devices; i++) {
        twu_device* next = args.devices[i + 1];
        if (!twu_on_same_pci_bus(args.devices[i], next))
            break;
        if (probe_port(context, next, &bootrom) == 0)
            return 0;
    }
    return 1;
}

int sync_boot_image_on_ports(twboot_context& context, twu_device* dev, twgpxe_context* ctxt) {
    for (twu_device* port : adapter_ports(dev)) {
        int bootrom = 0;
        const int probe = probe_port(context, port, &bootrom);
        if (port_has_no_bootrom(probe))
            continue;
        if (probe != 0)
            return probe;
        // A port without a boot ROM has no block to carry the setting; writing one
        // into its empty partition can only fail.
        if (!bootrom)
            continue;
        uint8_t block[TWGPXE_EXPCFG_SIZE] = {};
        if (const int rc = read_status(
                bootrom_read(*context.store, port, block, sizeof block, 0, NV_PART_BOOTROM_CFG));
            rc < 0)
            return rc;
        if (const int rc = twgpxe_sync_boot_image_in_buffer(ctxt, block, sizeof block, 1); rc != 0)
            return rc;
        if (const int rc =
                negative_status(bootrom_write(*context.store, port, block, sizeof block, 0));
            rc != 0)
            return rc;
    }
    return 0;
}

int sync_boot_image_on_pfs(twboot_context& context, twu_device* dev, twgpxe_context* ctxt,
                           const tw_expcfg_param* expcfg_params) {
    return write_slots_with_boot_image(context, dev, ctxt, *expcfg_params, nullptr);
}

int sync_boot_image(twboot_context& context, twu_device* dev, twgpxe_context* ctxt) {
    tw_expcfg_param params{};
    if (const int rc = get_expcfg_params(dev, &params); rc != 0)
        return rc;
    if (params.num_pfs == 1)
        return sync_boot_image_on_ports(context, dev, ctxt);
    return sync_boot_image_on_pfs(context, dev, ctxt, &params);
}

int nvo_load(twboot_context& context, twu_device* dev, uint8_t* buf, size_t buf_size,
             int* buf_dhcp_len, nv_part_type partn_type, nvo_load_flags flags) {
    std::memset(buf, 0, buf_size);
    const int count = read_status(bootrom_read(*context.store, dev, buf, buf_size, 0, partn_type));
    if (count < 0) {
        fprintf(stderr, "%s %s\n", "Failed to read Expansion ROM config for adapter",
                printable_name(dev->netif_name).c_str());
        return count;
    }
    if (flags.verbose == 2)
        printf("twboot: %s %d\n", "Input image size is", count);
    if (count_checksum(buf, count) != 0) {
        if (!flags.clear)
            fprintf(stderr, "Incorrect Expansion ROM config checksum\n");
        return -EINVAL;
    }
    if (flags.verbose == 2)
        printf("twboot: %s\n", "Checksum verified");
    if (count <= 1)
        return -EINVAL;

    int dhcp_len = bootrom_block_end_tag(buf, count);
    if (dhcp_len >= 0) {
        dhcp_len += 2;
        if (flags.verbose == 2)
            printf("twboot: %s %d\n", "Settings occupy", dhcp_len);
    }
    *buf_dhcp_len = dhcp_len;
    return count;
}

int twboot_adapter(twboot_run& run, twu_device* dev, int bootrom, const char* const* opts,
                   int opts_count) {
    const port_result r = run_port(run, dev, bootrom, opts, opts_count);
    if (r.outcome == port_outcome::end_now)
        run.memory.end_status = r.status;
    return to_return_value(r);
}

// --- Factory reset and repair ----------------------------------------------------

namespace {

// Longest answer to the factory-reset question; a longer line is refused.
constexpr size_t factory_answer_max = 9;

// Reads the answer to the factory-reset question: true for y, ye or yes in
// any case on a line of its own. A line too long to be an answer is refused
// and read to its end, so that what is left of it cannot answer the next
// adapter's question.
bool factory_reset_confirmed() {
    char line[factory_answer_max + 1] = {};
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return false;
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) {
        for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
        }
        return false;
    }
    const size_t len = static_cast<size_t>(end - line);
    return len > 0 && len <= 3 && strncasecmp(line, "yes", len) == 0;
}

// Copies the factory-default dynamic configuration over the live one, gives
// it a generation above the live one's and forgets the recorded versions.
// True when it reached the adapter.
bool reset_dynamic_config(nv_store& store, twu_device* dev) {
    std::vector<uint8_t> defaults;
    {
        dynamic_cfg_context* dflt =
            dynamic_cfg_open(store, dev, NV_PART_DYNAMIC_CFG_DEFAULTS, &tlv_findings_shown).value;
        if (dflt == nullptr)
            return false;
        uint8_t* image = nullptr;
        size_t len = 0;
        bool ok = reset_dyn_vpd(dflt) == nv_io_outcome::ok &&
                  dynamic_cfg_get_buf(dflt, &image, &len) == 0;
        if (ok) {
            try {
                defaults.assign(image, image + len);
            } catch (const std::bad_alloc&) {
                ok = false;
            }
        }
        dynamic_cfg_close(dflt);
        if (!ok)
            return false;
    }

    dynamic_cfg_context* live =
        dynamic_cfg_open(store, dev, NV_PART_DYNAMIC_CFG, &tlv_findings_shown).value;
    if (live == nullptr)
        return false;
    uint8_t* image = nullptr;
    size_t len = 0;
    bool ok = dynamic_cfg_get_buf(live, &image, &len) == 0;
    if (ok) {
        const uint32_t generation = tlv_get_partition_generation(image, len);
        // The copy never reads past the default image; a live partition larger
        // than it keeps no stale bytes of its own after the copy.
        const size_t copied = std::min(len, defaults.size());
        std::memcpy(image, defaults.data(), copied);
        std::memset(image + copied, 0xFF, len - copied);
        ok = dynamic_cfg_set_generation(image, len, generation + 1, &tlv_findings_shown) == 0;
    }
    ok = ok && reset_dyn_vpd(live) == nv_io_outcome::ok;
    for (image_type_e type :
         {IMAGE_TYPE_MCFW, IMAGE_TYPE_BOOTROM, IMAGE_TYPE_UEFIROM, IMAGE_TYPE_MUMFW})
        ok = ok && dynamic_cfg_set_version(live, type, 0, firmware_version{0, 0, 0, 0}, false) ==
                       nv_io_outcome::ok;
    ok = ok && dynamic_cfg_sync(live, no_progress) == nv_io_outcome::ok;
    dynamic_cfg_close(live);
    return ok;
}

// Writes the checked factory-default boot-ROM configuration partition as the
// whole live one. 0, or the failure.
int reset_bootrom_config(twboot_context& context, twu_device* dev, const factory_copy& defaults) {
    if (defaults.status != 0)
        return defaults.status == EBADMSG ? ENODATA : defaults.status;
    return negative_status(bootrom_write(*context.store, dev, defaults.bytes.data(),
                                         defaults.bytes.size(), EXPROM_WHOLE_PARTITION));
}

} // namespace

int twboot_factory_restore(twboot_context& context, twboot_run_memory& memory, twu_device* dev,
                           int* was_reset) {
    *was_reset = 0;
    if (!has_factory_defaults(dev)) {
        std::printf("\nThe factory reset option is not supported on %s. Please use --clear\n\n",
                    printable_name(dev->netif_name).c_str());
        return EINVAL;
    }
    std::printf("\nFactory reset of %s.\n\n", printable_name(dev->netif_name).c_str());
    std::printf("WARNING: This will reset ALL ports on this adapter to use factory configuration "
                "settings\n\n");
    std::fflush(stdout);
    std::fprintf(stderr, "To continue, press Y then Enter\nTo skip this adapter, press Enter\n");
    if (!factory_reset_confirmed()) {
        std::printf("Skipping %s.\n\n", printable_name(dev->netif_name).c_str());
        return 0;
    }
    std::printf("\nResetting to factory configuration on %s.\n\n",
                printable_name(dev->netif_name).c_str());

    // Both factory-default copies are read and checked before anything is
    // written: a damaged one must reach neither live partition.
    tw_expcfg_param layout{};
    const int layout_rc = get_expcfg_params(dev, &layout);
    const factory_copy dyn_defaults = read_factory_dynamic_cfg(*context.store, dev);
    factory_copy bootrom_defaults;
    if (layout_rc != 0)
        bootrom_defaults.status = std::abs(layout_rc);
    else
        bootrom_defaults = read_factory_bootrom_cfg(*context.store, dev, layout);
    if (dyn_defaults.status == EBADMSG || bootrom_defaults.status == EBADMSG) {
        std::printf("\nResetting dynamic config failed on %s.\n\n",
                    printable_name(dev->netif_name).c_str());
        std::printf("\nResetting expansion rom config failed on %s.\n\n",
                    printable_name(dev->netif_name).c_str());
        memory.incomplete_ports++;
        return ENODATA;
    }

    if (dyn_defaults.status == 0 && reset_dynamic_config(*context.store, dev)) {
        *was_reset = 1;
    } else {
        std::printf("\nResetting dynamic config failed on %s.\n\n",
                    printable_name(dev->netif_name).c_str());
        memory.incomplete_ports++;
    }

    if (const int rc = reset_bootrom_config(context, dev, bootrom_defaults); rc != 0) {
        std::printf("\nResetting expansion rom config failed on %s.\n\n",
                    printable_name(dev->netif_name).c_str());
        memory.incomplete_ports++;
        return rc;
    }
    return 0;
}

int twboot_repair(twboot_context& context, twu_device* dev) {
    const nv_io_result<dynamic_cfg_context*> opened =
        dynamic_cfg_open(*context.store, dev, NV_PART_DYNAMIC_CFG, &tlv_findings_shown);
    if (!opened.ok())
        return negative_status(opened.outcome);
    dynamic_cfg_context* dyn = opened.value;
    uint8_t* image = nullptr;
    size_t len = 0;
    if (dynamic_cfg_get_buf(dyn, &image, &len) != 0) {
        const int err = failure_errno();
        dynamic_cfg_close(dyn);
        return err;
    }
    const int rc = sync_status(dynamic_cfg_sync(dyn, no_progress));
    dynamic_cfg_close(dyn);
    return rc;
}
