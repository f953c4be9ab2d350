/*
 * Turns the caller's words into name=value pairs, checks them against the option catalogue, and
 * moves values between each option reference and the configuration images through the row's typed
 * getter or setter. twgpxe_handle_validation walks the input with the cursor in
 * ctxt->current_input and ctxt->current_offset, and sets the validated flag of each row it
 * accepts. twgpxe_handle_update then writes only rows with that flag, sets their written flag, and
 * runs the layout checks. Validation must therefore run before update on the same references. The
 * clear loops read every row, write back the rows outside the clear, and write reset values or
 * defaults for the rows inside it. Reads and writes clear the expcfg block's last status first, so
 * that status describes only that call.
 */
#include "twgpxe/twgpxe_utils.h"

#include <cerrno>
#include <strings.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tlv/tlv_partition.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_checks.h"
#include "twgpxe/dyncfg_layout.h"
#include "twgpxe/dyncfg_resources.h"
#include "twgpxe/gpxe_utils.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/mcfw_port_modes.h"
#include "twgpxe/option_lookup.h"
#include "twgpxe/options.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe_log.h"
#include "twgpxe/validators.h"

// ---------------------------------------------------------------------------
// Tokenizer

namespace {

// The same four characters twgpxe_trim strips; next_token skips them before a token and rtrim
// drops them after a key.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Printed after each syntax error that twgpxe_get_pair reports.
const char* const pair_help =
    "       The required format is: <configuration parameter>=<value>.\n"
    "       Please refer to the help for a list of valid configuration parameters.\n";

// none means the input is used up, or it is a null array with a count of 0; bad_input means a null
// array with words claimed, or a null word.
enum class token_result { token, none, bad_input };

// Next token of the input: "=" alone, or the run of characters up to the next "="
// in the same word, leading whitespace skipped. A token never spans two words.
token_result next_token(twgpxe_context* ctxt, std::string& token) {
    if (ctxt->input == nullptr)
        return ctxt->input_count == 0 ? token_result::none : token_result::bad_input;
    while (ctxt->current_input < ctxt->input_count) {
        const char* word = ctxt->input[ctxt->current_input];
        if (word == nullptr)
            return token_result::bad_input;
        size_t length = std::strlen(word);
        // Clamps the cursor, so an offset beyond this word's length cannot read past its
        // terminator.
        size_t offset = ctxt->current_offset < length ? ctxt->current_offset : length;
        while (offset < length && is_blank(word[offset]))
            ++offset;
        // A word that is blank from the cursor on is finished, so the scan moves to the next word
        // at offset 0. For the words {"mode=", "3"}, the value "3" comes from the second word.
        if (offset == length) {
            ++ctxt->current_input;
            ctxt->current_offset = 0;
            continue;
        }
        // "=" is always a one-character token; any other token runs to the next '=' or to the
        // word's end, so it may hold inner and trailing blanks, such as "mode " in "mode = 3".
        size_t end = offset + 1;
        if (word[offset] != '=') {
            while (end < length && word[end] != '=')
                ++end;
        }
        token.assign(word + offset, end - offset);
        // The next call starts at the '=' that ended this token, or at the word's end, which then
        // moves on to the next word.
        ctxt->current_offset = end;
        return token_result::token;
    }
    return token_result::none;
}

void rtrim(std::string& text) {
    while (!text.empty() && is_blank(text.back()))
        text.pop_back();
}

// Hands a token to the caller as a malloc'ed copy; false when memory runs out.
bool give_out(const std::string& text, char** out) {
    // A null destination means the caller does not want the text, and that counts as success.
    if (out == nullptr)
        return true;
    *out = strdup(text.c_str());
    return *out != nullptr;
}

} // namespace

// Must run before the first twgpxe_get_pair of a pass; otherwise the pass continues where the
// previous one stopped.
void twgpxe_init_input(twgpxe_context* ctxt) {
    ctxt->current_input = 0;
    ctxt->current_offset = 0;
}

