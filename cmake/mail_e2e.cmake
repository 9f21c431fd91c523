# End-to-end: the mail commands of kvr_desk against the test Dovecot
# (skipped when tools/services/dovecot.sh has not started it).
if(TARGET kvr_desk)
  add_test(NAME mail_bridge_e2e
           COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/tests/e2e/mail_bridge_test.py $<TARGET_FILE:kvr_desk>)
  set_tests_properties(mail_bridge_e2e PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()
