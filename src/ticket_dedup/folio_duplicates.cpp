/*
 * Groups live hotel folios whose hotel, guest, room, dates, folio number and amount agree, and
 * reports or removes the extra copies. Two routes find the groups: SQL grouping over all folios
 * for detection and automatic removal, and an in-memory key for a single stay. Both reports turn
 * rows into entries, pick the survivor by creation time and write nothing. Automatic removal
 * soft-deletes the other copies and rewrites the folio lists of the live stays that held them. The
 * three commands run inside run_store_operation, which hands them the connection and takes their
 * error prefix.
 */
#include "ticket_dedup/folio_duplicates.h"

#include "archive_record_service/hotel_stays.h"
#include "archive_record_service/id_list.h"
#include "archive_record_service/store_operation.h"
#include "hotel_stay/stay_repository.h"
#include "logger/logger.h"
#include "ticket_dedup/folio_cleanup.h"

#include <algorithm>
#include <set>
#include <unordered_map>

namespace kvr::ticket_dedup {

namespace {

namespace ars = archive_record_service;
using archive_record_service::HotelStay;

// An absent value becomes JSON null, so its key stays in the object instead of vanishing.
nlohmann::ordered_json opt(const OptText& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); }

// What automatic removal needs of a folio: the id to keep or delete, and the creation time that
// decides which.
struct Member {
  std::string folio_id;
  OptText created_at;
};

// Sorts indices, not members, so the caller's order is untouched and the result indexes the
// original vector. Times compare as text and an absent one counts as "", ahead of any date: for
// 2024-05-02, absent, 2024-05-01 the order is 1, 2, 0 and index 1 survives. Equal times keep their
// input order.
template <class T>
size_t survivor_index(const std::vector<T>& members) {
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return members[a].created_at.value_or("") < members[b].created_at.value_or("");
  });
  // The 0 for an empty vector is not a usable index, so callers must rule out emptiness first, as
  // survivor_folio_id does.
  return order.empty() ? 0 : order.front();
}

}  // namespace

// GROUP BY treats NULLs as equal to one another, so two folios that both lack a room number can
// still form a group. The query does not fix the order of ids inside GROUP_CONCAT, so callers load
// the rows and go by created_at instead of trusting position.
Result<std::vector<std::vector<std::string>>> find_duplicate_folio_groups(Connection& conn) {
  return db::all_mapped_rows(
      conn,
      "SELECT GROUP_CONCAT(folio_id) as folio_ids, hotel_name, guest_name, room_number, check_in_date, "
      "check_out_date, folio_number, total_amount, COUNT(*) as count FROM hotel_folios WHERE deleted_at IS NULL "
      "GROUP BY hotel_name, guest_name, room_number, check_in_date, check_out_date, folio_number, total_amount "
      "HAVING count > 1",
      [](const util::sqlite::Statement& st) -> Result<std::vector<std::string>> {
        auto ids = db::read_required_text(st, "folio_ids");
        if (!ids) return std::unexpected(ids.error());
        return ars::split_id_list(std::string_view(*ids));
      });
}

DuplicateFolioEntry make_duplicate_folio_entry(const HotelFolio& f) {
  return DuplicateFolioEntry{f.folio_id.value_or(""), f.ticket_record_id, f.hotel_name,   f.guest_name,
                             f.room_number,           f.check_in_date,    f.check_out_date, f.folio_number,
                             f.total_amount,          f.created_at};
}

std::string survivor_folio_id(const std::vector<DuplicateFolioEntry>& members) {
  if (members.empty()) return {};
  return members[survivor_index(members)].folio_id;
}

