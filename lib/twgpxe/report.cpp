/*
 * Prints the configuration report by walking the option rows as a tree. twgpxe_report_option
 * follows each row's sibling tag along a level and its child tag one level deeper, and prints a
 * row only where the port's device has a location for it. Each printed line is an indent of two
 * spaces per level, then a label padded so the value starts at column 40, then a value formatted
 * by the row's type through twgpxe_print_option. twgpxe_generate_report first checks that the port
 * is enabled when the adapter supports a PF count. It then lists from the first row and adds the
 * cold-reboot alert when any input key names a setting in cold_reboot_keys.
 */
#include "twgpxe/report.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "twgpxe/dyncfg_layout.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/option_lookup.h"
#include "twgpxe/twgpxe_log.h"
#include "twgpxe/twgpxe_utils.h"

namespace {

// Text of a string value per report line; continuation lines start under the values.
constexpr size_t wrap_width = TWGPXE_REPORT_LABEL_WIDTH - 1;

// All report output goes through this at the normal message class; callers supply their own
// newlines.
void print(const twgpxe_context* ctxt, const char* text) {
    twgpxe_log_if(ctxt, twgpxe_lt_normal, text);
}

void print(const twgpxe_context* ctxt, const std::string& text) {
    print(ctxt, text.c_str());
}

// Two spaces per level. A width reaching the label column would leave no room for a label, so
// level 20 or deeper stops with an internal error.
void twgpxe_prefix(const twgpxe_context* ctxt, int level) {
    const int width = 2 * level;
    if (width >= TWGPXE_REPORT_LABEL_WIDTH)
        twgpxe_internal_error("report nested too deeply");
    print(ctxt, std::string(static_cast<size_t>(width), ' '));
}

// Appends the unit after a space, plural unless the value is 1, and ends the line. For example the
// unit "second" with value 0 gives " seconds". A row with no unit just ends the line.
void twgpxe_valunits(const twgpxe_context* ctxt, const twgpxe_option_data* option, uint64_t value) {
    if (option->value_units[0] == '\0') {
        print(ctxt, "\n");
        return;
    }
    print(ctxt, twgpxe_format_text(" %s%s\n", option->value_units, value == 1 ? "" : "s"));
}

// Without a true-state description the label is already printed and the value is Enabled or
// Disabled. Otherwise twgpxe_print_col0 skipped the label and this line is the true description
// or, for zero, the row's ordinary description.
void twgpxe_print_bool(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    const twgpxe_option_data* option = ref->option;
    if (option->bool_true_description[0] == '\0') {
        print(ctxt, ref->data.byte ? "Enabled\n" : "Disabled\n");
        return;
    }
    print(ctxt, twgpxe_format_text("%s\n", ref->data.byte ? option->bool_true_description
                                                          : option->description));
}

void twgpxe_print_number(const twgpxe_context* ctxt, const twgpxe_option_ref* ref, uint64_t value) {
    print(ctxt, twgpxe_format_text("%llu", static_cast<unsigned long long>(value)));
    twgpxe_valunits(ctxt, ref->option, value);
}

void twgpxe_print_byte(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    twgpxe_print_number(ctxt, ref, ref->data.byte);
}

void twgpxe_print_u16(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    twgpxe_print_number(ctxt, ref, ref->data.u16);
}

void twgpxe_print_u32(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    twgpxe_print_number(ctxt, ref, ref->data.u32);
}

void twgpxe_print_u64(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    twgpxe_print_number(ctxt, ref, ref->data.u64);
}

// Reads the member whose width matches the enum type; twgpxe_type_enum32, like any other type,
// takes the 32-bit member.
void twgpxe_print_enum(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    const twgpxe_option_data* option = ref->option;
    uint32_t value;
    switch (option->type) {
    case twgpxe_type_enum:
        value = ref->data.byte;
        break;
    case twgpxe_type_enum16:
        value = ref->data.u16;
        break;
    default:
        value = ref->data.u32;
        break;
    }
    // A row without a symbol table prints a placeholder at the error class in place of the value.
    if (option->enum_data == nullptr) {
        twgpxe_log_if(ctxt, twgpxe_lt_error, "<enumeration?>\n");
        return;
    }
    for (const twgpxe_enum_data* s = option->enum_data; s->symbol != nullptr; ++s) {
        // An empty symbol describes every value of its table.
        if (s->value == value || s->symbol[0] == '\0') {
            print(ctxt, twgpxe_format_text("%s\n", s->description));
            return;
        }
    }
    // No row matched before the null terminator, so the raw number is shown.
    print(ctxt, twgpxe_format_text("%u (unexpected value)\n", value));
}

// A null string prints nothing, not even the newline, so the label is left without an ending.
void twgpxe_print_string(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    const char* text = ref->data.string;
    if (text == nullptr)
        return;
    size_t remaining = std::strlen(text);
    // Passwords show as one star per character, but never fewer than a positive lower_limit. For
    // example a 3-character password with lower_limit 8 shows 8 stars.
    if (ref->option->password) {
        size_t stars = remaining;
        if (ref->option->lower_limit > 0 && stars < static_cast<size_t>(ref->option->lower_limit))
            stars = static_cast<size_t>(ref->option->lower_limit);
        print(ctxt, std::string(stars, '*') + "\n");
        return;
    }
    const std::string indent(TWGPXE_REPORT_LABEL_WIDTH, ' ');
    // Wraps at 39 characters per line, with each continuation indented 40 spaces to the value
    // column. For example 100 characters print as 39, then 39, then 22. A text of exactly 39
    // characters stays on one line.
    while (remaining >= TWGPXE_REPORT_LABEL_WIDTH) {
        print(ctxt, std::string(text, wrap_width) + "\n" + indent);
        text += wrap_width;
        remaining -= wrap_width;
    }
    print(ctxt, std::string(text, remaining) + "\n");
}

// The first octet is held in the top byte; for example 0xC0A80001 prints 192.168.0.1.
void twgpxe_print_ipaddr(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    const auto address = static_cast<uint32_t>(ref->data.ip_address);
    print(ctxt, twgpxe_format_text("%u.%u.%u.%u\n", address >> 24, (address >> 16) & 0xFFu,
                                   (address >> 8) & 0xFFu, address & 0xFFu));
}

// Only TWGPXE_DEFAULT and TWGPXE_FALSE have their own words; every other value reads as Enabled.
void twgpxe_print_tristate(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    switch (ref->data.i16) {
    case TWGPXE_DEFAULT:
        print(ctxt, "Default\n");
        break;
    case TWGPXE_FALSE:
        print(ctxt, "Disabled\n");
        break;
    default:
        print(ctxt, "Enabled\n");
        break;
    }
}

// Dispatches on the row's type. A type with no printer here logs an error and then stops with an
// internal error.
void twgpxe_print_option(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    switch (ref->option->type) {
    case twgpxe_type_bool:
        twgpxe_print_bool(ctxt, ref);
        return;
    case twgpxe_type_int8:
        twgpxe_print_byte(ctxt, ref);
        return;
    case twgpxe_type_uint16:
        twgpxe_print_u16(ctxt, ref);
        return;
    case twgpxe_type_uint32:
        twgpxe_print_u32(ctxt, ref);
        return;
    case twgpxe_type_uint64:
        twgpxe_print_u64(ctxt, ref);
        return;
    case twgpxe_type_enum:
    case twgpxe_type_enum16:
    case twgpxe_type_enum32:
        twgpxe_print_enum(ctxt, ref);
        return;
    case twgpxe_type_string:
        twgpxe_print_string(ctxt, ref);
        return;
    case twgpxe_type_ipv4:
        twgpxe_print_ipaddr(ctxt, ref);
        return;
    case twgpxe_type_tristate:
        twgpxe_print_tristate(ctxt, ref);
        return;
    default:
        break;
    }
    twgpxe_log_if(ctxt, twgpxe_lt_error,
                  twgpxe_format_text("Error: Cannot read unknown option type %u\n",
                                     static_cast<unsigned>(ref->option->type)));
    twgpxe_internal_error("report of an unknown option type");
}

// Children are followed only for a row with a child tag; a row without a condition always shows
// them.
bool shows_children(const twgpxe_option_ref* ref, bool exists) {
    const twgpxe_option_data* option = ref->option;
    if (option->child_tag == TWGPXE_NO_TAG)
        return false;
    // The condition only decides for a row that is printed; the children of a row
    // the family lacks are listed on their own merits.
    if (option->show_children_condition != nullptr &&
        option->show_children_condition(twgpxe_visibility_byte(ref)) == 0)
        return !exists;
    return true;
}

// Keys whose change only takes effect after the adapter has been powered off.
constexpr std::array<const char*, 8> cold_reboot_keys = {
    "pf-count",     "vf-count",         "port-mode",        "switch-mode",
    "mac-spoofing", "insecure-filters", "firmware-variant", "permit-fw-downgrade",
};

// Restarts the input so that every key/value pair is read from the beginning, and frees each
// returned key. The walk goes on past a match until twgpxe_get_pair returns non-zero, so every key
// is consumed and freed.
bool twgpxe_is_reboot_required(twgpxe_context* ctxt) {
    twgpxe_init_input(ctxt);
    bool required = false;
    char* key = nullptr;
    while (twgpxe_get_pair(ctxt, &key, nullptr) == 0) {
        if (twgpxe_needs_cold_reboot(key))
            required = true;
        std::free(key);
        key = nullptr;
    }
    return required;
}

void twgpxe_print_reboot_message(const twgpxe_context* ctxt) {
    twgpxe_log_if(ctxt, twgpxe_lt_warning,
                  "\nAlert: A cold reboot is required as a result of this configuration change!\n");
}

} // namespace

