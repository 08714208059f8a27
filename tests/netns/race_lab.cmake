# Connection racing between lab hosts: listener, connector and a relay in separate namespaces.
drovelin_test(race_lab_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/race_lab_test.cc
  LIBS drovelin_netns_lab drovelin_transfer drovelin_relayd
  LABELS netns SERIAL)
