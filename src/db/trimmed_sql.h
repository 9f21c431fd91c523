// The SQL spelling of a stored text trimmed of the Unicode White_Space
// characters, as util::text::trim trims a text in C++. An index and the
// statements or conditions that rely on it must spell the expression alike
// (the planner matches expressions by their text), so it is spelt once here.
#pragma once

#define KVR_TRIMMED_SQL(column)                                                                                   \
  "trim(" column ", char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, " \
  "8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288))"
