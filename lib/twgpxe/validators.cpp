/*
 * Turns the value text of one name=value word into the typed value stored in an option reference,
 * choosing a parser by the option row's type. twgpxe_validate_option saves the reference's data
 * and runs that parser. If the row requires confirmation and no clear is in progress, it then asks
 * the context's confirmation callback. On any nonzero result it puts the saved data back, so the
 * reference holds either the new value or the previous one. String values are heap copies owned by
 * the reference, and the old copy is freed only after the new one is accepted.
 */
#include "twgpxe/validators.h"

#include <cerrno>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "twgpxe/option_lookup.h"
#include "twgpxe/options.h"
#include "twgpxe/twgpxe_log.h"

namespace {

// Lets a unique_ptr release the trimmed copy with free() on every return path, so the parsers
// below need no cleanup of their own.
struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};
using trimmed_text = std::unique_ptr<char, free_deleter>;

// The trimmed copy of a value; null (after the memory message) when it cannot be made.
trimmed_text trim_value(const twgpxe_context* ctxt, const char* value) {
    trimmed_text trimmed(twgpxe_trim(value));
    if (trimmed == nullptr)
        twgpxe_log_if_memory(ctxt);
    return trimmed;
}

// Compares whole words, ignoring case, with strcasecmp against each listed word; an empty list
// matches nothing.
bool matches_any(const char* text, std::span<const char* const> words) {
    for (const char* word : words) {
        if (strcasecmp(text, word) == 0)
            return true;
    }
    return false;
}

// Separates the words with ", ", so a list {"a", "b"} becomes "a, b" and an empty list gives an
// empty string.
std::string joined(std::span<const char* const> words) {
    std::string text;
    for (const char* word : words) {
        if (!text.empty())
            text += ", ";
        text += word;
    }
    return text;
}

// The listing of accepted words after "Expected one of:", one group per list.
void report_bad_word(const twgpxe_context* ctxt, const char* value, const twgpxe_option_ref* ref,
                     bool with_default) {
    std::string text =
        twgpxe_format_text("Error: %s is not a valid for option %s. Expected one of:\n"
                           "       ",
                           value, ref->option->name);
    // The true and false groups are always listed; the default group is added only for a tristate
    // option.
    text += joined(bool_true);
    text += ", or,\n       ";
    text += joined(bool_false);
    if (with_default) {
        text += ", or,\n       ";
        text += joined(tristate_default);
    }
    text += "\n";
    twgpxe_log_if(ctxt, twgpxe_lt_error, text.c_str());
}

// The type's own maximum, used when a row gives no upper limit of its own.
uint64_t natural_maximum(twgpxe_option_type type) {
    switch (type) {
    // An int8 row is bounded as an unsigned byte, 0 to 255, matching the uint8_t it is stored in.
    case twgpxe_type_int8:
        return UINT8_MAX;
    case twgpxe_type_uint16:
        return UINT16_MAX;
    case twgpxe_type_uint32:
        return UINT32_MAX;
    default:
        return UINT64_MAX;
    }
}

// An unsigned decimal number as strtoull reads it, with nothing after the digits.
bool parse_unsigned(const char* text, uint64_t* number) {
    // Skips leading white space and one '+'. A '-' or any other non-digit first character fails,
    // and so does anything after the digits, trailing blanks included.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (*p == '+')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t result = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Refuses a digit that would carry past UINT64_MAX. After 1844674407370955161 the digit 5
        // still fits, giving 18446744073709551615, but 6 fails because (UINT64_MAX - 6) / 10 is
        // 1844674407370955160.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    if (*p != '\0')
        return false;
    *number = result;
    return true;
}

void store_unsigned(twgpxe_option_ref* ref, uint64_t number) {
    // Writes the union member of the row's width; each cast keeps only the low bits of that width.
    switch (ref->option->type) {
    case twgpxe_type_int8:
        ref->data.byte = static_cast<uint8_t>(number);
        break;
    case twgpxe_type_uint16:
        ref->data.u16 = static_cast<uint16_t>(number);
        break;
    case twgpxe_type_uint32:
        ref->data.u32 = static_cast<uint32_t>(number);
        break;
    default:
        ref->data.u64 = number;
        break;
    }
}

