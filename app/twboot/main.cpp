#include "main.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <libintl.h>
#include <optional>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "device_shared.h"
#include "frontend/console_messages.h"
#include "frontend/host_lock.h"
#include "frontend/twboot_cli.h"
#include "nv_status.h"
#include "nvstore/bootrom_io.h"
#include "twboot_adapter.h"

namespace {

constexpr const char* vendor_name = "Tarnwick";
constexpr const char* version_text = "v" TWBOOT_VERSION;
constexpr const char* cim_namespace = "tarnwick/cimv2";

constexpr auto short_letters = cli_short_letters(twboot_cli_options);
constexpr const char* short_options = short_letters.data();
constexpr const char* adapter_option = "-i";
constexpr auto long_options = cli_getopt_rows(twboot_cli_options);
// --factory-reset exists only in its long form.
constexpr int factory_reset_value = cli_getopt_value(twboot_cli_options, "factory-reset");

// Front-end messages go through the message catalogue (default domain).
const char* tr(const char* text) {
    return dcgettext(nullptr, text, LC_MESSAGES);
}

void store_text(char (&to)[TWBOOT_CIM_TEXT_SIZE], const char* from) {
    snprintf(to, sizeof to, "%s", from);
}

void select_port(twboot_command_line& cl, twu_device* dev) {
    twboot_arguments& arguments = cl.arguments;
    for (int i = 0; i < arguments.n_devices; i++)
        if (arguments.devices[i] == dev)
            return;
    if (arguments.n_devices < static_cast<int>(cl.selected.size()))
        arguments.devices[arguments.n_devices++] = dev;
}

// Looks up each comma-separated piece of an --adapter value, an empty piece
// included, first as an interface name and then as a MAC address.
void add_adapters(twboot_context& context, const char* value) {
    twboot_command_line& cl = context.command_line;
    twboot_arguments& arguments = cl.arguments;
    arguments.devices_specified++;
    const char* piece = value;
    for (;;) {
        size_t len = strcspn(piece, ",");
        char identifier[TWBOOT_CIM_TEXT_SIZE];
        snprintf(identifier, sizeof identifier, "%.*s", static_cast<int>(len), piece);
        twu_device* dev = get_device_by_ifname(context, identifier);
        if (dev == nullptr)
            dev = get_device_by_mac(context, identifier);
        if (dev != nullptr) {
            select_port(cl, dev);
        } else {
            fprintf(stderr, tr("WARNING: \"%s\" is not a valid MAC address or %s adapter name\n"),
                    identifier, vendor_name);
            arguments.n_invalid_devices++;
        }
        if (piece[len] == '\0')
            break;
        piece += len + 1;
    }
}

[[noreturn]] void usage_hint_and_exit(const char* program) {
    fprintf(stderr, tr("For usage information, run \"%s %shelp\"\n"), program, "--");
    exit(EINVAL);
}

// --- Prompts ------------------------------------------------------------------------

termios saved_terminal;
volatile sig_atomic_t terminal_changed = 0;

void restore_terminal() {
    if (terminal_changed) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
        terminal_changed = 0;
    }
}

// A signal during the prompt must not leave the terminal without echo.
void restore_terminal_and_reraise(int sig) {
    restore_terminal();
    signal(sig, SIG_DFL);
    raise(sig);
}

void discard_rest_of_line() {
    int ch;
    do
        ch = getchar();
    while (ch != EOF && ch != '\n');
}

