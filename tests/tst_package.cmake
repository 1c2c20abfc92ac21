# Packages the build (cpack), so the programs must be built; the agent run inside uses the lab's
# fixed simulator port (in a namespace of its own, but the lab tests' lock keeps runs apart).
set_tests_properties(${_name} PROPERTIES RESOURCE_LOCK lab_http_port LABELS "package;root")