// Reads the dotted components of an address: up to four numbers separated by ".",
// an empty component reading as 0, and at most one "." after the fourth.
bool parse_dotted(const char* text, uint64_t parts[4]) {
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        uint64_t number = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            number = number * 10 + static_cast<unsigned>(*p - '0');
            // Saturating keeps the sum from overflowing on a long run of digits, while the later
            // check for components of at most 255 still fails it.
            if (number > 0xFFFFFFFFull)
                number = 0x100000000ull; // saturate: out of range anyway
            ++p;
        }
        // A component with no digits reads as 0, so "1..2.3" gives 1, 0, 2, 3.
        parts[i] = number;
        if (i < 3) {
            if (*p != '.')
                return false;
            ++p;
        }
    }
    if (*p == '.')
        ++p;
    return *p == '\0';
}

bool is_contiguous_mask(uint32_t mask) {
    uint32_t inverted = ~mask;
    // Dropping the trailing ones of the inverse must leave nothing.
    while (inverted & 1u)
        inverted >>= 1;
    return inverted == 0;
}

int confirm(twgpxe_context* ctxt, twgpxe_option_ref* ref) {
    if (ctxt->clearing || !ref->option->confirm_change)
        return 0;
    // A row that requires confirmation with no callback installed ends in an internal error.
    if (ctxt->confirm_fn == nullptr)
        twgpxe_internal_error("no change validator installed");
    // A nonzero answer from the callback accepts the value. Zero becomes 22, which
    // twgpxe_validate_option handles like any other refusal by restoring the previous value.
    return ctxt->confirm_fn(0, ref) != 0 ? 0 : 22;
}

} // namespace

int twgpxe_validate_bool(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref) {
    // The word is matched after trimming, but the error text quotes the value as it was given.
    trimmed_text word = trim_value(ctxt, value);
    if (word == nullptr)
        return 12;
    if (matches_any(word.get(), bool_true)) {
        ref->data.byte = 1;
        return 0;
    }
    if (matches_any(word.get(), bool_false)) {
        ref->data.byte = 0;
        return 0;
    }
    report_bad_word(ctxt, value, ref, false);
    return ERANGE;
}

int twgpxe_validate_tristate(const twgpxe_context* ctxt, const char* value,
                             twgpxe_option_ref* ref) {
    trimmed_text word = trim_value(ctxt, value);
    if (word == nullptr)
        return 12;
    if (matches_any(word.get(), bool_true)) {
        // The true list is tried first, then the false list, then the default list; the first
        // match decides.
        ref->data.i16 = TWGPXE_TRUE;
        return 0;
    }
    if (matches_any(word.get(), bool_false)) {
        ref->data.i16 = TWGPXE_FALSE;
        return 0;
    }
    if (matches_any(word.get(), tristate_default)) {
        ref->data.i16 = TWGPXE_DEFAULT;
        return 0;
    }
    report_bad_word(ctxt, value, ref, true);
    return ERANGE;
}

int twgpxe_validate_value(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref) {
    const twgpxe_option_data* option = ref->option;
    const uint64_t lower = option->min_value;
    // max_value is used only when it is strictly above min_value; otherwise the type's own maximum
    // applies. For a uint16 row with both at 0 the range is 0 to 65535, and with both at 5 it is 5
    // to 65535.
    const uint64_t upper =
        option->max_value > option->min_value ? option->max_value : natural_maximum(option->type);
    uint64_t number = 0;
    // The text is not trimmed here, so trailing blanks make it invalid.
    if (value[0] != '-' && parse_unsigned(value, &number) && number >= lower && number <= upper) {
        store_unsigned(ref, number);
        return 0;
    }
    twgpxe_log_if(ctxt, twgpxe_lt_error,
                  twgpxe_format_text("Error: %s is not a valid for option %s.\n"
                                     "       It must be a number in the range %llu to %llu "
                                     "(inclusive)\n",
                                     value, option->name, static_cast<unsigned long long>(lower),
                                     static_cast<unsigned long long>(upper)));
    return ERANGE;
}