// Reads the password line, without echo when standard input is a terminal:
// a password may hold blanks. The line end ("\n" or "\r\n") is not part of
// it; what passes 1023 characters is read and dropped, so the next prompt
// starts on fresh input.
void prompt_for_password(char (&cim_password)[TWBOOT_CIM_TEXT_SIZE]) {
    fputs(tr("CIM server password: "), stdout);
    fflush(stdout);
    bool hidden = false;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        signal(SIGINT, restore_terminal_and_reraise);
        signal(SIGTERM, restore_terminal_and_reraise);
        terminal_changed = 1;
        hidden = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    size_t len = 0, typed = 0;
    int ch;
    while ((ch = getchar()) != EOF && ch != '\n') {
        if (len + 1 < sizeof cim_password)
            cim_password[len++] = static_cast<char>(ch);
        typed++;
    }
    if (ch == '\n' && typed == len && len > 0 && cim_password[len - 1] == '\r')
        len--;
    cim_password[len] = '\0';
    if (hidden) {
        restore_terminal();
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        // The line end the user typed was not echoed.
        fputc('\n', stdout);
    }
}

// Reads the answer to a yes/no question: yes when the first character is y
// or Y. The rest of the answer's line is consumed.
bool answered_yes() {
    int ch = getchar();
    if (ch == EOF)
        return false;
    if (ch != '\n')
        discard_rest_of_line();
    return ch == 'y' || ch == 'Y';
}

// --- Output --------------------------------------------------------------------------------

void print_banner() {
    printf("%s boot configuration utility [v%s]\n", vendor_name, TWBOOT_RELEASE);
    printf("%s", tr("Copyright Tarnwick Networks Ltd. All rights reserved.\n"));
}

void print_version() {
    printf(tr("Tarnwick boot configuration utility: %s\n"), version_text);
}

void print_adapter_list(twboot_context& context) {
    twu_device* devs = nullptr;
    int count = get_devices(context, &devs);
    printf("%s", tr("Adapter list:\n"));
    for (int i = 0; i < count; i++)
        printf("  %s\n", printable_name(devs[i].netif_name).c_str());
}

// The engine lists its configurable parameters through the help printer.
void print_configurable_parameters() {
    twgpxe_usage(twgpxe_log_sink{twgpxe_help_printer, twgpxe_lt_always});
}

// --- Port selection -------------------------------------------------------------------------

int confirm_identifier_list(const twboot_arguments& arguments) {
    if (arguments.n_devices == 0) {
        fputs(tr("ERROR: No valid device identifier was provided.\n"), stderr);
        return EINVAL;
    }
    fprintf(stderr,
            tr("WARNING: Invalid device identifier%s provided.\n"
               "| The following interfaces were recognized:\n"),
            arguments.n_invalid_devices == 1 ? "" : "s");
    for (int i = 0; i < arguments.n_devices; i++)
        fprintf(stderr, "|   %s\n", printable_name(arguments.devices[i]->netif_name).c_str());
    if (!arguments.no_prompts) {
        fputs(tr("|_Do you want to continue? (y/N)\n"), stderr);
        if (!answered_yes())
            return EINVAL;
    }
    return 0;
}

int check_n_devices(twboot_context& context) {
    twboot_command_line& cl = context.command_line;
    const twboot_arguments& arguments = cl.arguments;
    if (arguments.n_devices == 0 && arguments.n_invalid_devices > 0)
        return EINVAL;
    if (arguments.n_devices == 0) {
        twu_device* devs = nullptr;
        int count = get_devices(context, &devs);
        for (int i = 0; i < count; i++)
            select_port(cl, &devs[i]);
        if (arguments.n_devices == 0) {
            fprintf(
                stderr,
                tr("No supported %s adapters found.\nPlease check that the drivers are loaded.\n"),
                vendor_name);
            return ENODEV;
        }
    }
    return 0;
}

// --- Port loop -------------------------------------------------------------------------------

constexpr const char* support_address = "support@tarnwick.com";

// Exit statuses are errno numbers, which fit a byte; anything else the run
// hands back still has to end the program as a failure.
int exit_status_of(int rc) {
    return rc > 0 && rc < 256 ? rc : EIO;
}