// Returns 0 with a pair, -1 at the end of the input, 14 for a missing array or a null word, EINVAL
// for bad syntax and 12 when a copy fails. Both outputs are set to null first, so the caller can
// free them after any return.
int twgpxe_get_pair(twgpxe_context* ctxt, char** keyOut, char** valueOut) {
    if (keyOut != nullptr)
        *keyOut = nullptr;
    if (valueOut != nullptr)
        *valueOut = nullptr;

    std::string key;
    switch (next_token(ctxt, key)) {
    case token_result::none:
        return -1;
    case token_result::bad_input:
        twgpxe_log_if(ctxt, twgpxe_lt_always,
                      "DBG: the input array is either missing or contains NULLs\n");
        return 14;
    case token_result::token:
        break;
    }
    // A word such as "=3" begins with the separator, so the name is missing.
    if (key == "=") {
        twgpxe_log_if(ctxt, twgpxe_lt_error, "Error: Missing configuration parameter.\n");
        twgpxe_log_if(ctxt, twgpxe_lt_error, pair_help);
        return EINVAL;
    }
    // Only the key is trimmed: "mode = 3" yields "mode " before the '='. The value's leading
    // blanks are skipped by next_token, but its trailing blanks stay.
    rtrim(key);

    std::string token;
    // The words {"mode", "3"} fail here, because the token after "mode" is "3" and not "=".
    if (next_token(ctxt, token) != token_result::token || token != "=") {
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      twgpxe_format_text("Error: Missing '%c' after %s.\n", '=', key.c_str()));
        twgpxe_log_if(ctxt, twgpxe_lt_error, pair_help);
        return EINVAL;
    }

    std::string value;
    // Fails only at the end of the input, as for a last word "mode=". Any later token, even one
    // from the next word, is taken as the value.
    if (next_token(ctxt, value) != token_result::token) {
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      twgpxe_format_text("Error: %s has no value.\n", key.c_str()));
        twgpxe_log_if(ctxt, twgpxe_lt_error, pair_help);
        return EINVAL;
    }

    // When the key copy fails, the value is never copied. When the value copy fails, the key
    // already handed out is freed, so neither output holds memory.
    if (!give_out(key, keyOut) || !give_out(value, valueOut)) {
        if (keyOut != nullptr) {
            std::free(*keyOut);
            *keyOut = nullptr;
        }
        // Not the end of the input: the words after this one were never looked at.
        twgpxe_log_if_memory(ctxt);
        return 12;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Moving one value between a reference and the images

namespace {

// The reference's value at the width of the row's type, as the setter receives it.
uint64_t value_for_setter(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    // Widens the value to 64 bits at the width of the row's type. call_setter then casts it to the
    // width of the setter's own kind.
    switch (ref->option->type) {
    case twgpxe_type_bool:
    case twgpxe_type_int8:
    case twgpxe_type_enum:
        return ref->data.byte;
    case twgpxe_type_uint16:
    case twgpxe_type_enum16:
        return ref->data.u16;
    case twgpxe_type_tristate:
        // Sign-extended: TWGPXE_DEFAULT (-1) becomes all ones, and the int16_t cast in call_setter
        // turns it back into -1.
        return static_cast<uint64_t>(static_cast<int64_t>(ref->data.i16));
    case twgpxe_type_enum32:
    case twgpxe_type_uint32:
        return ref->data.u32;
    case twgpxe_type_ipv4:
    case twgpxe_type_ipv4mask:
        // Only the low 32 bits of ip_address reach the setter.
        return static_cast<uint32_t>(ref->data.ip_address);
    case twgpxe_type_uint64:
        return ref->data.u64;
    default:
        break;
    }
    // Strings, the end row and unknown types all end here, so callers must send strings down the
    // text path.
    twgpxe_log_if(ctxt, twgpxe_lt_error,
                  twgpxe_format_text("Error: Cannot write unknown option type %u\n",
                                     static_cast<unsigned>(ref->option->type)));
    twgpxe_internal_error("unknown option type");
}

// Calls the row's setter through its own signature.
int call_setter(twgpxe_context* ctxt, const twgpxe_option_data* option, uint64_t value,
                char* text) {
    // The value is used only by numeric kinds and the text only by text kinds. A null text reaches
    // the setter as an empty string, never as null.
    const twgpxe_setter& setter = option->setter;
    switch (setter.kind) {
    case twgpxe_accessor_kind::u8:
        return setter.fn.u8(ctxt, static_cast<uint8_t>(value));
    case twgpxe_accessor_kind::u16:
        return setter.fn.u16(ctxt, static_cast<uint16_t>(value));
    case twgpxe_accessor_kind::i16:
        return setter.fn.i16(ctxt, static_cast<int16_t>(value));
    case twgpxe_accessor_kind::u32:
        return setter.fn.u32(ctxt, static_cast<uint32_t>(value));
    case twgpxe_accessor_kind::u64:
        return setter.fn.u64(ctxt, value);
    case twgpxe_accessor_kind::text:
        return setter.fn.text(ctxt, text != nullptr ? text : "");
    case twgpxe_accessor_kind::text_mut: {
        // text_mut setters take a writable pointer, so an empty local array stands in for the
        // read-only literal.
        char empty[1] = {'\0'};
        return setter.fn.text_mut(ctxt, text != nullptr ? text : empty);
    }
    case twgpxe_accessor_kind::none:
        break;
    }
    // Reached only for kind none, a catalogue row that cannot be written.
    twgpxe_internal_error("option row without a setter");
}

// Messages for the setter results that the caller cannot explain by itself.
int explain_setter_result(const twgpxe_context* ctxt, const twgpxe_option_data* option, int rc) {
    // Only codes 33, 95 and GPXE_PF_LIMIT_EXCEEDED get a message here. The last is handed back as
    // ERANGE, and every other code passes through unchanged and silent.
    switch (rc) {
    case 33:
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      twgpxe_format_text("Error: Maximum value for %s for TW1000 series is %d\n",
                                         option->name, 64));
        return rc;
    case 95:
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      "Error: vf-count cannot be set when PFIOV is enabled\n");
        return rc;
    case GPXE_PF_LIMIT_EXCEEDED:
        twgpxe_log_if(
            ctxt, twgpxe_lt_error,
            twgpxe_format_text("Error: the PF count per port is too high for the chosen "
                               "port-mode, as it exceeds the limit of %d PFs per adapter\n",
                               GPXE_MAX_PFS_PER_ADAPTER));
        return ERANGE;
    default:
        return rc;
    }
}