nlohmann::ordered_json to_json(const std::vector<DuplicateFolioGroup>& groups) {
  // Starts as an array so that no groups serialize as [] and not as null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& g : groups) {
    nlohmann::ordered_json folios = nlohmann::ordered_json::array();
    for (const auto& e : g.duplicate_folios) {
      nlohmann::ordered_json o;
      o["folio_id"] = e.folio_id;
      o["ticket_record_id"] = e.ticket_record_id;
      o["hotel_name"] = opt(e.hotel_name);
      o["guest_name"] = opt(e.guest_name);
      o["room_number"] = opt(e.room_number);
      o["check_in_date"] = opt(e.check_in_date);
      o["check_out_date"] = opt(e.check_out_date);
      o["folio_number"] = opt(e.folio_number);
      o["total_amount"] = opt(e.total_amount);
      o["created_at"] = opt(e.created_at);
      folios.push_back(std::move(o));
    }
    nlohmann::ordered_json o;
    o["duplicate_folios"] = std::move(folios);
    o["keep_folio_id"] = g.keep_folio_id;
    o["removed_count"] = g.removed_count;
    arr.push_back(std::move(o));
  }
  return arr;
}

Result<std::vector<DuplicateFolioGroup>> check_duplicate_folios_in_stay(std::string_view stay_id) {
  logger::info("[命令] 检测住宿重复水单: stay_id=" + std::string(stay_id));
  return ars::run_store_operation("检测住宿重复水单失败: ", [&](Connection& conn) -> Result<std::vector<DuplicateFolioGroup>> {
    // An unknown or deleted stay simply joins to no rows, which gives an empty result and not an
    // error.
    auto folios = db::all_mapped_rows(
        conn,
        "SELECT hf.* FROM hotel_folios hf INNER JOIN hotel_stays hs ON instr(hs.related_folio_ids, hf.folio_id) > 0 "
        "WHERE hs.stay_id = ?1 AND hf.deleted_at IS NULL AND hs.deleted_at IS NULL",
        db::map_hotel_folio_row, stay_id);
    if (!folios) return std::unexpected(folios.error());
    std::unordered_map<std::string, std::vector<HotelFolio>> by_key;
    std::vector<std::string> key_order;
    for (auto& f : *folios) {
      std::string key;
      for (const OptText* v : {&f.hotel_name, &f.guest_name, &f.room_number, &f.check_in_date, &f.check_out_date,
                               &f.folio_number, &f.total_amount}) {
        // The address comparison spots the first field, so separators fall only between fields.
        // Hotel A, no guest, room 301, 2024-05-01 to 2024-05-02, no folio number and amount 300
        // give "A||301|2024-05-01|2024-05-02||300".
        if (v != &f.hotel_name) key += "|";
        key += v->value_or("");
      }
      auto [it, fresh] = by_key.try_emplace(key);
      // The map has no order of its own; recording first appearances makes the groups come out in
      // row order.
      if (fresh) key_order.push_back(key);
      // Moved only now, because the key is built through pointers into f.
      it->second.push_back(std::move(f));
    }
    std::vector<DuplicateFolioGroup> groups;
    for (const auto& key : key_order) {
      const auto& folios = by_key[key];
      if (folios.size() < 2) continue;
      DuplicateFolioGroup g;
      for (const auto& f : folios) g.duplicate_folios.push_back(make_duplicate_folio_entry(f));
      g.keep_folio_id = survivor_folio_id(g.duplicate_folios);
      g.removed_count = folios.size() - 1;
      groups.push_back(std::move(g));
    }
    return groups;
  });
}

Result<std::vector<DuplicateFolioGroup>> detect_duplicate_folios() {
  logger::info("[命令] 检测重复水单");
  return ars::run_store_operation("检测重复水单失败: ", [&](Connection& conn) -> Result<std::vector<DuplicateFolioGroup>> {
    auto sets = find_duplicate_folio_groups(conn);
    if (!sets) return std::unexpected(sets.error());
    std::vector<DuplicateFolioGroup> groups;
    for (const auto& ids : *sets) {
      if (ids.size() < 2) continue;
      DuplicateFolioGroup g;
      for (const auto& id : ids) {
        auto f = hotel_stay::get_hotel_folio_by_id(conn, id);
        // A folio that cannot be read or no longer exists is left out instead of failing the
        // report, so the group size is tested again below.
        if (f && *f) g.duplicate_folios.push_back(make_duplicate_folio_entry(**f));
      }
      if (g.duplicate_folios.size() < 2) continue;
      g.keep_folio_id = survivor_folio_id(g.duplicate_folios);
      g.removed_count = ids.size() - 1;
      groups.push_back(std::move(g));
    }
    return groups;
  });
}

