// How long the server may take to answer: an adjustment from its own transaction rate, and the allowance
// in milliseconds that the probe's waits are counted against.
#pragma once
#include <cstdint>

struct ServerLoad {
  int peak = 0;  // "Server.Trans.PerMinute.Peak"
  int rate = 0;  // "Server.Trans.PerMinute"
};
// The server's statistics as this process sees them; a statistic that is missing leaves `load` as it was.
void ReadServerLoad(ServerLoad& load);
// Seconds the server may need: S below a peak of 100 transactions a minute, else S x rate / 100 with the
// rate at least half the peak, kept between S and 3 x S.
int LoadAdjustment(int s, const ServerLoad& load);
// The allowance in milliseconds for an adjustment and S: t = 1000 x max(adjustment, S), plus t's remainder
// by 20000, so a value of 70 s waits 80000.
std::uint32_t Allowance(int adjustment, int s);
