set_tests_properties(${_name} PROPERTIES TIMEOUT 300)