// --factory-reset: only the first port of each adapter is reset, and the
// configurable parameters are not looked at.
void factory_reset_port(twboot_context& context, twboot_run_memory& memory, twu_device* dev,
                        int* processed, int* reset_count) {
    int was_reset = 0;
    const int rc = twboot_factory_restore(context, memory, dev, &was_reset);
    if (rc != 0)
        fprintf(stderr,
                tr("ERROR: Error resetting to factory configuration for adapter %s (%s) rc %d\n"),
                printable_name(dev->netif_name).c_str(), printable_name(dev->mac_addr).c_str(), rc);
    (*processed)++;
    if (was_reset)
        (*reset_count)++;
}

// The port has no boot-ROM partition of its own; say where its adapter's
// options are reachable, if anywhere.
void report_no_bootrom(const twu_device* dev, const twu_device* alt_dev, int* processed) {
    fprintf(stderr, tr("\n%s:\n  Interface-specific boot options are not available."),
            printable_name(dev->netif_name).c_str());
    if (alt_dev != nullptr) {
        fprintf(stderr, tr(" Adapter-wide options are\n  available via %s (%s)."),
                printable_name(alt_dev->netif_name).c_str(),
                printable_name(alt_dev->mac_addr).c_str());
        (*processed)++;
    }
    fputs("\n", stderr);
}

// The probe found nothing to open on the port: with --repair (and nothing
// else to do) rewrite its dynamic configuration, else say how to.
void repair_or_advise(twboot_context& context, twu_device* dev, int n_params) {
    if (context.command_line.arguments.repair && n_params == 0) {
        fputs(tr("\nAttempting to fix dynamic config\n"), stderr);
        if (twboot_repair(context, dev) == 0)
            fputs(tr("\nDynamic config has been reverted back to firmware defaults.\n"), stderr);
        else
            fprintf(stderr, "%s%s\n", tr("\nDynamic config repair failed. Please contact "),
                    support_address);
        return;
    }
    fprintf(
        stderr,
        tr("\nDynamic configuration maybe corrupt. Run 'twboot -i %s --repair' to revert back to "
           "firmware defaults.\n"),
        printable_name(dev->netif_name).c_str());
    fprintf(stderr, "%s%s%s", tr("\nPlease contact "), support_address,
            tr(" to report this incident"));
    fputs(tr(" and for more information on recovery procedure\n"), stderr);
}

// --- Host lock -------------------------------------------------------------------------------

// TWBOOT_LOCK_TIMEOUT, read once; a value that is no number of seconds is
// said and the default kept, so that a typo neither stops the run nor makes
// it wait forever.
long lock_timeout_of_environment() {
    const char* text = std::getenv("TWBOOT_LOCK_TIMEOUT");
    if (text == nullptr)
        return default_lock_timeout_seconds;
    if (const std::optional<long> seconds = lock_timeout_of_text(text))
        return *seconds;
    fprintf(stderr,
            "WARNING: TWBOOT_LOCK_TIMEOUT is not a number of seconds from 0 to 86400; waiting "
            "at most %ld seconds for other runs.\n",
            default_lock_timeout_seconds);
    return default_lock_timeout_seconds;
}

// Runs from this machine against this server wait for each other from the
// first partition read to the last write. 0 with the lock taken (or none to
// take); ENOLCK, said, when the run must not go on.
int take_lock_for_run(const char* url, host_lock& lock) {
    host_lock_places places;
    places.euid = geteuid();
    places.lock_dir = std::getenv("TWBOOT_LOCK_DIR");
    places.xdg_runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    const host_lock_request request{.program = "twboot",
                                    .prefix = "",
                                    .timeout_seconds = lock_timeout_of_environment(),
                                    .timeout_knob = "TWBOOT_LOCK_TIMEOUT"};
    host_lock_outcome locked =
        take_host_lock(url, resolve_host_addresses, places, request, console_messages(false));
    if (!locked.error.empty()) {
        std::string line = locked.error;
        line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        fprintf(stderr, "ERROR: %s.\n", line.c_str());
        return ENOLCK;
    }
    lock = std::move(locked.lock);
    return 0;
}

