# updater_windows_resources(<target> DESCRIPTION <text> [ICON <file>] [MANIFEST <file>])
# Gives a Windows program its version resource and, if asked, its icon and
# its application manifest. MSVC embeds a .manifest source by itself; MinGW
# takes it as a resource.
function(updater_windows_resources target)
    cmake_parse_arguments(ARG "" "DESCRIPTION;ICON;MANIFEST" "" ${ARGN})
    set(RC_NAME ${target})
    set(RC_FILE_NAME ${target}.exe)
    set(RC_DESCRIPTION "${ARG_DESCRIPTION}")
    set(RC_EXTRA "")
    if(ARG_ICON)
        string(APPEND RC_EXTRA "1 ICON \"${ARG_ICON}\"\n")
    endif()
    if(ARG_MANIFEST)
        if(MSVC)
            target_sources(${target} PRIVATE ${ARG_MANIFEST})
        else()
            string(APPEND RC_EXTRA "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${ARG_MANIFEST}\"\n")
        endif()
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
    # The resource compiler's own inputs: an edited manifest or icon is
    # compiled in again (nothing else tells the build they are read).
    set(rc_inputs)
    foreach(input ${ARG_ICON} ${ARG_MANIFEST})
        list(APPEND rc_inputs ${input})
    endforeach()
    if(rc_inputs)
        set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}.rc PROPERTIES OBJECT_DEPENDS "${rc_inputs}")
    endif()
endfunction()

# updater_windows_window(<target> DESCRIPTION <text> [MANIFEST <file>]): a
# window program for Windows: no console, at the invoker's privilege level,
# with version 6 of the common controls and per-monitor DPI awareness (the
# windows' shared manifest unless given one of its own), the icon and a
# version resource; with a static Qt a single executable, the platform and
# the style plugin linked in.
function(updater_windows_window target)
    cmake_parse_arguments(ARG "" "DESCRIPTION;MANIFEST" "" ${ARGN})
    if(NOT ARG_MANIFEST)
        set(ARG_MANIFEST ${PROJECT_SOURCE_DIR}/src/ui/naviro2update.manifest)
    endif()
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
    updater_windows_resources(${target} DESCRIPTION "${ARG_DESCRIPTION}"
        ICON ${PROJECT_SOURCE_DIR}/packaging/naviro2update.ico
        MANIFEST ${ARG_MANIFEST})
    if(QT_VERSION_MAJOR EQUAL 5)
        target_link_libraries(${target} PRIVATE Qt::WinMain)
    endif()
    get_target_property(qt_core_type Qt${QT_VERSION_MAJOR}::Core TYPE)
    if(qt_core_type STREQUAL "STATIC_LIBRARY")
        target_link_libraries(${target} PRIVATE
            Qt${QT_VERSION_MAJOR}::QWindowsIntegrationPlugin Qt${QT_VERSION_MAJOR}::QWindowsVistaStylePlugin)
        target_compile_definitions(${target} PRIVATE UPDATER_STATIC_QT)
    endif()
endfunction()
