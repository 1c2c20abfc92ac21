# Adds every source of a directory to a target. Per-OS files end in _linux.cpp or _win.cpp;
# only the one for the platform being built is taken, the way Qt picks its native socket engine.
function(ovra_add_sources target dir)
    file(GLOB _srcs CONFIGURE_DEPENDS
        ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h)
    list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
    if(WIN32)
        list(FILTER _srcs EXCLUDE REGEX "_linux\\.cpp$")
    else()
        list(FILTER _srcs EXCLUDE REGEX "_win\\.cpp$")
    endif()
    target_sources(${target} PRIVATE ${_srcs})
endfunction()
