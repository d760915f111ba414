// Free loopback ports for a program under test to take: a number nothing holds now, released again for the
// program to bind. Chosen at random below the kernel's range of ephemeral ports, where the client
// connections of every test running beside take their local ports, so a port is not taken by one of them
// between the choice and the program's bind; never the same number twice in one process. 0 when none binds.
#pragma once
#include <cstdint>

namespace hvtest {

std::uint16_t freeTcpPort();
std::uint16_t freeUdpPort();

}  // namespace hvtest