// The comparison ignores case, so "PF-Count" matches "pf-count".
int twgpxe_needs_cold_reboot(const char* name) {
    for (const char* candidate : cold_reboot_keys) {
        if (strcasecmp(name, candidate) == 0)
            return 1;
    }
    return 0;
}

// Pads the label to width with %-*s; a longer label is not cut and pushes the value right. A bool
// with a true-state description gets no label, because its value line carries the description.
void twgpxe_print_col0(const twgpxe_context* ctxt, const twgpxe_option_data* option, int width) {
    if (option->type == twgpxe_type_bool && option->bool_true_description[0] != '\0')
        return;
    print(ctxt, twgpxe_format_text("%-*s", width, option->description));
}

// Walks one level's chain of rows by sibling tags, ending at a row with no sibling tag or at the
// terminator. The label width shrinks by two per level so that prefix plus label stays at 40
// columns. For example level 1 gets a 2-space prefix and a 38-column label.
int twgpxe_report_option(twgpxe_context* ctxt, twgpxe_option_ref* ref, int level) {
    if (2 * level >= TWGPXE_REPORT_LABEL_WIDTH)
        twgpxe_internal_error("report nested too deeply");
    const int width = TWGPXE_REPORT_LABEL_WIDTH - 2 * level;
    while (ref->option->type != twgpxe_type_end) {
        const twgpxe_option_data* option = ref->option;
        // A row the port's device has no location for is not printed, but shows_children still
        // decides about its children.
        const bool exists =
            twgpxe_option_location_for_dev(ctxt, ref) != twgpxe_location_nonexistent;
        if (exists) {
            twgpxe_prefix(ctxt, level);
            twgpxe_print_col0(ctxt, option, width);
            twgpxe_print_option(ctxt, ref);
        }
        if (shows_children(ref, exists)) {
            twgpxe_option_ref* child = twgpxe_find_option(ctxt, option->child_tag);
            // A missing child is logged and skipped, and the listing goes on with the siblings.
            if (child == nullptr) {
                twgpxe_log_if(ctxt, twgpxe_lt_error,
                              twgpxe_format_text("Child tag %x not found", option->child_tag));
            } else if (twgpxe_report_option(ctxt, child, level + 1) != 0) {
                return 1;
            }
        }
        if (option->sibling_tag == TWGPXE_NO_TAG)
            return 0;
        twgpxe_option_ref* sibling = twgpxe_find_option(ctxt, option->sibling_tag);
        if (sibling == nullptr) {
            twgpxe_log_if(ctxt, twgpxe_lt_error,
                          twgpxe_format_text("Sibling tag %x not found", option->sibling_tag));
            // A broken sibling link ends the whole listing with 3.
            return 3;
        }
        ref = sibling;
    }
    return 0;
}

