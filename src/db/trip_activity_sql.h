// The SQL spelling of the last-visit order of trip activities, shared by the
// index of migration step 58 and the last-visit read
// (ai/plan/dw_last_visit.cpp): SQLite walks an index for an ORDER BY only
// when the ORDER BY names its expression as written.
//
// Activities of a trip (a cluster id that is neither NULL nor empty) come
// before the others, each newest first: the read takes the two sets in turn,
// each walking the index by day. The index holds no cluster id, so the
// re-clustering's write of every activity's trip touches only the row, and it
// holds the places the read tests, so that the rows it passes over are never
// read from the table.
#pragma once

#define KVR_ACTIVITY_IN_A_TRIP "(cluster_id IS NOT NULL AND cluster_id != '')"
#define KVR_ACTIVITY_NEWEST_FIRST "activity_date DESC"
#define KVR_ACTIVITY_NEWEST_FIRST_INDEX                                                                   \
  "CREATE INDEX IF NOT EXISTS idx_dwd_trip_activity_newest ON dwd_trip_activity(" KVR_ACTIVITY_NEWEST_FIRST \
  ", end_location, end_city, start_location, start_city)"
