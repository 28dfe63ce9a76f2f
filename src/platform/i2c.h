// Our own declarations of the Linux i2c-dev character device interface: the I2C_RDWR ioctl and
// the two records it takes, laid out as the kernel's user-space ABI fixes them. Nothing is loaded:
// the interface is an ioctl on an opened /dev/i2c-N node.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorv::i2c {

// The ioctl request that performs one combined transfer of several messages.
inline constexpr unsigned long kIoctlRdwr = 0x0707;
// The kernel refuses more messages per transfer, and longer messages, with EINVAL.
inline constexpr std::uint32_t kMaxMessages = 42;
inline constexpr std::uint16_t kMaxMessageLength = 8192;

// Message flag: the message reads from the device (absent: it writes).
inline constexpr std::uint16_t kMessageRead = 0x0001;

// One message of a transfer (struct i2c_msg).
struct Message {
  std::uint16_t addr;  // 7-bit address
  std::uint16_t flags;
  std::uint16_t len;
  std::uint8_t* buf;
};

// The ioctl's argument (struct i2c_rdwr_ioctl_data).
struct RdwrData {
  Message* msgs;
  std::uint32_t nmsgs;
};

static_assert(sizeof(void*) != 8 || (sizeof(Message) == 16 && offsetof(Message, buf) == 8),
              "i2c_msg layout");
static_assert(sizeof(void*) != 8 || (sizeof(RdwrData) == 16 && offsetof(RdwrData, nmsgs) == 8),
              "i2c_rdwr_ioctl_data layout");

// Issues I2C_RDWR on `fd`: the number of messages transferred, or -1 with errno set.
int rdwr(int fd, Message* messages, std::uint32_t count);

}  // namespace zorv::i2c
