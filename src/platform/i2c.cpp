/*
 * Hands the caller's message array to the kernel as one combined transfer.
 */
#include "platform/i2c.h"

#include <sys/ioctl.h>

namespace zorv::i2c {

int rdwr(int fd, Message* messages, std::uint32_t count) {
  RdwrData data{messages, count};
  return ::ioctl(fd, kIoctlRdwr, &data);
}

}  // namespace zorv::i2c
