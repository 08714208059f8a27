# Two `drovelin` processes and `drovelin-relay` on three lab hosts: LAN, typed address, relay
# only, cancel and resume from either side, an accepted invitation.
add_test(NAME netns.flows_lab
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/flows_lab_test.sh
                 $<TARGET_FILE:drovelin> $<TARGET_FILE:drovelin-relay>)
set_tests_properties(netns.flows_lab PROPERTIES
  LABELS netns RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 600)
# The same programs on hosts with IPv6 only: typed literal and host name, and a relay.
add_test(NAME netns.ipv6_lab
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/ipv6_lab_test.sh
                 $<TARGET_FILE:drovelin> $<TARGET_FILE:drovelin-relay>)
set_tests_properties(netns.ipv6_lab PROPERTIES
  LABELS netns RUN_SERIAL TRUE SKIP_RETURN_CODE 77 TIMEOUT 300)