// The reference's numeric value, widened; the starting point of a getter call so
// that a getter that writes nothing leaves the value as it was.
uint64_t stored_number(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    // Not valid for string rows, because value_for_setter stops the program for them. read_number
    // is called only for numeric types.
    switch (ref->option->type) {
    case twgpxe_type_uint64:
        return ref->data.u64;
    case twgpxe_type_ipv4:
    case twgpxe_type_ipv4mask:
        return static_cast<uint32_t>(ref->data.ip_address);
    default:
        return value_for_setter(ctxt, ref);
    }
}

void store_number(twgpxe_option_ref* ref, uint64_t value) {
    switch (ref->option->type) {
    case twgpxe_type_bool:
    case twgpxe_type_int8:
    case twgpxe_type_enum:
        ref->data.byte = static_cast<uint8_t>(value);
        break;
    case twgpxe_type_uint16:
    case twgpxe_type_enum16:
        ref->data.u16 = static_cast<uint16_t>(value);
        break;
    case twgpxe_type_tristate:
        ref->data.i16 = static_cast<int16_t>(value);
        break;
    case twgpxe_type_enum32:
    case twgpxe_type_uint32:
        ref->data.u32 = static_cast<uint32_t>(value);
        break;
    case twgpxe_type_ipv4:
    case twgpxe_type_ipv4mask:
        ref->data.ip_address = static_cast<uint32_t>(value);
        break;
    case twgpxe_type_uint64:
        ref->data.u64 = value;
        break;
    default:
        break;
    }
}

