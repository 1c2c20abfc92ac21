# About 30 s of short phases against the reflector. The ovra-run cases need the service's standard
# port (ovra-run takes only the host): 5970 on 127.0.0.66, an address no other test uses.
set_tests_properties(${_name} PROPERTIES TIMEOUT 300)
