#include "linux/eeprom.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device_shared.h"
#include "eeprom_common.h"
#include "utils/nv_shared.h"

namespace {

// The last partition handle asked for, kept open for the reads and writes
// that follow on the same port and kind.
struct eeprom_cache {
  char nic_id[TWU_NETIF_NAME_SIZE] = {};
  nv_part_type partn_type = NV_PART_MCFW;
  bool valid = false;
  nv_context *handle = nullptr; // null when the open failed
  int open_errno = 0;           // errno of that failure
};
eeprom_cache cache;

bool nv_initialised = false;

void ensure_nv_init() {
  if (nv_initialised)
    return;
  if (nv_init() != 0)
    exit(1);
  nv_initialised = true;
}

bool cache_matches(const char *nic_id, nv_part_type partn_type) {
  return cache.valid && cache.partn_type == partn_type &&
         std::strncmp(cache.nic_id, nic_id, TWU_NETIF_NAME_SIZE) == 0;
}

bool kind_served(const twu_device *dev, nv_part_type partn_type) {
  if (partn_type == NV_PART_BOOTROM_CFG)
    return true;
  return partn_type == NV_PART_BOOTROM_CFG_DEFAULTS && twu_device_type(dev->pci_device_id) > 0xAFF;
}

// DAMSON and DAMSON2 keep one partition for the whole adapter.
bool adapter_wide_partition(const twu_device *dev) {
  return (dev->pci_device_id & 0xE00) == 0xA00;
}

void forget_cached_handle() {
  nv_close(cache.handle);
  cache = eeprom_cache{};
}

void cache_open_result(const char *nic_id, nv_part_type partn_type, nv_context *handle, int err) {
  std::strncpy(cache.nic_id, nic_id, sizeof cache.nic_id - 1);
  cache.partn_type = partn_type;
  cache.valid = true;
  cache.handle = handle;
  cache.open_errno = err;
}

// The enumerated port named `nic_id`. Null with errno ENOENT when there is
// none, or EIO when the ports could not be enumerated (the lookup itself
// leaves errno undefined then, and 0 must never stand for a failure).
twu_device *lookup_port(const char *nic_id) {
  twu_device *list = nullptr;
  if (get_devices(&list) < 0) {
    errno = EIO;
    return nullptr;
  }
  twu_device *dev = get_device_by_ifname(nic_id);
  if (dev == nullptr && errno == 0)
    errno = ENOENT;
  return dev;
}

void progress_nothing(const char *, int) {}

// Writes `len` bytes as the whole partition, erasing it first.
int write_partition(nv_context *handle, const uint8_t *data, size_t len) {
  if (len > UINT32_MAX)
    return -EINVAL;
  if (nv_write_all(handle, data, static_cast<uint32_t>(len), true, progress_nothing) < 0)
    return -nv_failure_errno();
  return 0;
}

// Reads up to 4 bytes at the start of an open partition and closes it. The
// count read, or -1 when the read failed.
long peek_and_close(nv_context *handle) {
  uint8_t probe[4];
  ssize_t got = nv_read(handle, probe, sizeof probe, 0);
  const bool failed = got == 0 && nv_last_error() != 0;
  nv_close(handle);
  return failed ? -1 : got;
}

} // namespace

nv_context *eeprom_open(const char *nic_id, nv_part_type partn_type) {
  if (cache_matches(nic_id, partn_type)) {
    if (cache.handle == nullptr)
      errno = cache.open_errno;
    return cache.handle;
  }
  twu_device *port = lookup_port(nic_id);
  if (port == nullptr)
    return nullptr;
  if (!kind_served(port, partn_type)) {
    errno = EINVAL;
    return nullptr;
  }
  if (adapter_wide_partition(port)) {
    port = twu_get_nv_device(port, partn_type, 0);
    if (port == nullptr) {
      errno = nv_failure_errno();
      return nullptr;
    }
  }
  forget_cached_handle();
  ensure_nv_init();
  nv_context *handle = nv_open(port, partn_type, 0);
  const int err = handle == nullptr ? nv_failure_errno() : 0;
  cache_open_result(nic_id, partn_type, handle, err);
  errno = err;
  return handle;
}

