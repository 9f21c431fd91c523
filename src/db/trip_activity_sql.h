// The SQL spelling of the last-visit order of trip activities, shared by the
// index of migration step 58 and the last-visit read
// (ai/plan/dw_last_visit.cpp): SQLite walks an index for an ORDER BY only
// when the ORDER BY names its expression as written.
//
// Activities of a trip (a cluster id that is neither NULL nor empty) come
// before the others, each newest first. The index also holds the places the
// read tests, so that the rows it passes over are never read from the table.
#pragma once

#define KVR_ACTIVITY_UNCLUSTERED "CASE WHEN cluster_id IS NOT NULL AND cluster_id != '' THEN 0 ELSE 1 END"
#define KVR_ACTIVITY_NEWEST_FIRST KVR_ACTIVITY_UNCLUSTERED ", activity_date DESC"
#define KVR_ACTIVITY_NEWEST_FIRST_INDEX                                                                   \
  "CREATE INDEX IF NOT EXISTS idx_dwd_trip_activity_newest ON dwd_trip_activity(" KVR_ACTIVITY_NEWEST_FIRST \
  ", end_location, end_city, start_location, start_city)"
