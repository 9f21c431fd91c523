// The SQL spelling of a hotel stay's member list that holds one id alone,
// shared by the partial indexes of such lists and of the other lists
// (migration step 53) and the readers of hotel_stay/member_lists.cpp: SQLite
// uses a partial index only when a statement's WHERE holds its condition as
// written.
//
// A single-id list has no comma and no White_Space at either end (trimmed as
// util::text::trim trims), so every reading of a list (pieces split at ","
// and trimmed, ",id," found in ",list," by bytes or by LIKE) finds an id in
// it only where the list is that id. A NULL list is neither kind; a BLOB is
// never a single id (trim() answers text, which never equals a BLOB). The
// column comes first in the comparison: written the other way round, the
// planner cannot take the index on the NOCASE invoice lists.
#pragma once

#include "db/trimmed_sql.h"

#define KVR_SINGLE_ID_LIST(column) "instr(" column ", ',') = 0 AND " column " = " KVR_TRIMMED_SQL(column)
#define KVR_NOT_SINGLE_ID_LIST(column) "NOT ( " KVR_SINGLE_ID_LIST(column) " )"

// A list that holds the id ?1 as a LIKE substring (without ASCII case), ?2
// being archive_record_service::caseless_run(?1): a cheaper test that LIKE
// implies, so that nearly every list is dropped before the pattern is matched.
#define KVR_LIST_LIKE_ID(column) "instr(" column ", ?2) > 0 AND " column " LIKE '%' || ?1 || '%'"
