# The Windows build (mingw-w64 cross compiler, see cmake/mingw-w64-x86_64.cmake).
#
# Only the platform-neutral header-only libraries of the host (Boost, fmt, nlohmann/json)
# are visible to the cross compiler, through a folder of links in the build tree; never
# the rest of /usr/include. The C++ and thread runtimes are linked statically, so the
# programs need nothing but system DLLs.
set(COURIER_HOST_INCLUDE "/usr/include" CACHE PATH "where the host's header-only libraries are")
set(COURIER_WINDOWS_INCLUDE "${CMAKE_BINARY_DIR}/host-include")
file(MAKE_DIRECTORY "${COURIER_WINDOWS_INCLUDE}")
foreach(lib boost fmt nlohmann)
    file(CREATE_LINK "${COURIER_HOST_INCLUDE}/${lib}" "${COURIER_WINDOWS_INCLUDE}/${lib}" SYMBOLIC)
endforeach()

add_library(courier_windows_headers INTERFACE)
target_include_directories(courier_windows_headers SYSTEM INTERFACE "${COURIER_WINDOWS_INCLUDE}")
target_compile_definitions(courier_windows_headers INTERFACE
    _WIN32_WINNT=0x0A00 FMT_HEADER_ONLY)
add_link_options(-static)

add_library(courier_platform STATIC ${PLATFORM_SOURCES})
target_include_directories(courier_platform PUBLIC src)
target_link_libraries(courier_platform PUBLIC courier_windows_headers Threads::Threads
    ws2_32 mswsock wintrust advapi32 psapi bcrypt iphlpapi)

# Windows test programs: each tests/windows/*.cpp is one program run under Wine by
# scripts/windows-check.sh. A file that defines wmain is built with -municode.
file(GLOB WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS tests/windows/*.cpp)
foreach(source ${WINDOWS_TEST_SOURCES})
    get_filename_component(name "${source}" NAME_WE)
    add_executable(${name} "${source}")
    target_link_libraries(${name} PRIVATE courier_platform)
    file(STRINGS "${source}" uses_wmain REGEX "^int wmain\\(")
    if(uses_wmain)
        target_link_options(${name} PRIVATE -municode)
    endif()
endforeach()
