// The remote adapter and NV-partition service: every device enumeration and
// partition access is one extrinsic method call on the single instance of the
// provider class TW_NVAPI on the CIM server of the adapters' host. Also the
// remote pass-through of management-controller (MCDI) requests.
//
// Every partition operation returns how its call ended with its value
// (nv_result); errno holds no defined value after a failure here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/data_text.h"
#include "base/twu_device_shared.h"
#include "cimxml/curl_aux.h"

struct cim_session; // cimxml/cim_client.h
struct named_value; // cimxml/cim_client.h

// Partition kinds; the number travels in the Type parameter.
enum nv_part_type : int {
    NV_PART_MCFW = 0,
    NV_PART_DYNAMIC_CFG = 1,
    NV_PART_STATIC_CFG = 2,
    NV_PART_BOOTROM = 3,
    NV_PART_BOOTROM_CFG = 4,
    NV_PART_FPGA = 5,
    NV_PART_FCFW = 6,
    NV_PART_FPGA_BACKUP = 7,
    // 8 is reserved.
    NV_PART_MUMFW = 9,
    NV_PART_UEFI = 10,
    NV_PART_STATUS = 11,
    NV_PART_NTYPES = 12,
    NV_PART_DYNAMIC_CFG_DEFAULTS = 13,
    NV_PART_BOOTROM_CFG_DEFAULTS = 14,
    NV_PART_BUNDLE = 15,
    NV_PART_BUNDLE_METADATA = 16,
    MAX_NV_PART = 17,
};

// Handle of a partition opened on the server.
struct nv_context {
    unsigned int ctx; // the provider's handle number
    // Partition size learned by nv_part_size_result on this handle (0 until then);
    // whole-partition reads never place more than this into the caller's buffer.
    size_t part_size;
};

// Progress callback of nv_write_all: a status text and a percentage.
using nv_progress_fn = void (*)(const char* status, int percent);

// --- Connection and outcome ------------------------------------------------------

// Every operation below works on the connection (a cim_session of
// cimxml/cim_client.h, made with cim_session_open) that its caller passes: the
// program owns its connections, and one process may hold several, each with
// its own provider instance and handles.

// How a provider call ended: a type of its own, so that no outcome is read as
// an errno value, a count or a handle. Callers tell "there is no such
// partition" from a failure, and a server that answered from one that did not.
enum class nv_outcome : unsigned char {
    ok,         // the provider answered "0" and its reply was sound
    absent,     // the provider answered "6": no such device or partition
    failed,     // an answer came, but a CIM error, another return value or unsound data
    unanswered, // no reply at all (connection, HTTP or XML failure, no provider instance)
};

// A provider call's value together with how the call ended; `value` is the
// empty value of its type unless `outcome` is ok.
template <typename T> struct nv_result {
    nv_outcome outcome = nv_outcome::failed;
    T value{};
    bool ok() const { return outcome == nv_outcome::ok; }
};

// --- Devices and partitions ---------------------------------------------------------

// Enumerates the ports of every supported adapter. Returns the number of
// records with `*pdevs` set to one array of grouped records (null for none),
// or -1 with `*pdevs` untouched. The array lives for the rest of the run.
int cim_get_twu_devices(cim_session& session, twu_device** pdevs);

// Frees an array made by the enumeration (the program keeps its array for the
// whole run; tests release theirs).
void cim_free_twu_devices(twu_device* devs);

// Whether the partition exists. With `holder`, the provider is also asked for
// the port of the adapter that holds it, stored there when known. An ok
// outcome with false is the provider's answer that it does not exist.
nv_result<bool> nv_exists_result(cim_session& session, twu_device* dev, nv_part_type type,
                                 unsigned int subtype, twu_device** holder);
nv_result<nv_context*> nv_open_result(cim_session& session, twu_device* dev, nv_part_type type,
                                      unsigned int subtype);
// The partition size in bytes; an empty partition is a failed outcome.
nv_result<size_t> nv_part_size_result(cim_session& session, nv_context* ctx);
// Reads up to `length` bytes at `offset`: the number of bytes placed in `buf`
// (0 with an ok outcome for an empty partition).
nv_result<size_t> nv_read_result(cim_session& session, nv_context* ctx, void* buf, size_t length,
                                 int64_t offset);
// Reads the whole partition into `buf`, which holds the partition size (nv_part_size_result)
// (or `buf_len` bytes when given). A reply longer than that is refused, and
// so is a shorter one; the size is asked first when this handle has not
// learned it yet.
nv_outcome nv_read_all_result(cim_session& session, nv_context* ctx, void* buf, size_t buf_len = 0);
// Writes `length` bytes as the whole partition in one call. A null handle
// fails. The progress callback is not called.
nv_outcome nv_write_all_result(cim_session& session, nv_context* ctx, const void* data,
                               uint32_t length, bool full_erase, nv_progress_fn progress);

