# The window's own code and resources, and the compiled catalogues it is checked against.
target_link_libraries(tst_mainwindow PRIVATE ovraui)
add_dependencies(tst_mainwindow zova_translations)
# The prequalification launch goes to the lab's fixed loopback port.
set_tests_properties(tst_mainwindow PROPERTIES RESOURCE_LOCK lab_http_port)
