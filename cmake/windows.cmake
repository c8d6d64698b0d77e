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
# windows.h without its min/max macros and without the rarely used APIs, for every
# Windows source alike; a source that needs one of those includes its header itself.
target_compile_definitions(courier_windows_headers INTERFACE
    _WIN32_WINNT=0x0A00 FMT_HEADER_ONLY NOMINMAX WIN32_LEAN_AND_MEAN)
add_link_options(-static)

add_library(courier_platform STATIC ${PLATFORM_SOURCES})
target_include_directories(courier_platform PUBLIC src)
target_link_libraries(courier_platform PUBLIC courier_windows_headers Threads::Threads
    ws2_32 mswsock wintrust advapi32 psapi bcrypt iphlpapi secur32 crypt32 winhttp)

# zlib is the one compression library Debian builds for mingw; the ODBC driver
# manager is the system's odbc32, spoken to through its wide API only.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
target_link_libraries(courier_platform PRIVATE ZLIB::ZLIB)

# The service layer and the programs, from the same sources as on Linux.
set(COURIER_WINDOWS_PROGRAMS ON)
if(COURIER_WINDOWS_PROGRAMS)
    file(GLOB SERVICE_SOURCES CONFIGURE_DEPENDS src/service/*.cpp src/config_app/diagnose/*.cpp)
    add_library(courier_core STATIC ${SERVICE_SOURCES})
    target_include_directories(courier_core PUBLIC src)
    target_link_libraries(courier_core PUBLIC courier_platform PRIVATE odbc32)

    # No command-line arguments: plain main(); platform::run_hosted decides between the
    # service dispatcher and a console run.
    add_executable(sqlcourier apps/sqlcourier.cpp)
    add_executable(courierwatch apps/courierwatch.cpp)
    file(GLOB COURIERCTL_SOURCES CONFIGURE_DEPENDS apps/courierctl*.cpp)
    add_executable(courierctl ${COURIERCTL_SOURCES})
    foreach(program sqlcourier courierwatch courierctl)
        target_link_libraries(${program} PRIVATE courier_core)
        # The shipped programs carry no debug sections; the symbols go beside them as
        # NAME.exe.debug, which the program names (a debug link) for a debugger.
        add_custom_command(TARGET ${program} POST_BUILD
            COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${program}>
                    $<TARGET_FILE_NAME:${program}>.debug
            COMMAND ${CMAKE_OBJCOPY} --strip-debug
                    --add-gnu-debuglink=$<TARGET_FILE_NAME:${program}>.debug
                    $<TARGET_FILE_NAME:${program}>
            WORKING_DIRECTORY $<TARGET_FILE_DIR:${program}>
            VERBATIM)
    endforeach()
    enable_language(RC)
    courier_version_resource(sqlcourier "Talvero SQL Courier Agent")
    courier_version_resource(courierwatch "Talvero SQL Courier Monitor")
    courier_version_resource(courierctl "Talvero SQL Courier configuration tool")
    # The event log source's message table, in both services.
    find_program(COURIER_WINDMC NAMES x86_64-w64-mingw32-windmc windmc REQUIRED)
    set(messages_dir "${CMAKE_BINARY_DIR}/messages")
    add_custom_command(
        OUTPUT "${messages_dir}/messages.rc" "${messages_dir}/MSG00409.bin"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${messages_dir}"
        COMMAND ${COURIER_WINDMC} -r "${messages_dir}" -h "${messages_dir}"
                "${PROJECT_SOURCE_DIR}/packaging/windows/messages.mc"
        DEPENDS "${PROJECT_SOURCE_DIR}/packaging/windows/messages.mc"
        COMMENT "message table of the event log source")
    foreach(program sqlcourier courierwatch)
        target_sources(${program} PRIVATE "${messages_dir}/messages.rc")
        target_include_directories(${program} PRIVATE "${messages_dir}")
    endforeach()

    # The installers' helper (packaging/windows/courier.iss), never installed itself.
    add_executable(courier_setup packaging/windows/courier_setup.cpp)
    target_link_libraries(courier_setup PRIVATE courier_windows_headers advapi32 bcrypt)
    target_link_options(courier_setup PRIVATE -municode)
endif()

# Windows test programs: each tests/windows/*.cpp is one program run under Wine by
# scripts/windows-check.sh. A file that defines wmain is built with -municode.
file(GLOB WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS tests/windows/*.cpp)
foreach(source ${WINDOWS_TEST_SOURCES})
    get_filename_component(name "${source}" NAME_WE)
    # Programs that use the service layer link it; the others only the platform layer.
    file(STRINGS "${source}" uses_service REGEX "^#include \"service/")
    if(uses_service AND NOT COURIER_WINDOWS_PROGRAMS)
        continue()
    endif()
    add_executable(${name} "${source}")
    # Check programs, not the product: -O1 is enough for them and builds faster than -O3.
    target_compile_options(${name} PRIVATE -O1)
    if(uses_service)
        target_link_libraries(${name} PRIVATE courier_core)
    else()
        target_link_libraries(${name} PRIVATE courier_platform)
    endif()
    file(STRINGS "${source}" uses_wmain REGEX "^int wmain\\(")
    if(uses_wmain)
        target_link_options(${name} PRIVATE -municode)
    endif()
endforeach()

# The TLS stream's throughput client, the same source as the Linux benchmark
# (scripts/bench.sh --wine runs both).
add_executable(tls_stream_read bench/tls_stream_read.cpp)
target_link_libraries(tls_stream_read PRIVATE courier_platform)