int twgpxe_validate_enum(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref) {
    const twgpxe_option_data* option = ref->option;
    trimmed_text word = trim_value(ctxt, value);
    if (word == nullptr)
        return 12;
    // The symbol list ends at the first entry with a null symbol; a null list matches nothing, and
    // its error lists no choices.
    const twgpxe_enum_data* symbols = option->enum_data;
    for (const twgpxe_enum_data* s = symbols; s != nullptr && s->symbol != nullptr; ++s) {
        if (strcasecmp(word.get(), s->symbol) != 0)
            continue;
        switch (option->type) {
        case twgpxe_type_enum:
            // The symbol's value is narrowed to the type's width: a byte for enum, 16 bits for
            // enum16, and 32 bits for every other type.
            ref->data.byte = static_cast<uint8_t>(s->value);
            break;
        case twgpxe_type_enum16:
            ref->data.u16 = static_cast<uint16_t>(s->value);
            break;
        default:
            ref->data.u32 = s->value;
            break;
        }
        return 0;
    }
    std::string text = twgpxe_format_text(
        "Error: %s is not valid for option %s. Expected one of:\n", value, option->name);
    for (const twgpxe_enum_data* s = symbols; s != nullptr && s->symbol != nullptr; ++s) {
        // Hidden symbols are accepted above but left out of this listing.
        if (!s->hidden)
            text += twgpxe_format_text("       %s\n", s->symbol);
    }
    twgpxe_log_if(ctxt, twgpxe_lt_error, text.c_str());
    return ERANGE;
}

int twgpxe_validate_string(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref) {
    const twgpxe_option_data* option = ref->option;
    const size_t length = std::strlen(value);
    // Both limits are inclusive and apply to the untrimmed byte length.
    if (length >= static_cast<size_t>(option->lower_limit) &&
        length <= static_cast<size_t>(option->upper_limit)) {
        char* copy = strdup(value);
        if (copy == nullptr) {
            twgpxe_log_if_memory(ctxt);
            return 12;
        }
        // Inside twgpxe_validate_option the reference's string has already been set to null, so
        // this free releases nothing there, and the previous string survives in that function's
        // saved copy.
        std::free(ref->data.string);
        ref->data.string = copy;
        return 0;
    }
    const unsigned count = static_cast<unsigned>(length);
    // With no lower limit the message states only the maximum.
    if (option->lower_limit == 0) {
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      twgpxe_format_text("Error: The value for %s must contain no more than %d "
                                         "characters.\n       The value provided contains %u "
                                         "characters.",
                                         option->name, option->upper_limit, count));
    } else {
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      twgpxe_format_text("Error: The value for %s must contain from %d to %d "
                                         "characters.\n       The value provided contains %u "
                                         "characters.",
                                         option->name, option->lower_limit, option->upper_limit,
                                         count));
    }
    return ERANGE;
}