void eeprom_close() { forget_cached_handle(); }

int exprom_read(twu_device *dev, void *buf, size_t nbuf, int flags, nv_part_type partn_type) {
  nv_context *handle = eeprom_open(dev->netif_name, partn_type);
  if (handle == nullptr)
    return -errno;
  tw_expcfg_param layout;
  if (get_expcfg_params(dev, &layout) != 0)
    return -1;
  const bool whole = (flags & EXPROM_WHOLE_PARTITION) != 0 || layout.num_pfs < 2;
  // A port index beyond the slots would read another port's block or the
  // area that is not ours.
  if (!whole && dev->port_index >= layout.num_pfs)
    return -EINVAL;
  const size_t offset = whole ? 0 : dev->port_index * layout.cfg_length;
  const size_t region = whole ? layout.partn_length : layout.cfg_length;
  size_t length = nbuf;
  if (nbuf > region) {
    std::memset(static_cast<uint8_t *>(buf) + region, 0, nbuf - region);
    length = region;
  }
  ssize_t got = nv_read(handle, buf, length, static_cast<int64_t>(offset));
  if (got == 0 && nv_last_error() != 0)
    return -nv_failure_errno();
  // Whatever is read is written back whole later, so part of a block or
  // partition is a failed read, not a shorter one. Nothing at all is an empty
  // partition: a board without a boot ROM.
  if (got > 0 && static_cast<size_t>(got) < length)
    return -EIO;
  return static_cast<int>(got);
}

int exprom_write(twu_device *dev, const void *buf, size_t nbuf, int flags) {
  nv_context *handle = eeprom_open(dev->netif_name, NV_PART_BOOTROM_CFG);
  tw_expcfg_param layout;
  if (handle == nullptr || get_expcfg_params(dev, &layout) != 0)
    return -1;
  if ((flags & EXPROM_WHOLE_PARTITION) != 0 || layout.num_pfs < 2)
    return write_partition(handle, static_cast<const uint8_t *>(buf), nbuf);

  // A slot write rewrites the whole partition, so the other slots must be
  // known byte for byte first: a short or failed read writes nothing.
  if (dev->port_index >= layout.num_pfs || nbuf < layout.cfg_length)
    return -EINVAL;
  std::vector<uint8_t> partition(layout.partn_length);
  ssize_t got = nv_read(handle, partition.data(), partition.size(), 0);
  if (got == 0 && nv_last_error() != 0)
    return -nv_failure_errno();
  if (static_cast<size_t>(got) != partition.size())
    return -EIO;
  std::memcpy(partition.data() + dev->port_index * layout.cfg_length, buf, layout.cfg_length);
  return write_partition(handle, partition.data(), partition.size());
}

int adapter_has_bootrom(const char *nic_id, int *bootrom, twu_device **nv_alt_dev) {
  *bootrom = 0;
  if (nv_alt_dev != nullptr)
    *nv_alt_dev = nullptr;
  twu_device *dev = lookup_port(nic_id);
  if (dev == nullptr)
    return -errno;
  ensure_nv_init();

  int result;
  if (nv_context *own = nv_open(dev, NV_PART_BOOTROM_CFG, 0)) {
    long got = peek_and_close(own);
    if (got >= 0) {
      *bootrom = got > 0;
      return 0;
    }
    // The partition opened but would not read: try the way the
    // configuration run reads it.
    uint8_t probe[4];
    int read = exprom_read(dev, probe, sizeof probe, 0, NV_PART_BOOTROM_CFG);
    *bootrom = read > 0;
    if (read >= 0)
      return 0;
    result = read;
  } else {
    result = -nv_failure_errno();
  }
  if (nv_alt_dev == nullptr)
    return result;

  twu_device *other = nullptr;
  nv_context *shared = nv_open_ports(dev, NV_PART_BOOTROM_CFG, 0, &other, true);
  if (shared == nullptr) {
    *bootrom = 0;
    return twu_maybe_vf(dev) ? -EOPNOTSUPP : result;
  }
  if (peek_and_close(shared) > 0) {
    *nv_alt_dev = other;
    *bootrom = 1;
  } else {
    *bootrom = 0;
  }
  return -EOPNOTSUPP;
}
