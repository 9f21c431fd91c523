# End-to-end: the real kvr_desk driven over its loopback bridge.
if(TARGET kvr_desk)
  add_test(NAME desk_bridge_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/desk_bridge_test.py $<TARGET_FILE:kvr_desk>)
  set_tests_properties(desk_bridge_e2e PROPERTIES TIMEOUT 120)
  add_test(NAME trips_archives_bridge_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/trips_archives_bridge_test.py
                   $<TARGET_FILE:kvr_desk> ${PROJECT_SOURCE_DIR}/tests/fixtures)
  set_tests_properties(trips_archives_bridge_e2e PROPERTIES TIMEOUT 120)
endif()

# The duplicate commands over the bridge, on a database seeded beside the desk.
if(TARGET kvr_desk)
  add_test(NAME dedup_bridge_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/dedup_bridge_test.py $<TARGET_FILE:kvr_desk>)
  set_tests_properties(dedup_bridge_e2e PROPERTIES TIMEOUT 120)
endif()

# The ticket commands and the manual import over the bridge, on a seeded database.
if(TARGET kvr_desk)
  add_test(NAME ticket_commands_bridge_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/ticket_commands_bridge_test.py
                   $<TARGET_FILE:kvr_desk>)
  set_tests_properties(ticket_commands_bridge_e2e PROPERTIES TIMEOUT 120)
endif()

# The conversation and embedding maintenance commands over the bridge.
if(TARGET kvr_desk)
  add_test(NAME conversation_bridge_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/conversation_bridge_test.py
                   $<TARGET_FILE:kvr_desk>)
  set_tests_properties(conversation_bridge_e2e PROPERTIES TIMEOUT 120)
endif()

# The JSON store commands (servers.json, tickets.json) over the bridge.
if(TARGET kvr_desk)
  add_test(NAME json_stores_bridge_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/json_stores_bridge_test.py
                   $<TARGET_FILE:kvr_desk>)
  set_tests_properties(json_stores_bridge_e2e PROPERTIES TIMEOUT 120)
endif()

# What a start loads, and PDF reads through the module loaded on demand.
if(TARGET kvr_desk)
  add_test(NAME desk_start_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/desk_start_test.py $<TARGET_FILE:kvr_desk>
                   ${PROJECT_SOURCE_DIR}/tests/fixtures)
  set_tests_properties(desk_start_e2e PROPERTIES TIMEOUT 120)
endif()
