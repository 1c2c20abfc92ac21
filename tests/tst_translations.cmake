# lupdate is run against a copy of each catalogue: the committed ones must be what it produces.
get_target_property(_lupdate Qt5::lupdate IMPORTED_LOCATION)
target_compile_definitions(tst_translations PRIVATE OVRA_LUPDATE="${_lupdate}")
