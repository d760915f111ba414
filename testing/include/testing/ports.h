// Free loopback ports for a program under test to take: bound once to learn a number the kernel gives out,
// then released again.
#pragma once
#include <cstdint>

namespace hvtest {

std::uint16_t freeTcpPort();
std::uint16_t freeUdpPort();

}  // namespace hvtest