// The getter's variable starts at the current value, at the getter kind's own width, so a narrower
// getter truncates it first. The result is stored even when the getter fails. For example, an i16
// getter writing -1 is widened to all ones and stored back as int16_t -1.
int read_number(twgpxe_context* ctxt, twgpxe_option_ref* ref) {
    const twgpxe_getter& getter = ref->option->getter;
    uint64_t value = stored_number(ctxt, ref);
    int rc;
    switch (getter.kind) {
    case twgpxe_accessor_kind::u8: {
        auto v = static_cast<uint8_t>(value);
        rc = getter.fn.u8(ctxt, &v);
        value = v;
        break;
    }
    case twgpxe_accessor_kind::u16: {
        auto v = static_cast<uint16_t>(value);
        rc = getter.fn.u16(ctxt, &v);
        value = v;
        break;
    }
    case twgpxe_accessor_kind::i16: {
        auto v = static_cast<int16_t>(value);
        rc = getter.fn.i16(ctxt, &v);
        value = static_cast<uint64_t>(static_cast<int64_t>(v));
        break;
    }
    case twgpxe_accessor_kind::u32: {
        auto v = static_cast<uint32_t>(value);
        rc = getter.fn.u32(ctxt, &v);
        value = v;
        break;
    }
    case twgpxe_accessor_kind::u64:
        rc = getter.fn.u64(ctxt, &value);
        break;
    default:
        twgpxe_internal_error("numeric option row without a numeric getter");
    }
    store_number(ref, value);
    return rc;
}

// The old string is freed and replaced by a fresh zeroed 256-byte buffer. If that allocation
// fails, data.string stays null and 12 is returned without calling the getter.
int read_string(twgpxe_context* ctxt, twgpxe_option_ref* ref) {
    if (ref->option->getter.kind != twgpxe_accessor_kind::text)
        twgpxe_internal_error("string option row without a text getter");
    std::free(ref->data.string);
    ref->data.string = static_cast<char*>(std::calloc(TWGPXE_STRING_VALUE_SIZE, 1));
    if (ref->data.string == nullptr) {
        twgpxe_log_if_memory(ctxt);
        return 12;
    }
    int rc = ref->option->getter.fn.text(ctxt, ref->data.string);
    // A getter must leave a terminated text; never let a faulty one run past the room.
    ref->data.string[TWGPXE_STRING_VALUE_SIZE - 1] = '\0';
    return rc;
}

// Accepts bool through tristate, string included. It rejects the end row (0) and any value above
// 12.
bool is_known_type(twgpxe_option_type type) {
    return type >= twgpxe_type_bool && type <= twgpxe_type_tristate;
}

// While clear_mask is still 0, before the first clear, no row is in scope. A cs_global row (1) is
// out of scope for a mask of cs_nonglobal (2).
bool in_scope(const twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    return (ref->option->clear_scope & ctxt->clear_mask) != 0;
}

// Uses the location for this device's family, so the same row can be in the dynamic image on one
// family and in expcfg on another.
bool in_dyncfg(twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    twgpxe_option_location location = twgpxe_option_location_for_dev(ctxt, ref);
    return location == twgpxe_location_dyncfg_pf || location == twgpxe_location_dyncfg_adapter;
}

bool has_dyncfg_image(const twgpxe_context* ctxt) {
    return ctxt->dyncfg.buffer != nullptr && ctxt->dyncfg.length > 0;
}

} // namespace

