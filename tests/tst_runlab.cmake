set_tests_properties(${_name} PROPERTIES RESOURCE_LOCK lab_http_port LABELS "lab")
