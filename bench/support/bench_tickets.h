// Generated ticket lists for the benchmarks that write or send tickets.json.
#pragma once

#include "lib/legacy_tickets.h"

#include <cstddef>
#include <vector>

namespace kvr::bench {

// `n` train and hotel tickets with every required field set and, for every
// other one, the attachment fields; with `raw_chars` > 0 each also carries a
// raw text of that many Chinese characters.
std::vector<lib::Ticket> bench_tickets(std::size_t n, std::size_t raw_chars = 0);

}  // namespace kvr::bench
