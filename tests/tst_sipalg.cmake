# Several cases wait out the test's 5 s time-out; the gateway cases build two labs.
set_tests_properties(${_name} PROPERTIES TIMEOUT 300)