// Take a set F1, F2, F3 with F1 the earliest, and one stay listing F2 and F3. Removing F2 turns
// the list into F3, F1; removing F3 then leaves F1, already present and not added again. The
// result is 2 removed and 1 stay.
Result<std::pair<std::uint64_t, std::uint64_t>> auto_deduplicate_folios() {
  logger::info("[命令] 自动去重水单");
  return ars::run_store_operation(
      "自动去重水单失败: ", [&](Connection& conn) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
        auto sets = find_duplicate_folio_groups(conn);
        if (!sets) return std::unexpected(sets.error());
        // The live stays' lists, read once and kept current as they are
        // rewritten (nothing else writes inside this transaction).
        auto stays = db::all_mapped_rows(
            conn, "SELECT * FROM hotel_stays WHERE deleted_at IS NULL AND related_folio_ids IS NOT NULL",
            ars::map_hotel_stay_row);
        if (!stays) return std::unexpected(stays.error());
        std::unordered_map<std::string, std::vector<size_t>> holders;  // folio id -> stays listing it
        std::vector<std::vector<std::string>> lists;
        for (size_t i = 0; i < stays->size(); ++i) {
          lists.push_back(ars::split_id_list((*stays)[i].related_folio_ids));
          // An id repeated within one list records the stay's index more than once; the sort and
          // unique below collapse that.
          for (const auto& id : lists.back()) holders[id].push_back(i);
        }
        std::uint64_t removed = 0;
        // A set, so a stay rewritten for several removed folios still counts once.
        std::set<std::string> updated;
        for (const auto& ids : *sets) {
          if (ids.size() < 2) continue;
          std::vector<Member> members;
          for (const auto& id : ids) {
            auto f = hotel_stay::get_hotel_folio_by_id(conn, id);
            if (f && *f) members.push_back({id, (*f)->created_at});
          }
          if (members.size() < 2) continue;
          // The same rule as survivor_index: earliest first, absent time ahead of all, ties in
          // input order.
          std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
            return a.created_at.value_or("") < b.created_at.value_or("");
          });
          const std::string& keep = members.front().folio_id;
          for (size_t i = 1; i < members.size(); ++i) {
            const std::string& gone = members[i].folio_id;
            if (auto r = soft_delete_redundant_folio(conn, gone, keep); !r) return std::unexpected(r.error());
            ++removed;
            auto it = holders.find(gone);
            if (it == holders.end()) continue;
            // Taken out before the erase destroys the entry; the loop below may also insert into
            // holders under the kept id.
            std::vector<size_t> listing = std::move(it->second);
            holders.erase(it);
            std::sort(listing.begin(), listing.end());
            listing.erase(std::unique(listing.begin(), listing.end()), listing.end());
            for (size_t si : listing) {
              const HotelStay& s = (*stays)[si];
              if (!s.stay_id) continue;
              auto& list = lists[si];
              std::erase(list, gone);
              if (std::find(list.begin(), list.end(), keep) == list.end()) {
                list.push_back(keep);
                holders[keep].push_back(si);
              }
              updated.insert(*s.stay_id);
              // Writes the list as changed so far, not the text read at the start, which would
              // bring back ids removed earlier in this run. The invoice ids go back as they were
              // read.
              if (auto r = hotel_stay::update_relations(conn, *s.stay_id, s.related_invoice_ids, ars::join_id_list(list));
                  !r)
                return std::unexpected(r.error());
            }
          }
        }
        return std::pair{removed, static_cast<std::uint64_t>(updated.size())};
      });
}

}  // namespace kvr::ticket_dedup