int twgpxe_generate_report(twgpxe_context* ctxt) {
    // When the adapter supports a PF count, the port number is inferred first. A failure is
    // returned as it is, and a port outside the current configuration gets a one-line note instead
    // of a report.
    if (gpxe_pf_count_supported(ctxt)) {
        uint8_t port = DYNCFG_NO_PORT;
        if (int rc = infer_port_number(ctxt, &port); rc != 0)
            return rc;
        if (port == DYNCFG_NO_PORT) {
            print(ctxt, "  This port is not enabled in the current configuration.\n");
            return 0;
        }
    }
    // The catalogue's first row heads the top chain at level 1.
    if (int rc = twgpxe_report_option(ctxt, &ctxt->options[0], 1); rc != 0)
        return rc;
    // The alert follows only a listing that returned 0.
    if (twgpxe_is_reboot_required(ctxt))
        twgpxe_print_reboot_message(ctxt);
    return 0;
}

// Narrows the current value to its low byte. For example a 16-bit 0x0102 yields 0x02, a string
// yields its first character or 0 when null, and bool, int8 and plain enum rows yield their byte
// member.
uint8_t twgpxe_visibility_byte(const twgpxe_option_ref* ref) {
    switch (ref->option->type) {
    case twgpxe_type_uint16:
    case twgpxe_type_enum16:
        return static_cast<uint8_t>(ref->data.u16);
    case twgpxe_type_tristate:
        return static_cast<uint8_t>(ref->data.i16);
    case twgpxe_type_enum32:
    case twgpxe_type_uint32:
        return static_cast<uint8_t>(ref->data.u32);
    case twgpxe_type_uint64:
        return static_cast<uint8_t>(ref->data.u64);
    case twgpxe_type_ipv4:
    case twgpxe_type_ipv4mask:
        return static_cast<uint8_t>(ref->data.ip_address);
    case twgpxe_type_string:
        return ref->data.string != nullptr ? static_cast<uint8_t>(ref->data.string[0]) : 0;
    default:
        return ref->data.byte;
    }
}
