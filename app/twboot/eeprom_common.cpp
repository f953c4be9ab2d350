#include "eeprom_common.h"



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
