// De-duplicates 10,000 live hotel folios (2,500 sets of four copies, each set
// listed by one stay) with the automatic folio de-duplication, and prints the
// time of the whole run.

#include "support/bench_database.h"
#include "support/bench_support.h"
#include "ticket_dedup/folio_duplicates.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Fills the database with sets of four folios that differ only in their ids, tickets and creation
// times, then times one de-duplication call and checks its two counts. The optional first argument
// replaces the number of sets, and the expected counts follow it.
int main(int argc, char** argv) {
  const int sets = argc > 1 ? std::atoi(argv[1]) : 2500;
  constexpr int kCopies = 4;
  kvr::bench::BenchDatabase bench("folio_dedup");
  kvr::bench::QuietStderr quiet;  // update_relations' debug lines
  {
    auto g = bench.manager().connection().lock();
    auto& c = *g;
    (void)c.exec("BEGIN");
    for (int s = 0; s < sets; ++s) {
      std::string list;
      // Creation times run backwards: copy 0 gets second 04 and copy 3 gets second 01.
      for (int k = 0; k < kCopies; ++k) {
        // The unsigned product wraps at 32 bits and scatters the prefixes, so ids are not inserted
        // in sorted order; set 1 starts with 9e3779b1. The set and copy numbers keep each id
        // unique.
        std::string id = fmt::format("{:08x}-f{}-{}", s * 2654435761u, s, k);
        bench.add_ticket(c, "t" + id, "酒店水单");
        (void)c.execute(
            "INSERT INTO hotel_folios (folio_id, ticket_record_id, hotel_name, guest_name, room_number, "
            "check_in_date, check_out_date, folio_number, total_amount, created_at) "
            "VALUES (?1, ?2, ?3, '张三', '801', '2024-05-01', '2024-05-03', ?4, '300.00', ?5)",
            id, "t" + id, fmt::format("酒店{}", s), fmt::format("N{}", s),
            fmt::format("2024-05-01 00:00:{:02}", kCopies - k));
        list += (k ? "," : "") + id;
      }
      (void)c.execute("INSERT INTO hotel_stays (stay_id, hotel_name_cn, related_folio_ids) VALUES (?1, ?2, ?3)",
                      fmt::format("s{}", s), fmt::format("酒店{}", s), list);
    }
    (void)c.exec("COMMIT");
  }
  auto t0 = kvr::bench::Clock::now();
  auto r = kvr::ticket_dedup::auto_deduplicate_folios();
  const double ms = kvr::bench::ms_since(t0);
  kvr::bench::print_figure("folio_dedup", ms, 1, "ms");
  // With 2,500 sets the counts must be 7,500, three per set, and 2,500.
  bool ok = r && r->first == static_cast<std::uint64_t>(sets * (kCopies - 1)) &&
            r->second == static_cast<std::uint64_t>(sets);
  // Standard error has to be back before the message below, or it would be lost.
  quiet.restore();
  if (!ok) fmt::print(stderr, "folio_dedup: unexpected result {}\n", r ? "" : r.error());
  return ok ? 0 : 1;
}