// Returns only the setter's explained result. Unlike twgpxe_read_option, it does not consult the
// block's last status afterwards.
int twgpxe_write_option(twgpxe_context* ctxt, twgpxe_option_ref* ref) {
    _gpxe_set_last_error(&ctxt->expcfg, 0);
    const twgpxe_option_data* option = ref->option;
    int rc;
    if (option->type == twgpxe_type_string) {
        rc = call_setter(ctxt, option, 0, ref->data.string);
    } else {
        rc = call_setter(ctxt, option, value_for_setter(ctxt, ref), nullptr);
    }
    return explain_setter_result(ctxt, option, rc);
}

// The expcfg block's last status outranks the getter's own result. A corrupt block is therefore
// reported even when the getter fell back to a default and returned 0.
int twgpxe_read_option(twgpxe_context* ctxt, twgpxe_option_ref* ref) {
    _gpxe_set_last_error(&ctxt->expcfg, 0);
    twgpxe_option_type type = ref->option->type;
    if (!is_known_type(type)) {
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      twgpxe_format_text("Error: Cannot read unknown option type %u\n",
                                         static_cast<unsigned>(type)));
        twgpxe_internal_error("unknown option type");
    }
    int rc = type == twgpxe_type_string ? read_string(ctxt, ref) : read_number(ctxt, ref);
    // data.string is null with 12 only when the buffer could not be allocated. The getter never
    // ran, so the block status is not looked at.
    if (rc == 12 && type == twgpxe_type_string && ref->data.string == nullptr)
        return rc;
    int last = _gpxe_get_last_error(&ctxt->expcfg);
    return last != 0 ? last : rc;
}

// ---------------------------------------------------------------------------
// Validation and update passes

int twgpxe_handle_validation(twgpxe_context* ctxt) {
    // Parses the whole input from its first word. It stops at the first error, which leaves the
    // rows already marked validated as they are. Reaching the end of the input counts as success.
    twgpxe_init_input(ctxt);
    for (;;) {
        char* key = nullptr;
        char* value = nullptr;
        int rc = twgpxe_get_pair(ctxt, &key, &value);
        if (rc == -1)
            return 0;
        if (rc != 0)
            return rc;

        twgpxe_option_ref* ref = twgpxe_find_option_by_name(ctxt, key);
        if (ref == nullptr) {
            twgpxe_log_if(ctxt, twgpxe_lt_error,
                          twgpxe_format_text("Error: Option \"%s\" is unknown.\n"
                                             "       Please refer to the help for a list of valid "
                                             "configuration options.\n",
                                             key));
            // An unknown name fails the whole pass with 22.
            rc = 22;
        } else {
            rc = twgpxe_validate_option(ctxt, value, ref);
            if (rc == 0)
                ref->validated = 1;
        }
        // Both texts are freed on every iteration, before any error return below.
        std::free(key);
        std::free(value);
        if (rc != 0)
            return rc;
    }
}