int twgpxe_validate_ipaddr(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref) {
    uint64_t parts[4] = {};
    if (!parse_dotted(value, parts)) {
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      twgpxe_format_text("Error: the IPv4 address %s is mal-formed.\n"
                                         "       The format should be A.B.C.D, where A,B,C,D are "
                                         "numbers in the range\n"
                                         "       0 to 255 (inclusive).\n",
                                         value));
        return ERANGE;
    }
    const bool each_byte = parts[0] <= 255 && parts[1] <= 255 && parts[2] <= 255 && parts[3] <= 255;
    // The row's mask flag, not its type, chooses between the netmask rules and the address rules.
    if (ref->option->mask) {
        if (!each_byte) {
            twgpxe_log_if(ctxt, twgpxe_lt_error,
                          twgpxe_format_text("Error: the IPv4 netmask %s is out of range.\n"
                                             "       Valid addresses are in the range 0.0.0.0 to "
                                             "255.255.255.255 (inclusive).\n",
                                             value));
            return ERANGE;
        }
    } else {
        const bool zero_leads_zero =
            parts[0] != 0 || (parts[1] == 0 && parts[2] == 0 && parts[3] == 0);
        if (!each_byte || parts[0] > 223 || !zero_leads_zero) {
            twgpxe_log_if(ctxt, twgpxe_lt_error,
                          twgpxe_format_text("Error: the IPv4 address %s is out of range.\n"
                                             "       A valid address is either 0.0.0.0 or in the "
                                             "range\n"
                                             "       1.0.0.0 to 223.255.255.255 (inclusive).\n",
                                             value));
            return ERANGE;
        }
    }
    const uint32_t address =
        static_cast<uint32_t>(parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3]);
    if (ref->option->mask && !is_contiguous_mask(address)) {
        twgpxe_log_if(
            ctxt, twgpxe_lt_error,
            twgpxe_format_text("Error: the IPv4 netmask %s is malformed.\n"
                               "       Valid masks have contiguous bits set, for example: "
                               "255.0.0.0,\n"
                               "       255.255.0.0 and 255.255.255.0.\n",
                               value));
        return ERANGE;
    }
    ref->data.ip_address = address;
    return 0;
}

namespace {

int validate_by_type(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref) {
    int rc;
    // All integer types share one parser, as do the three enum widths and both address types; the
    // terminator row and any unknown type end in an internal error.
    switch (ref->option->type) {
    case twgpxe_type_bool:
        rc = twgpxe_validate_bool(ctxt, value, ref);
        break;
    case twgpxe_type_int8:
    case twgpxe_type_uint16:
    case twgpxe_type_uint32:
    case twgpxe_type_uint64:
        rc = twgpxe_validate_value(ctxt, value, ref);
        break;
    case twgpxe_type_enum:
    case twgpxe_type_enum16:
    case twgpxe_type_enum32:
        rc = twgpxe_validate_enum(ctxt, value, ref);
        break;
    case twgpxe_type_string:
        rc = twgpxe_validate_string(ctxt, value, ref);
        break;
    case twgpxe_type_ipv4:
    case twgpxe_type_ipv4mask:
        rc = twgpxe_validate_ipaddr(ctxt, value, ref);
        break;
    case twgpxe_type_tristate:
        rc = twgpxe_validate_tristate(ctxt, value, ref);
        break;
    case twgpxe_type_end:
        twgpxe_internal_error("validation of the terminator row");
    default:
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      twgpxe_format_text("Error: Unknown option type %u\n",
                                         static_cast<unsigned>(ref->option->type)));
        twgpxe_internal_error("unknown option type");
    }
    return rc;
}

} // namespace

int twgpxe_validate_option(twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref) {
    // A missing value, reference or option row is an internal error, not a refused value.
    if (value == nullptr || ref == nullptr || ref->option == nullptr)
        twgpxe_internal_error("validation without a value or an option");
    // A refused value, or a refused confirmation, leaves the previous value in place.
    const twgpxe_option_value before = ref->data;
    const bool is_string = ref->option->type == twgpxe_type_string;
    // Nulls the string before parsing, so twgpxe_validate_string's free of the old string does not
    // release the one kept in `before`, which a refusal must restore.
    if (is_string)
        ref->data.string = nullptr;
    int rc = validate_by_type(ctxt, value, ref);
    if (rc == 0)
        rc = confirm(ctxt, ref);
    if (rc != 0) {
        // On refusal, any string the parser allocated is freed before the saved data is put back.
        if (is_string)
            std::free(ref->data.string);
        ref->data = before;
    } else if (is_string) {
        // On success the replaced string is no longer referenced, so it is released here.
        std::free(before.string);
    }
    return rc;
}
