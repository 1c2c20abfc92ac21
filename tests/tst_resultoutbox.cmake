# One case runs the real agent, whose kill-switch URLs point at the lab's fixed simulator port.
set_tests_properties(${_name} PROPERTIES RESOURCE_LOCK lab_http_port TIMEOUT 400)
