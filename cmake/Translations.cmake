# updater_translations(<target> [NAME <name>] LANGUAGES <lang>... SOURCES <file>...)
#
# A window's translations, resources/translations/<name>_<lang>.ts (name:
# naviro2update unless given; "en" holds the plural forms alone), compiled in as ":/i18n/<name>_<lang>.qm" by an
# object library
# <target>. At build time lupdate reads SOURCES into a copy of each .ts and
# the build fails when a text the window shows has no finished translation,
# when a translation is left over from a text that is gone, or when a
# translation drops or adds a placeholder (%1): the committed .ts files are
# then brought up to date with `cmake --build <dir> --target update_translations`
# and translated. lupdate and lrelease are Qt Linguist's, from the Qt the
# build uses or the host's (a cross-build compiles its .qm with the host's).
function(updater_translations target)
    cmake_parse_arguments(ARG "" "NAME" "LANGUAGES;SOURCES" ${ARGN})
    if(NOT ARG_NAME)
        set(ARG_NAME naviro2update)
    endif()
    set(hints /usr/lib/qt${QT_VERSION_MAJOR}/bin)
    if(DEFINED Qt${QT_VERSION_MAJOR}_DIR)
        list(APPEND hints "${Qt${QT_VERSION_MAJOR}_DIR}/../../../bin")
    endif()
    find_program(UPDATER_LUPDATE NAMES lupdate-qt${QT_VERSION_MAJOR} lupdate HINTS ${hints} REQUIRED)
    find_program(UPDATER_LRELEASE NAMES lrelease-qt${QT_VERSION_MAJOR} lrelease HINTS ${hints} REQUIRED)

    set(ts_dir ${PROJECT_SOURCE_DIR}/resources/translations)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/i18n)
    set(qrc_files "")
    set(qm_files "")
    set(ts_files "")
    foreach(lang IN LISTS ARG_LANGUAGES)
        set(ts ${ts_dir}/${ARG_NAME}_${lang}.ts)
        if(NOT EXISTS ${ts})
            message(FATAL_ERROR "No translation for '${lang}': ${ts} is missing")
        endif()
        list(APPEND ts_files ${ts})
        set(checked ${out}/check/${ARG_NAME}_${lang}.ts)
        # English is the sources' own language: its file holds only the
        # plural forms ("1 update", "3 updates" for "%n update(s)").
        set(only "")
        if(lang STREQUAL "en")
            set(only -pluralonly)
        endif()
        set(qm ${out}/${ARG_NAME}_${lang}.qm)
        add_custom_command(OUTPUT ${checked}
            COMMAND ${CMAKE_COMMAND} -E copy ${ts} ${checked}
            COMMAND ${UPDATER_LUPDATE} -silent -locations none ${only} ${ARG_SOURCES} -ts ${checked}
            COMMAND ${CMAKE_COMMAND} -DTS=${checked} -DCOMMITTED=${ts}
                    -P ${PROJECT_SOURCE_DIR}/cmake/CheckTranslation.cmake
            DEPENDS ${ts} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/CheckTranslation.cmake
            COMMENT "Checking the ${lang} translation against the sources"
            VERBATIM)
        add_custom_command(OUTPUT ${qm}
            COMMAND ${UPDATER_LRELEASE} -silent ${ts} -qm ${qm}
            DEPENDS ${ts} ${checked}
            COMMENT "Compiling the ${lang} translation"
            VERBATIM)
        list(APPEND qm_files ${qm})
        string(APPEND qrc_files "        <file>${ARG_NAME}_${lang}.qm</file>\n")
    endforeach()

    file(WRITE ${out}/translations.qrc.new
        "<!DOCTYPE RCC>\n<RCC version=\"1.0\">\n    <qresource prefix=\"/i18n\">\n${qrc_files}    </qresource>\n</RCC>\n")
    configure_file(${out}/translations.qrc.new ${out}/translations.qrc COPYONLY)
    # rcc run here rather than by AUTORCC: the .qm files exist only once built.
    set(cpp ${out}/qrc_translations.cpp)
    add_custom_command(OUTPUT ${cpp}
        # Format 1 carries no file times: the same .qm give the same program.
        COMMAND Qt${QT_VERSION_MAJOR}::rcc --format-version 1 --name ${target} -o ${cpp} ${out}/translations.qrc
        DEPENDS ${qm_files} ${out}/translations.qrc
        WORKING_DIRECTORY ${out}
        VERBATIM)
    # An object library, so that the linker keeps the resource's static
    # registration in every program that links it.
    add_library(${target} OBJECT ${cpp})
    set_source_files_properties(${cpp} PROPERTIES SKIP_AUTOGEN ON)
    target_link_libraries(${target} PRIVATE Qt::Core)

    if(ARG_NAME STREQUAL "naviro2update")
        set(update_target update_translations)
    else()
        set(update_target update_${target})
    endif()
    add_custom_target(${update_target}
        COMMAND ${UPDATER_LUPDATE} -locations none ${ARG_SOURCES} -ts ${ts_files}
        COMMENT "Bringing the .ts files up to date with the sources"
        VERBATIM)
endfunction()
