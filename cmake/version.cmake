# The product version, from COURIER_VERSION alone: the VERSION files that the installers
# and packages install beside the programs, and (Windows) a VERSIONINFO resource in each
# program, so that a file's properties and an installer's checks show the same version.
if(NOT COURIER_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "COURIER_VERSION must be major.minor.patch, not '${COURIER_VERSION}'")
endif()
set(COURIER_VERSION_MAJOR ${CMAKE_MATCH_1})
set(COURIER_VERSION_MINOR ${CMAKE_MATCH_2})
set(COURIER_VERSION_PATCH ${CMAKE_MATCH_3})

set(COURIER_VERSION_DIR "${CMAKE_BINARY_DIR}/version")
foreach(app agent monitor)
    file(CONFIGURE OUTPUT "${COURIER_VERSION_DIR}/VERSION_${app}" CONTENT "${COURIER_VERSION}\n")
endforeach()

# courier_version_resource(TARGET DESCRIPTION): a VERSIONINFO resource and the application
# manifest for a Windows program.
function(courier_version_resource target description)
    set(COURIER_RC_DESCRIPTION "${description}")
    set(COURIER_RC_FILENAME "${target}.exe")
    set(COURIER_RC_MANIFEST "${PROJECT_SOURCE_DIR}/packaging/windows/courier.manifest")
    configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in"
                   "${COURIER_VERSION_DIR}/${target}.rc" @ONLY)
    target_sources(${target} PRIVATE "${COURIER_VERSION_DIR}/${target}.rc")
    set_property(SOURCE "${COURIER_VERSION_DIR}/${target}.rc" APPEND PROPERTY OBJECT_DEPENDS
        "${COURIER_RC_MANIFEST}")
endfunction()
