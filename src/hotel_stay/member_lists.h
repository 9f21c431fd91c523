// Reads of the live stays whose member list holds an id. Nearly every list
// holds one id alone; those are found by their value through the index of
// single-id lists, and only the other lists (several ids, blanks at an end)
// are tested one by one, so that a read costs the stays that may hold the
// id, not every stay of the database. The statement texts are built for the
// partial indexes of migration step 53, which the planner takes only for
// these texts: keep each in a function-local static.
#pragma once

#include <string>
#include <string_view>

namespace kvr::hotel_stay {

enum class MemberList { invoices, folios };

// SELECT `columns` of the live stays whose single-id list equals ?1 (invoice
// lists: in ASCII case or not) and that meet `also` (SQL; empty for none).
std::string single_id_lists_equal_to_id(MemberList list, std::string_view columns, std::string_view also);
// SELECT `columns` of the live stays whose list is a single id and that meet
// `also` (SQL; empty for none): every such list is read, so `also` should
// drop nearly all of them cheaply.
std::string single_id_lists(MemberList list, std::string_view columns, std::string_view also);
// SELECT `columns` of the live stays whose list is neither NULL nor a single
// id and that meet `also` (SQL; empty for none).
std::string other_lists(MemberList list, std::string_view columns, std::string_view also);

// SELECT `columns` of the live stays whose list passes `test`, in table
// order. `test` is an SQL condition on the list column reading the id as ?1;
// it must fail on a single-id list that is not ?1 (for invoice lists: not ?1
// in ASCII case either), unless ?2 is bound to 1, which tests every single-id
// list as well. A test that finds ",?1," in "," || list || "," by bytes, or
// that finds ?1 in it and is followed by a check of the list's pieces, is
// one; a LIKE test is one with ?2 = like_may_take_another_list(?1).
std::string live_stays_whose_list_passes(MemberList list, std::string_view columns, std::string_view test);

// ?2 for a LIKE test of ",?1," in ",list,": true when the id holds a LIKE
// wildcard or a byte outside printable ASCII, where LIKE may take a list
// that is not the id (a pattern, a NUL byte ending the pattern, an invalid
// UTF-8 sequence read as another character) for it.
bool like_may_take_another_list(std::string_view id);

}  // namespace kvr::hotel_stay