namespace {

// Settings that decide the layout the others are written into, in the order that
// lets one command line change the port mode and the per-port layout together.
constexpr std::array<uint16_t, 5> priority_tags = {
    TWGPXE_TAG_PORT_MODE, TWGPXE_TAG_PF_COUNT,    TWGPXE_TAG_VF_COUNT,
    TWGPXE_TAG_PF_VLANS,  TWGPXE_TAG_SWITCH_MODE,
};

// A null reference, for a tag this catalogue lacks, is skipped. written is set before the write,
// even if the write fails, so a priority row is not written a second time by the table loop.
int write_validated(twgpxe_context* ctxt, twgpxe_option_ref* ref) {
    if (ref == nullptr || !ref->validated || ref->written)
        return 0;
    ref->written = 1;
    return twgpxe_write_option(ctxt, ref);
}

// Priority tags go first, in their listed order, and then every other validated row in table
// order.
int write_validated_options(twgpxe_context* ctxt) {
    for (uint16_t tag : priority_tags) {
        if (int rc = write_validated(ctxt, twgpxe_find_option(ctxt, tag)); rc != 0)
            return rc;
    }
    for (twgpxe_option_ref* ref = ctxt->options; ref->option->type != twgpxe_type_end; ++ref) {
        if (int rc = write_validated(ctxt, ref); rc != 0)
            return rc;
    }
    return 0;
}

// The check follows where this family keeps the MSI-X limit: check_resources on the dynamic image,
// birch_check_resources for expcfg, and no check when the setting does not exist.
int check_interrupt_budget(twgpxe_context* ctxt) {
    switch (twgpxe_find_option_location(ctxt, TWGPXE_TAG_MSIX_LIMIT)) {
    case twgpxe_location_dyncfg_pf:
    case twgpxe_location_dyncfg_adapter:
        return check_resources(ctxt->log, ctxt->dyncfg.buffer,
                               static_cast<size_t>(ctxt->dyncfg.length));
    case twgpxe_location_expcfg:
        return birch_check_resources(ctxt);
    default:
        return 0;
    }
}

// The port of this context in the current layout; 255 when the port mode leaves it out.
int port_is_enabled(twgpxe_context* ctxt, bool* enabled) {
    // enabled is false whenever inference fails, but the caller still receives the failure code.
    uint8_t port = DYNCFG_NO_PORT;
    int rc = infer_port_number(ctxt, &port);
    *enabled = rc == 0 && port != DYNCFG_NO_PORT;
    return rc;
}

int check_switch_mode_after_update(twgpxe_context* ctxt, uint32_t mode_before) {
    twgpxe_option_ref* ref = twgpxe_find_option(ctxt, TWGPXE_TAG_SWITCH_MODE);
    // Uses the switch mode the user asked for in this run; otherwise it uses the mode read before
    // the writes.
    uint32_t mode = ref != nullptr && ref->validated ? ref->data.u32 : mode_before;
    int rc = check_switch_mode(ctxt, mode);
    if (rc != 0) {
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      "\nERROR: The wrong switch-mode is set for this configuration.\n"
                      "       Either set switch-mode to an appropriate value or clear the \n"
                      "       configuration and reconfigure.\n");
    }
    return rc;
}

int fit_descriptor_caches(twgpxe_context* ctxt) {
    // A failure in set_smc_config is returned without the cache message, which is printed only
    // when check_smc_config rejects the sizes.
    if (int rc = set_smc_config(ctxt); rc != 0)
        return rc;
    int rc = check_smc_config(ctxt);
    if (rc != 0) {
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      "ERROR: The requested descriptor cache sizes are not possible in the "
                      "current\n       configuration.\n");
    }
    return rc;
}

} // namespace

