# ovra-run takes only the host, so one case uses the bandwidth service's standard port (on an
# address of its own).
set_tests_properties(${_name} PROPERTIES TIMEOUT 300)
