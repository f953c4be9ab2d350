// Types of the configuration engine: the message classes and hooks, the option
// model (types, locations, clear scopes, symbol rows, accessor function types) and
// the engine context. Every engine unit builds on these; they declare no operation.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Messages

// Bit set of message classes. A printer is called for a message when the
// installed level shares a bit with the message's class, or the level is -1.
enum twgpxe_log_type : int {
    twgpxe_lt_silent = 0,
    twgpxe_lt_error = 1,
    twgpxe_lt_warning = 2,
    twgpxe_lt_normal = 4,
    twgpxe_lt_verbose = 8,
    twgpxe_lt_always = -1,
};

struct twgpxe_context;
struct twgpxe_option_ref;

// Prints one message as it is; the texts carry their own line ends.
using twgpxe_printer = void (*)(twgpxe_log_type type, const char* text);
// Asked before a change of an option marked confirm_change is accepted:
// non-zero accepts, 0 refuses.
using twgpxe_validator = int (*)(int updating, twgpxe_option_ref* ref);

// Where the engine's messages go: the printer, and the classes it is given.
struct twgpxe_log_sink {
    twgpxe_printer print;
    int level; // twgpxe_log_type bits, or twgpxe_lt_always
};

// ---------------------------------------------------------------------------
// Option model

enum twgpxe_option_type : int {
    twgpxe_type_end = 0,
    twgpxe_type_bool = 1,
    twgpxe_type_int8 = 2,
    twgpxe_type_uint16 = 3,
    twgpxe_type_uint64 = 4,
    twgpxe_type_enum = 5,
    twgpxe_type_enum16 = 6,
    twgpxe_type_enum32 = 7,
    twgpxe_type_string = 8,
    twgpxe_type_ipv4 = 9,
    twgpxe_type_ipv4mask = 10,
    twgpxe_type_uint32 = 11,
    twgpxe_type_tristate = 12,
};

// Where a setting lives, per controller family.
enum twgpxe_option_location : int {
    twgpxe_location_nonexistent = -1,
    twgpxe_location_expcfg = 0,
    twgpxe_location_dyncfg_pf = 1,
    twgpxe_location_dyncfg_adapter = 2,
};

// Which clears reset a setting; used as a bit mask.
enum twgpxe_clear_scope : int {
    twgpxe_cs_global = 1,
    twgpxe_cs_nonglobal = 2,
    twgpxe_cs_all = 3,
};

// Values of a tristate setting.
enum twgpxe_tristate_value : int {
    TWGPXE_TRUE = 1,
    TWGPXE_FALSE = 0,
    TWGPXE_DEFAULT = -1,
};

// Number of controller families a row carries a location for
// (ALDER, BIRCH, CEDAR, DAMSON, DAMSON2, indexed by tw_device_family).
inline constexpr int TWGPXE_FAMILY_COUNT = 5;

// The "no link" value of sibling_tag and child_tag.
inline constexpr uint16_t TWGPXE_NO_TAG = 0x00FF;

// Length of the boot-ROM configuration block the engine works on.
inline constexpr int TWGPXE_EXPCFG_SIZE = 4096;

// Room a string getter may fill, terminator included.
inline constexpr size_t TWGPXE_STRING_VALUE_SIZE = 256;

// One symbol of an enumerated setting. Tables end with a row whose symbol is null.
struct twgpxe_enum_data {
    uint32_t value;          // for twgpxe_type_enum only the low 8 bits are stored
    const char* symbol;      // the word the user types (case ignored)
    const char* description; // what the report prints for the value
    uint8_t hidden;          // accepted, but not offered in error messages
};

// Accessor function types. Getters and setters take the context first and return
// 0 or an errno-style status. Each accessor has the value type its setting needs;
// the holders below remember which one so that the engine calls it through its
// own signature, never through a cast.
using twgpxe_get_u8 = int (*)(twgpxe_context*, uint8_t*);
using twgpxe_get_u16 = int (*)(twgpxe_context*, uint16_t*);
using twgpxe_get_i16 = int (*)(twgpxe_context*, int16_t*);
using twgpxe_get_u32 = int (*)(twgpxe_context*, uint32_t*);
using twgpxe_get_u64 = int (*)(twgpxe_context*, uint64_t*);
using twgpxe_get_text = int (*)(twgpxe_context*, char*); // fills 256 bytes

using twgpxe_set_u8 = int (*)(twgpxe_context*, uint8_t);
using twgpxe_set_u16 = int (*)(twgpxe_context*, uint16_t);
using twgpxe_set_i16 = int (*)(twgpxe_context*, int16_t);
using twgpxe_set_u32 = int (*)(twgpxe_context*, uint32_t);
using twgpxe_set_u64 = int (*)(twgpxe_context*, uint64_t);
using twgpxe_set_text = int (*)(twgpxe_context*, const char*);
using twgpxe_set_text_mut = int (*)(twgpxe_context*, char*);

enum class twgpxe_accessor_kind : uint8_t { none, u8, u16, i16, u32, u64, text, text_mut };

struct twgpxe_getter {
    twgpxe_accessor_kind kind = twgpxe_accessor_kind::none;
    union fn_t {
        twgpxe_get_u8 u8;
        twgpxe_get_u16 u16;
        twgpxe_get_i16 i16;
        twgpxe_get_u32 u32;
        twgpxe_get_u64 u64;
        twgpxe_get_text text;
    } fn{};