// Probes and runs every selected port in order. A failure that the run marks
// as non-fatal lets the loop go on, but the program then ends with EIO.
int run_port_loop(twboot_context& context, char** params, int n_params) {
    const twboot_arguments& args = context.command_line.arguments;
    int processed = 0;
    int reset_count = 0;
    twboot_run_memory memory;
    for (int i = 0; i < args.n_devices; i++) {
        twu_device* dev = args.devices[i];
        if (args.factory_reset) {
            if (dev->port_index == 0)
                factory_reset_port(context, memory, dev, &processed, &reset_count);
            continue;
        }
        // Only a port that has no partition of its own is looked for elsewhere;
        // one that could not be asked is a failure, not a port without options.
        nv_probe_answer answer = bootrom_probe(*context.store, dev, false);
        if (probe_status(answer) == -ENOENT)
            answer = bootrom_probe(*context.store, dev, true);
        const int probe = probe_status(answer);
        const int bootrom = answer.bootrom;
        twu_device* alt_dev = answer.alt;
        if (probe == 0) {
            processed++;
            twboot_run run(context, memory);
            const int rc = twboot_adapter(run, dev, bootrom, params, n_params);
            if (memory.end_status) {
                fflush(stdout);
                return *memory.end_status;
            }
            if (rc < 0) {
                fprintf(stderr, tr("WARNING: Non-fatal error processing adapter %s (%s)\n"),
                        printable_name(dev->netif_name).c_str(),
                        printable_name(dev->mac_addr).c_str());
                memory.incomplete_ports++;
            } else if (rc > 0) {
                fprintf(stderr, tr("ERROR: Error processing options for adapter %s (%s)\n"),
                        printable_name(dev->netif_name).c_str(),
                        printable_name(dev->mac_addr).c_str());
                return exit_status_of(rc);
            }
            continue;
        }
        if (probe == -EOPNOTSUPP) {
            report_no_bootrom(dev, alt_dev, &processed);
            continue;
        }
        fprintf(stderr, tr("ERROR: Error processing adapter %s (%s)\n"),
                printable_name(dev->netif_name).c_str(), printable_name(dev->mac_addr).c_str());
        if (probe == -ENOENT)
            repair_or_advise(context, dev, n_params);
        return ENODEV;
    }

    if (processed == 0)
        fputs(tr("\nNo devices processed. You may need to run this utility as root.\n"), stderr);
    if (reset_count != 0) {
        fputs(tr("Firmware version information has been erased for the devices which were reset to "
                 "factory configuration.\nPlease run twupdate now to correct this\n\n"),
              stderr);
        fputs(tr("After running twupdate a cold reboot is required to load the new "
                 "configuration.\n\n"),
              stderr);
    }
    return memory.incomplete_ports != 0 ? EIO : 0;
}

} // namespace

int parse_cmd_line(twboot_context& context, int argc, char** argv, int cim_only) {
    twboot_command_line& cl = context.command_line;
    twboot_arguments& arguments = cl.arguments;
    optind = 0; // full re-initialisation, so the parser can run again
    // The parser's own diagnostic for a bad option comes from the first pass
    // only: the program may end after it (help without a connection), and the
    // full pass would say the same again.
    opterr = cim_only ? 1 : 0;
    int opt;
    while ((opt = getopt_long(argc, argv, short_options, long_options.data(), nullptr)) != -1) {
        switch (opt) {
        case 'a':
            store_text(cl.cim_url, optarg);
            continue;
        case 'u':
            store_text(cl.cim_user, optarg);
            continue;
        case 'p':
            store_text(cl.cim_password, optarg);
            cl.cim_password_set = 1;
            continue;
        case 'V':
            arguments.show_version = 1;
            continue;
        case 'h':
            arguments.show_help = 1;
            continue;
        default:
            break;
        }
        if (cim_only)
            continue;
        switch (opt) {
        case 'i':
            add_adapters(context, optarg);
            break;
        case 'l':
            arguments.show_adapter_list = 1;
            break;
        case 'c':
            arguments.clear = 1;
            break;
        case 'r':
            arguments.repair = 1;
            break;
        case factory_reset_value:
            arguments.factory_reset = 1;
            break;
        case 's':
            arguments.verbose = 0;
            break;
        case 'v':
            arguments.verbose = 2;
            break;
        case 'y':
            arguments.no_prompts = 1;
            break;
        default:
            usage_hint_and_exit(argv[0]);
        }
    }
    return optind;
}

