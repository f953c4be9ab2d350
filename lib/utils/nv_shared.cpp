/*
 * Finds a port of an adapter whose NV partition of a given type and subtype opens. It tries the
 * given port first, unless told to skip it, then the master's other ports in list order.
 */
#include "utils/nv_shared.h"

#include <cerrno>

#include "utils/utils.h"

nv_context *nv_open_ports(twu_device *dev, nv_part_type type, unsigned int subtype,
                          twu_device **opened, bool ignore_dev) {
  TW_REQUIRE(dev != nullptr && opened != nullptr);
  TW_REQUIRE(dev->master_port != nullptr && dev->master_port->ports.head != nullptr);
  if (!ignore_dev) {
    if (nv_context *handle = nv_open(dev, type, subtype)) {
      *opened = dev;
      return handle;
    }
  }
  for (twu_sll *node = dev->master_port->ports.head; node != nullptr; node = node->next) {
    // Skips dev's own node, which was either tried already or is excluded.
    if (node == &dev->ports)
      continue;
    twu_device *port = twu_device_of_node(node);
    if (nv_context *handle = nv_open(port, type, subtype)) {
      *opened = port;
      return handle;
    }
  }
  return nullptr;
}

twu_device *twu_get_nv_device(twu_device *dev, nv_part_type type, unsigned int subtype) {
  twu_device *opened = nullptr;
  nv_context *handle = nv_open_ports(dev, type, subtype, &opened, false);
  if (handle == nullptr)
    return nullptr;
  // Only the port is wanted, so the handle is closed at once.
  nv_close(handle);
  return opened;
}

int nv_failure_errno() { return nv_last_error() == ENOENT ? ENOENT : EIO; }