int twgpxe_handle_update(twgpxe_context* ctxt) {
    const bool has_pf_count = gpxe_pf_count_supported(ctxt) != 0;
    const bool has_switch_mode = gpxe_switch_mode_supported(ctxt) != 0;
    bool enabled = true;

    // The port is asked about again after make_explicit_pfs and after the writes. A port left out
    // at either of the first two answers ends the update with 0 and writes nothing.
    if (has_pf_count) {
        // A port that the port mode leaves out is not touched at all.
        if (int rc = port_is_enabled(ctxt, &enabled); rc != 0)
            return rc;
        if (!enabled)
            return 0;
        if (int rc = make_explicit_pfs(ctxt); rc != 0)
            return rc;
        if (int rc = port_is_enabled(ctxt, &enabled); rc != 0)
            return rc;
        if (!enabled)
            return 0;
    }

    // The stored boot image is read before any write, so the sync flag is raised only when a
    // validated value differs from what was stored.
    uint8_t boot_image = 0;
    if (int rc = gpxe_boot_image_get(ctxt, &boot_image); rc != 0)
        return rc;
    twgpxe_option_ref* boot_ref = twgpxe_find_option(ctxt, TWGPXE_TAG_BOOT_IMAGE);
    if (boot_ref != nullptr && boot_ref->validated && boot_ref->data.byte != boot_image)
        ctxt->boot_image_sync_needed = 1;

    // Read before the writes, as the fallback mode for check_switch_mode_after_update.
    uint32_t switch_mode = 0;
    if (has_switch_mode) {
        if (int rc = gpxe_switch_mode_get(ctxt, &switch_mode); rc != 0)
            return rc;
    }

    if (int rc = write_validated_options(ctxt); rc != 0)
        return rc;

    if (has_dyncfg_image(ctxt)) {
        if (int rc = twgpxe_zero_dyncfg_preset(ctxt); rc != 0)
            return rc;
    }
    if (int rc = check_interrupt_budget(ctxt); rc != 0)
        return rc;

    // Without PF count support, enabled stays true. A port left out after the writes skips only
    // the switch-mode and firmware checks; the cache fit and bypass privilege still run.
    if (has_pf_count) {
        if (int rc = port_is_enabled(ctxt, &enabled); rc != 0)
            return rc;
    }
    if (enabled && has_switch_mode) {
        if (int rc = check_switch_mode_after_update(ctxt, switch_mode); rc != 0)
            return rc;
        if (gpxe_firmware_variant_supported(ctxt)) {
            if (int rc = check_firmware_variant(ctxt); rc != 0)
                return rc;
        }
    }
    if (gpxe_vi_count_supported(ctxt)) {
        if (int rc = fit_descriptor_caches(ctxt); rc != 0)
            return rc;
    }
    // The update's result on success is whatever twgpxe_set_bypass_privilege returns.
    return twgpxe_set_bypass_privilege(ctxt);
}

// ---------------------------------------------------------------------------
// Table-wide loops behind the clear

int twgpxe_read_all_options(twgpxe_context* ctxt) {
    // Every other non-zero status, such as an absent tag, is ignored, so the loop can return 0
    // even when some rows failed.
    for (twgpxe_option_ref* ref = ctxt->options; ref->option->type != twgpxe_type_end; ++ref) {
        int rc = twgpxe_read_option(ctxt, ref);
        // An absent tag (3) or a setting the family lacks is normal while reading;
        // a block without an end tag or an allocation failure is not.
        if (rc == 2 || rc == 12)
            return rc;
    }
    return 0;
}

// Writes back the value each reference now holds for rows the clear leaves alone, skipping every
// row kept in the dynamic image.
int twgpxe_write_persistent_options(twgpxe_context* ctxt) {
    for (twgpxe_option_ref* ref = ctxt->options; ref->option->type != twgpxe_type_end; ++ref) {
        if (in_scope(ctxt, ref) || in_dyncfg(ctxt, ref))
            continue;
        if (int rc = twgpxe_write_option(ctxt, ref); rc != 0)
            return rc;
    }
    return 0;
}

// In-scope rows with a valid reset value get reset_value straight from the catalogue, at the
// setter's width. The references themselves are not changed.
int twgpxe_write_reset_values(twgpxe_context* ctxt) {
    for (twgpxe_option_ref* ref = ctxt->options; ref->option->type != twgpxe_type_end; ++ref) {
        const twgpxe_option_data* option = ref->option;
        if (!option->reset_value_valid || !in_scope(ctxt, ref))
            continue;
        _gpxe_set_last_error(&ctxt->expcfg, 0);
        int rc = explain_setter_result(ctxt, option,
                                       call_setter(ctxt, option, option->reset_value, nullptr));
        if (rc != 0)
            return rc;
    }
    return twgpxe_set_bypass_privilege(ctxt);
}