// Closes the partition on the server (nothing for null) and frees the handle
// whatever the outcome.
void nv_close(cim_session& session, nv_context* ctx);
// Frees the handle without asking the server (whose connection is gone).
void nv_forget(nv_context* ctx);
// Whether the adapter keeps factory-default copies of its configuration
// partitions (device type DAMSON2 and later).
bool has_factory_defaults(const twu_device* dev);

// --- Data text encoding ----------------------------------------------------------------
// The transport's names for the data text codec of base/data_text.h, which
// twsim shares.

std::string cim_data_encode(std::span<const uint8_t> data);
// The number of bytes `text` decodes to, or -1 when its length does not allow
// decoding.
long cim_data_decoded_size(std::string_view text);
// Decodes `text` into `out`. Returns the number of bytes written, or -1 at a
// symbol outside the alphabet (the whole groups before it stay written) or when
// `text` is undecodable or does not fit in `out`. `*written`, when given, is
// set to the number of bytes written in every case.
long cim_data_decode(std::string_view text, std::span<uint8_t> out, size_t* written = nullptr);

// Reads a decoded device-list text into a new array of grouped records.
// Returns the count. The array is null when no record was announced; a list
// that announced records but closed none gives an array and the count 0.
int cim_parse_twu_devices(std::string_view text, twu_device** pdevs, const cim_messages& to = {});

// --- Management-controller pass-through ------------------------------------------

inline constexpr uint16_t KBX_MCDI_REQUEST = 0xEF0C;
inline constexpr uint16_t KBX_MCDI_REQUEST2 = 0xEF21;
inline constexpr unsigned KBX_MCDI_PAYLOAD_MAX = 252;
inline constexpr unsigned KBX_MCDI2_PAYLOAD_MAX = 1020;

// The driver's private-ioctl request record. Multi-byte fields are in host
// order: the record never crosses a machine boundary as bytes.
struct __attribute__((packed)) kbx_mcdi_request {
    uint8_t payload[KBX_MCDI_PAYLOAD_MAX]; // request in, response out
    uint8_t cmd;                           // MCDI command number
    uint8_t len;                           // payload length in, response length out
    uint8_t rc;                            // MCDI result code, out
};

struct __attribute__((packed)) kbx_mcdi_request2 {
    uint16_t cmd;
    uint16_t inlen;      // request payload length
    uint16_t outlen;     // in: room for the response; out: response length
    uint16_t flags;      // request flags in, response flags out
    uint32_t host_errno; // error number reported by the host side, out
    uint8_t payload[KBX_MCDI2_PAYLOAD_MAX];
};

union __attribute__((packed)) kbx_ioctl_data {
    kbx_mcdi_request mcdi;
    kbx_mcdi_request2 mcdi2;
    uint8_t raw[1032]; // room of the driver's other request kinds
};

struct __attribute__((packed)) kbx_ioctl {
    char if_name[16]; // interface name, NUL-terminated
    uint16_t cmd;     // KBX_MCDI_REQUEST or KBX_MCDI_REQUEST2
    kbx_ioctl_data u;
};

static_assert(sizeof(kbx_ioctl) == 1050);
static_assert(offsetof(kbx_ioctl, if_name) == 0);
static_assert(offsetof(kbx_ioctl, cmd) == 16);
static_assert(offsetof(kbx_ioctl, u) == 18);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request, payload) == 18);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request, cmd) == 270);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request, len) == 271);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request, rc) == 272);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request2, cmd) == 18);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request2, inlen) == 20);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request2, outlen) == 22);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request2, flags) == 24);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request2, host_errno) == 26);
static_assert(offsetof(kbx_ioctl, u) + offsetof(kbx_mcdi_request2, payload) == 30);

// Sends the request to the provider and copies the reply into the record.
// `*non_ioctl_err` tells where the result comes from: 0 after a complete reply
// (the result is the remote ioctl's, errno its errno), 1 after a transport
// failure (the result is -1, errno untouched).
int cim_mcdi_command(cim_session& session, kbx_ioctl* req, int* non_ioctl_err);
int cim_mcdi_command_v1(cim_session& session, kbx_ioctl* req, int* non_ioctl_err);
int cim_mcdi_command_v2(cim_session& session, kbx_ioctl* req, int* non_ioctl_err);

// Reads the out parameters of an MCDIV1Command or MCDIV2Command reply (the
// kind `req->cmd` names) into the record, with the results and messages of
// cim_mcdi_command once its call succeeded. Unknown kinds, and a second-form
// room beyond its payload field, give -1 silently.
int cim_mcdi_take_reply(kbx_ioctl* req, const named_value* out_params, int* non_ioctl_err,
                        const cim_messages& to = {});

// Raw partition access by firmware partition-type number. 0, or -1.
int cim_mcdi_read(cim_session& session, const char* if_name, unsigned int partition_type, void* buf,
                  uint32_t length, uint32_t offset);
int cim_mcdi_write(cim_session& session, const char* if_name, unsigned int partition_type,
                   const void* data, uint32_t length, uint32_t offset);
