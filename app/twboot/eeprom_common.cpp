#include "eeprom_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linux/eeprom.h"
#include "main.h"

namespace {

constexpr uint8_t DHCP_PAD = 0x00;
constexpr uint8_t DHCP_END = 0xFF;

} // namespace

int get_expcfg_params(const twu_device *dev, tw_expcfg_param *params) {
  switch (twu_device_type(dev->pci_device_id)) {
  case TWU_DEVICE_TYPE_CEDAR:
    *params = cedar_expcfg_param;
    return 0;
  case TWU_DEVICE_TYPE_DAMSON:
    *params = damson_expcfg_param;
    return 0;
  case TWU_DEVICE_TYPE_DAMSON2:
    *params = damson2_expcfg_param;
    return 0;
  default:
    return -1;
  }
}

uint8_t count_checksum(const uint8_t *buf, int len) {
  unsigned sum = 0;
  for (int i = 0; i < len; i++)
    sum += buf[i];
  return static_cast<uint8_t>(sum);
}

int get_real_dhcp_len(const uint8_t *buf, int len) {
  if (len <= 0)
    return -1;
  int pad_start = -1;
  int pos = 0;
  while (pos < len) {
    const uint8_t tag = buf[pos];
    if (tag == DHCP_PAD) {
      if (pad_start < 0)
        pad_start = pos;
      pos++;
    } else if (tag == DHCP_END) {
      return pos;
    } else {
      // A tag without its length byte ends nowhere.
      if (pos == len - 1)
        return -1;
      pad_start = -1;
      pos += 2 + buf[pos + 1];
    }
  }
  return pad_start;
}

int nvo_load(twu_device *dev, uint8_t *buf, size_t buf_size, int *buf_dhcp_len,
             nv_part_type partn_type) {
  std::memset(buf, 0, buf_size);
  const int count = exprom_read(dev, buf, buf_size, 0, partn_type);
  if (count < 0) {
    fprintf(stderr, "%s %s\n", "Failed to read Expansion ROM config for adapter", dev->netif_name);
    return count;
  }
  if (arguments.verbose == 2)
    printf("twboot: %s %d\n", "Input image size is", count);
  if (count_checksum(buf, count) != 0) {
    if (!arguments.clear)
      fprintf(stderr, "Incorrect Expansion ROM config checksum\n");
    return -EINVAL;
  }
  if (arguments.verbose == 2)
    printf("twboot: %s\n", "Checksum verified");
  if (count <= 1)
    return -EINVAL;

  int dhcp_len = get_real_dhcp_len(buf + 1, count - 1);
  if (dhcp_len >= 0) {
    // The option ROM stops at the end tag; a block that ends in padding gets
    // one where the padding starts, with the checksum kept right.
    buf[dhcp_len + 1] = DHCP_END;
    buf[0] = static_cast<uint8_t>(buf[0] - count_checksum(buf, count));
    dhcp_len += 2;
    if (arguments.verbose == 2)
      printf("twboot: %s %d\n", "Settings occupy", dhcp_len);
  }
  *buf_dhcp_len = dhcp_len;
  return count;
}