namespace {

// Room for an empty dynamic configuration, from which the defaults are read.
constexpr unsigned scratch_dyncfg_size = 100;

bool resets_dyncfg(twgpxe_context* ctxt, const twgpxe_option_ref* ref) {
    return in_scope(ctxt, ref) && in_dyncfg(ctxt, ref);
}

int read_dyncfg_defaults(twgpxe_context* ctxt) {
    // An empty dynamic configuration of 100 bytes, aligned for 32-bit access. Getters run against
    // it return the defaults without touching the adapter's real image.
    alignas(uint32_t) uint8_t scratch[scratch_dyncfg_size];
    // A TLV failure is turned into the setters' status codes by dyncfg::setter_code.
    if (const tlv_status rc = tlv_init_dynamic_config_buf(scratch, sizeof scratch); rc != TLV_OK)
        return dyncfg::setter_code(rc);
    const twgpxe_buffer real = ctxt->dyncfg;
    // The scratch buffer's last_status starts at 0. The real buffer, with its status, is saved in
    // real.
    ctxt->dyncfg = twgpxe_buffer{scratch, static_cast<int>(sizeof scratch)};
    int rc = 0;
    for (twgpxe_option_ref* ref = ctxt->options; ref->option->type != twgpxe_type_end; ++ref) {
        if (!resets_dyncfg(ctxt, ref))
            continue;
        rc = twgpxe_read_option(ctxt, ref);
        if (rc != 0)
            break;
    }
    // Restored on success and on failure alike. The loop uses break rather than return, so the
    // context never keeps a pointer to this stack buffer.
    ctxt->dyncfg = real;
    return rc;
}

// Writes the defaults that read_dyncfg_defaults left in the references into the real dynamic
// image.
int write_dyncfg_defaults(twgpxe_context* ctxt) {
    for (twgpxe_option_ref* ref = ctxt->options; ref->option->type != twgpxe_type_end; ++ref) {
        if (!resets_dyncfg(ctxt, ref))
            continue;
        if (int rc = twgpxe_write_option(ctxt, ref); rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

int twgpxe_reset_dyncfg_options(twgpxe_context* ctxt) {
    // Without a dynamic image there is nothing to reset, and nothing to write into.
    if (!has_dyncfg_image(ctxt))
        return 0;
    // The defaults are read before make_explicit_pfs runs, so they come from the empty scratch
    // configuration.
    if (int rc = read_dyncfg_defaults(ctxt); rc != 0)
        return rc;

    int rc = 0;
    bool enabled = true;
    if (gpxe_pf_count_supported(ctxt)) {
        (void)make_explicit_pfs(ctxt);
        rc = port_is_enabled(ctxt, &enabled);
        // A port left out of the layout returns 0, with the defaults read into the references but
        // not written.
        if (rc == 0 && !enabled)
            return 0;
    }
    // Defaults that do not fit the adapter (33, 34, 95) have already been reported by
    // the write step; the failure is handed back rather than stopping the program.
    if (rc == 0)
        rc = write_dyncfg_defaults(ctxt);
    // Preset zeroing runs even after a failed write or port inference, but its own status is
    // returned only when nothing failed earlier.
    if (int preset = twgpxe_zero_dyncfg_preset(ctxt); rc == 0)
        rc = preset;
    return rc;
}

// Runs check_firmware_variant for each port of the stored port mode and stops at the first
// failure. The status of the port-mode read is ignored, so TW_PORT_MODE_DEFAULT remains when
// nothing is stored. A port count of 0 returns 5.
int run_global_checks(twgpxe_context* ctxt) {
    if (!gpxe_switch_mode_supported(ctxt))
        return 0;
    uint32_t stored_mode = TW_PORT_MODE_DEFAULT;
    gpxe_dyncfg_get_port_mode(ctxt, &stored_mode, TW_PORT_MODE_DEFAULT);
    unsigned ports = get_port_count(tw_get_device_family(ctxt->device_info.pci_device_id),
                                    stored_mode, ctxt->device_info.subtype);
    if (ports == 0)
        return 5;

    const unsigned own_index = ctxt->device_info.port_index;
    int rc = 0;
    for (unsigned index = 0; index < ports && rc == 0; ++index) {
        ctxt->device_info.port_index = index;
        rc = check_firmware_variant(ctxt);
    }
    // Restored even after a failure, so later calls on this context act on its own port again.
    ctxt->device_info.port_index = own_index;
    return rc;
}
