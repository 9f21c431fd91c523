# End-to-end: the real kvr_desk driven over its loopback bridge. Each script
# takes the program's path first, then any further arguments.
function(kvr_add_e2e_test name script)
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/${script} $<TARGET_FILE:kvr_desk>
                                ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()

if(TARGET kvr_desk)
  kvr_add_e2e_test(desk_bridge_e2e desk_bridge_test.py)
  kvr_add_e2e_test(trips_archives_bridge_e2e trips_archives_bridge_test.py ${PROJECT_SOURCE_DIR}/tests/fixtures)
  # The duplicate commands over the bridge, on a database seeded beside the desk.
  kvr_add_e2e_test(dedup_bridge_e2e dedup_bridge_test.py)
  # The ticket commands and the manual import over the bridge, on a seeded database.
  kvr_add_e2e_test(ticket_commands_bridge_e2e ticket_commands_bridge_test.py)
  # The conversation and embedding maintenance commands over the bridge.
  kvr_add_e2e_test(conversation_bridge_e2e conversation_bridge_test.py)
  # The JSON store commands (servers.json, tickets.json) over the bridge.
  kvr_add_e2e_test(json_stores_bridge_e2e json_stores_bridge_test.py)
  # Mail passwords in the test Secret Service across restarts (skipped when
  # tools/services/secret_service.sh has not started it).
  kvr_add_e2e_test(secret_service_bridge_e2e secret_service_bridge_test.py)
  set_tests_properties(secret_service_bridge_e2e PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK secret_service)
  # What a start loads, and PDF reads through the module loaded on demand.
  kvr_add_e2e_test(desk_start_e2e desk_start_test.py ${PROJECT_SOURCE_DIR}/tests/fixtures)
endif()