    constexpr twgpxe_getter() = default;
    constexpr twgpxe_getter(twgpxe_get_u8 f) : kind(twgpxe_accessor_kind::u8), fn{.u8 = f} {}
    constexpr twgpxe_getter(twgpxe_get_u16 f) : kind(twgpxe_accessor_kind::u16), fn{.u16 = f} {}
    constexpr twgpxe_getter(twgpxe_get_i16 f) : kind(twgpxe_accessor_kind::i16), fn{.i16 = f} {}
    constexpr twgpxe_getter(twgpxe_get_u32 f) : kind(twgpxe_accessor_kind::u32), fn{.u32 = f} {}
    constexpr twgpxe_getter(twgpxe_get_u64 f) : kind(twgpxe_accessor_kind::u64), fn{.u64 = f} {}
    constexpr twgpxe_getter(twgpxe_get_text f) : kind(twgpxe_accessor_kind::text), fn{.text = f} {}
};

struct twgpxe_setter {
    twgpxe_accessor_kind kind = twgpxe_accessor_kind::none;
    union fn_t {
        twgpxe_set_u8 u8;
        twgpxe_set_u16 u16;
        twgpxe_set_i16 i16;
        twgpxe_set_u32 u32;
        twgpxe_set_u64 u64;
        twgpxe_set_text text;
        twgpxe_set_text_mut text_mut;
    } fn{};

    constexpr twgpxe_setter() = default;
    constexpr twgpxe_setter(twgpxe_set_u8 f) : kind(twgpxe_accessor_kind::u8), fn{.u8 = f} {}
    constexpr twgpxe_setter(twgpxe_set_u16 f) : kind(twgpxe_accessor_kind::u16), fn{.u16 = f} {}
    constexpr twgpxe_setter(twgpxe_set_i16 f) : kind(twgpxe_accessor_kind::i16), fn{.i16 = f} {}
    constexpr twgpxe_setter(twgpxe_set_u32 f) : kind(twgpxe_accessor_kind::u32), fn{.u32 = f} {}
    constexpr twgpxe_setter(twgpxe_set_u64 f) : kind(twgpxe_accessor_kind::u64), fn{.u64 = f} {}
    constexpr twgpxe_setter(twgpxe_set_text f) : kind(twgpxe_accessor_kind::text), fn{.text = f} {}
    constexpr twgpxe_setter(twgpxe_set_text_mut f)
        : kind(twgpxe_accessor_kind::text_mut), fn{.text_mut = f} {}
};

// Decides from the low 8 bits of a row's value whether the report shows its children.
using twgpxe_show_children = int (*)(uint8_t value);

// One row of the option catalogue. All texts are static.
struct twgpxe_option_data {
    twgpxe_option_type type;
    twgpxe_option_location locations[TWGPXE_FAMILY_COUNT];
    const char* name;
    uint16_t tag;
    const char* description;
    const char* bool_true_description;
    const char* value_units;
    const char* value_description;
    const char* help_text;
    int lower_limit; // strings: length limits in characters
    int upper_limit;
    const twgpxe_enum_data* enum_data;
    twgpxe_getter getter;
    twgpxe_setter setter;
    uint16_t sibling_tag;
    uint16_t child_tag;
    twgpxe_show_children show_children_condition;
    int password;
    int confirm_change;
    int mask;
    uint64_t min_value;
    uint64_t max_value;
    twgpxe_clear_scope clear_scope;
    uint16_t related_tag;
    uint64_t reset_value;
    int reset_value_valid;
};

// The current value of one option; the member in use follows the row's type.
union twgpxe_option_value {
    uint8_t byte;
    uint16_t u16;
    uint32_t u32;
    int16_t i16;
    unsigned long ip_address;
    uint64_t u64;
    int64_t i64;
    char* string;
};

// One per catalogue row, terminator included, in table order.
struct twgpxe_option_ref {
    const twgpxe_option_data* option;
    int validated; // a name=value word for this row passed validation
    int written;   // the update pass has written this row
    twgpxe_option_value data;
};

// ---------------------------------------------------------------------------
// Engine context

struct twgpxe_buffer {
    uint8_t* buffer; // owned by the caller
    int length;
    // Status of the block's last read, write or delete. Callers clear it before a
    // group of reads and look at it afterwards, so that a corrupt block is noticed
    // even by readers that fall back to defaults.
    int last_status;
};

struct twgpxe_dev_info {
    uint32_t pci_device_id; // vendor in the upper 16 bits
    unsigned int port_index;
    unsigned int subtype; // controller firmware subtype; 0xFFFFFFFF when unknown
};

inline constexpr unsigned int TWGPXE_SUBTYPE_UNKNOWN = 0xFFFFFFFFu;

struct twgpxe_context {
    int initialised;
    int clearing;
    int clear_mask; // twgpxe_clear_scope bits; 0 until the first clear
    twgpxe_dev_info device_info;
    twgpxe_buffer expcfg;
    twgpxe_buffer dyncfg;
    twgpxe_option_ref* options;
    const char* const* input;
    int input_count;
    size_t current_offset;
    int current_input;
    int birch_resources;
    int boot_image_sync_needed;
    twgpxe_log_sink log;         // the messages of this context
    twgpxe_validator confirm_fn; // asked before a confirm_change option is changed
};