void print_help() {
    printf(tr("\nUsage: twboot [%s adapter] [options] [configurable parameters]\n\n"
              "Available options are:\n"),
           adapter_option);
    for (const cli_option& o : twboot_cli_options)
        printf("  %s%c, %s%s%s\n    %s\n", "-", o.letter, "--", o.name, o.value_help,
               tr(o.param_help));
    printf("\n");
    print_configurable_parameters();
}

void twgpxe_help_printer(twgpxe_log_type, const char* msg) {
    fputs(msg, stdout);
}

int twboot_main(int argc, char** argv) {
    // Every way out of the run closes the partitions it opened on the server
    // (it frees handles only when asked) before the connection ends: the
    // context's end does both.
    twboot_context context;
    twboot_command_line& cl = context.command_line;
    twboot_arguments& arguments = cl.arguments;
    // Reports go to standard output and warnings to standard error; when both
    // reach one pipe or file (2>&1 | tee log) they must keep the order in which
    // they were written, so standard output is not held back in a buffer.
    setvbuf(stdout, nullptr, _IONBF, 0);
    parse_cmd_line(context, argc, argv, 1);
    if (cl.cim_url[0] == '\0' || cl.cim_user[0] == '\0') {
        if (arguments.show_version)
            print_version();
        else
            print_help();
        return 0;
    }
    if (!cl.cim_password_set)
        prompt_for_password(cl.cim_password);
    if (twutils_cim_api_init(context, cim_namespace, cl.cim_url, cl.cim_user, cl.cim_password) < 0)
        return EINVAL;

    arguments = twboot_arguments{};
    arguments.verbose = 1;

    twu_device* devs = nullptr;
    int count = get_devices(context, &devs);
    if (count < 0) {
        printf("%s\n", tr("ERROR: Unable to enumerate device. Check if:\n"
                          "1. Tarnwick CIM client or driver vib are loaded \n"
                          "2. User Name/ Password is correct\n"
                          "3. https and port number is used with server URL"));
        return ENODEV;
    }
    cl.selected.assign(static_cast<size_t>(std::max(count, 1)), nullptr);
    arguments.devices = cl.selected.data();

    int first_param = parse_cmd_line(context, argc, argv, 0);
    char** params = argv + first_param;
    int n_params = argc - first_param;

    if (arguments.verbose > 0)
        print_banner();
    if (arguments.show_version) {
        print_version();
        if (arguments.show_adapter_list)
            print_adapter_list(context);
        if (arguments.show_help)
            print_help();
        return 0;
    }
    if (arguments.show_adapter_list || arguments.show_help) {
        if (arguments.show_adapter_list)
            print_adapter_list(context);
        if (arguments.show_help)
            print_help();
        return 0;
    }

    if (n_params > 0 && arguments.n_invalid_devices > 0) {
        int rc = confirm_identifier_list(arguments);
        if (rc != 0)
            return rc;
    }
    int rc = check_n_devices(context);
    if (rc != 0)
        return rc;
    host_lock lock;
    if (const int locked = take_lock_for_run(cl.cim_url, lock); locked != 0)
        return locked;
    return run_port_loop(context, params, n_params);
}
